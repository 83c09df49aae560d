// The management server's records, in their own SQLite file under the root.
//
// The records are the user record messages themselves: texts stay UTF-16LE bytes as the
// system sends them. Each user has at most one token of each kind (password, smartcard, OS
// token); a certificate belongs to the smartcard token that names its CertId. Deleting a user
// deletes its tokens and key assignments. The secrets of the store (the OS-token keys and the
// tokens' intermediate keys) are kept sealed under the server's master key (server/master.key
// beside the database).
// Several processes (the daemon, zph-admin) may open the same file; each waits up to a few
// seconds for the others' locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "proto/UserProtocolBuffer.pb.h"
#include "server/SecretBytes.h"

struct sqlite3;

namespace zph::server {

namespace records = vyr::zph::user::proto;

class SecretSeal;

// A database failure, with SQLite's message.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Milliseconds since 1970 (the records' time-stamp unit).
int64_t now_millis();

// An RSA key pair of 2048 bits, DER PKCS #1 (RSAPublicKey, RSAPrivateKey); false when
// OpenSSL fails.
bool make_rsa_key_pair(std::string& public_der, SecretBytes& private_der);

// The slot of intermediate_key under which a smartcard token's recovery key is kept (the
// system's credential flag of the smartcard recovery password).
constexpr int32_t kRecoveryKeySlot = 512;

class ServerStore {
 public:
  // $ZPH_ROOT/server/server.db; the folder is made 0700.
  static std::string default_path();

  explicit ServerStore(const std::string& path = default_path());
  ~ServerStore();
  ServerStore(const ServerStore&) = delete;
  ServerStore& operator=(const ServerStore&) = delete;

  // Runs fn in one transaction: everything or nothing. One store is used by one thread at a
  // time; callers that share it serialise their calls.
  void in_transaction(const std::function<void()>& fn);
  // Runs fn, which only reads, against one view of the store (a writer elsewhere waits for it
  // to end, or it for the writer); inside a transaction it simply joins that.
  void in_read_transaction(const std::function<void()>& fn);

  // Users, keyed by DirectoryId.
  void put_user(const records::ZPHUsersRecord& user);
  std::optional<records::ZPHUsersRecord> user(const std::string& directory_id);
  std::vector<records::ZPHUsersRecord> users();
  // False when there was no such user.
  bool delete_user(const std::string& directory_id);
  // Lookups by the system's search hints; the arguments are UTF-16LE bytes.
  std::optional<std::string> find_by_logon(const std::string& netbios_domain,
                                           const std::string& sam_account_name);
  std::optional<std::string> find_by_dn(const std::string& user_dn);
  std::optional<std::string> find_by_mail(const std::string& mail);

  // Tokens: putting one replaces the user's token of that kind (and its AutoId).
  void put_password(const records::ZPHPasswordTokenRecord& token);
  std::optional<records::ZPHPasswordTokenRecord> password(const std::string& directory_id);
  void put_smartcard(const records::ZPHSmartcardPKITokenRecord& token);
  std::optional<records::ZPHSmartcardPKITokenRecord> smartcard(const std::string& directory_id);
  void put_certificate(const records::ZPHCertificatesRecord& certificate);
  std::optional<records::ZPHCertificatesRecord> certificate(int32_t cert_id);
  // The certificate named by the user's smartcard token.
  std::optional<records::ZPHCertificatesRecord> user_certificate(const std::string& directory_id);
  std::optional<int32_t> find_certificate(const std::string& issuer,
                                          const std::string& serial_number);
  // The OS token and the user's OS key (the key the token's WrappedKeys are wrapped with).
  void put_os_token(const records::ZPHOSTokenRecord& token, const SecretBytes& os_key);
  std::optional<records::ZPHOSTokenRecord> os_token(const std::string& directory_id);
  std::optional<SecretBytes> os_key(const std::string& directory_id);
  // Each returns false when the user had no such token.
  bool delete_password(const std::string& directory_id);
  bool delete_smartcard(const std::string& directory_id);
  bool delete_os_token(const std::string& directory_id);

  // The intermediate key of a user's token of the given TokenType (1 password, 2 smartcard),
  // kept sealed so that keys can be wrapped for the token without its secret. Deleting the
  // user deletes it; replacing the token does not, since a changed password keeps the key.
  void put_intermediate_key(const std::string& directory_id, int32_t token_type,
                            const SecretBytes& key);
  std::optional<SecretBytes> intermediate_key(const std::string& directory_id, int32_t token_type);
  bool delete_intermediate_key(const std::string& directory_id, int32_t token_type);

  // The card certificates registered for a user: the cards the server will seal the user's
  // smartcard token to. A certificate row belongs to at most one user; deleting the user
  // drops the registration, not the row.
  void register_certificate(const std::string& directory_id, int32_t cert_id);
  std::optional<std::string> certificate_owner(int32_t cert_id);
  std::vector<records::ZPHCertificatesRecord> registered_certificates(
      const std::string& directory_id);

  // How the server answers the user's next smartcard registrations, as zph-admin set it.
  struct RegistrationAnswer {
    enum class Mode : int32_t { Normal = 0, Refuse = 1, NoAnswer = 2 };
    Mode mode = Mode::Normal;
    int32_t code = 0;  // the refusal's error code
  };
  void put_registration_answer(const std::string& directory_id, const RegistrationAnswer& answer);
  RegistrationAnswer registration_answer(const std::string& directory_id);

  // The user's directory password (UTF-16LE bytes), kept as a salted hash; deleting the user
  // deletes it. check is false when none is set or it differs.
  void put_directory_password(const std::string& directory_id, const SecretBytes& password);
  bool check_directory_password(const std::string& directory_id, const SecretBytes& password);
  bool has_directory_password(const std::string& directory_id);

  // The server's own RSA key pair (2048 bits, DER PKCS #1), made on first use; the private
  // half is kept sealed. Clients encrypt the directory password under the public half.
  std::string server_public_key();
  std::optional<SecretBytes> server_private_key();

  // Key assignments, keyed by AutoID.
  void put_key_assignment(const records::ZPHKeyAssignmentsRecord& assignment);
  bool delete_key_assignment(int32_t auto_id);
  std::vector<records::ZPHKeyAssignmentsRecord> key_assignments(const std::string& directory_id);

  // A fresh row id for a table ("password", "smartcard", "os_token", "certificate",
  // "key_assignment"): one more than the highest ever stored, so ids are never reused.
  int32_t next_id(const std::string& kind);

 private:
  void exec(const char* sql);
  bool delete_where(const char* sql, const std::string& directory_id);

  sqlite3* db_ = nullptr;
  std::unique_ptr<SecretSeal> seal_;
  void run_transaction(const char* begin, const std::function<void()>& fn);

  int tx_depth_ = 0;
};

}  // namespace zph::server
