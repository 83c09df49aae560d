// What zph-admin provisions: users with a password token that the client can open, OS tokens
// with their OS key and directory password, and the file keys wrapped for either token. Each token
// gets its own random intermediate key, wrapped under the password by the system's password token
// and kept sealed in the store, so keys can be wrapped for the token later without the password.
// Every change moves the changed records' time stamps forward, so the clients' next exchange takes
// it. Texts are UTF-16LE bytes as the store keeps them, except key GUIDs and names (narrow, as the
// Keys message carries them).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "CardRegistration.h"
#include "WrappedKeyList.h"
#include "framework/QL_string.h"
#include "server/ServerStore.h"

namespace zph::server {

class ProvisioningError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr int32_t kPasswordTokenType = 1;
constexpr int32_t kOsTokenType = 3;
// UserAction bit 0 of a smartcard token asks for a change of the recovery password.
constexpr int32_t kUserActionChangeRecoveryPassword = 1;
// Password token states: 1 still in its initial state (opened with the initial password),
// 2 issued with a password of its own. UserAction bit 0 asks the user to change it.
constexpr int32_t kTokenStateInitial = 1;
constexpr int32_t kTokenStateIssued = 2;
constexpr int32_t kUserActionChangePassword = 1;

struct NewUser {
  std::string directory_id;  // empty: a new braced GUID
  std::string netbios_domain;
  std::string sam_account_name;
  std::string user_dn;
  std::string mail;
  std::string display_name;
};

// How a token's envelope is opened.
struct TokenCredential {
  QL_string password;
  bool initial = false;  // password is the initial password: state 1, change required
  bool change_required = false;
};

struct NewKey {
  std::string guid;  // braced upper-case text; empty: a new GUID
  std::string name;  // UTF-8; empty: the GUID text
  bool user_key = false;
  // Null: the secret the store already knows for this GUID, else 32 random bytes.
  const SecretBytes* secret = nullptr;
  // The token the key is wrapped for: the password token (1), the smartcard token (2; also
  // for its recovery password while one is issued) or the OS token (3).
  int32_t token_type = kPasswordTokenType;
};

// The limits of a recovery period.
struct RecoveryLimits {
  int32_t exp_days = 14;
  int32_t warn_days = 3;
  int32_t exp_attempts = 10;
};

class CardCertificate;

class Provisioning {
 public:
  explicit Provisioning(ServerStore& store) : store_(store) {}

  // The new user's DirectoryId.
  std::string create_user(const NewUser& user, const TokenCredential& credential);
  // The key's GUID and its assignment's AutoID.
  std::pair<std::string, int32_t> assign_key(const std::string& directory_id, const NewKey& key);
  void revoke_key(const std::string& directory_id, const std::string& guid,
                  int32_t token_type = kPasswordTokenType);
  // An OS token for the user, its keys wrapped under os_key (32 bytes; null: random ones).
  void create_os_token(const std::string& directory_id, const SecretBytes* os_key);
  // The password the user's OS-token initialisation must give (UTF-16LE bytes kept hashed).
  void set_directory_password(const std::string& directory_id, const QL_string& password);
  // A new intermediate key under the new credential; the keys stay, wrapped again.
  void reissue_token(const std::string& directory_id, const TokenCredential& credential);

  // Registers a card's certificate for the user; its CertId. Refused when it is registered
  // for another user or another certificate has its issuer and serial number.
  int32_t register_card(const std::string& directory_id, const CardCertificate& certificate);
  // A smartcard token with an intermediate key of its own: State 1 until the card registers,
  // or, with a certificate (registered here), sealed to that card at once in State 2.
  void create_smartcard_token(const std::string& directory_id, const CardCertificate* certificate);
  // Recovery for a card that is blocked or lost: the token goes to State 4 and gets recovery
  // data under the recovery password, a new recovery key, and its keys wrapped again under
  // that key (RWrappedKeys); WrappedKeys stay as they are.
  void issue_recovery(const std::string& directory_id, const QL_string& password,
                      const RecoveryLimits& limits, bool change_required);
  void set_registration_answer(const std::string& directory_id,
                               const ServerStore::RegistrationAnswer& answer);

  // Braced upper-case text of a GUID given braced or bare; nullopt when it is not one.
  static std::optional<std::string> normalise_guid(const std::string& text);

 private:
  records::ZPHPasswordTokenRecord password_token(const std::string& directory_id);
  records::ZPHSmartcardPKITokenRecord smartcard_token(const std::string& directory_id);
  // The keys of the user's token of that type and the key they are wrapped under, and for a
  // smartcard token with recovery issued its recovery keys too; store puts changed lists
  // back with a later time stamp.
  struct TokenKeys {
    WrappedKeyList list;
    std::optional<SecretBytes> key;
    std::optional<WrappedKeyList> recovery;
    std::optional<SecretBytes> recovery_key;
    std::function<void(const TokenKeys&)> store;
  };
  TokenKeys token_keys(const std::string& directory_id, int32_t token_type);
  // The secret and key id another user's token already holds for the key.
  std::optional<std::pair<SecretBytes, int32_t>> known_key(const std::string& guid);

  ServerStore& store_;
};

}  // namespace zph::server
