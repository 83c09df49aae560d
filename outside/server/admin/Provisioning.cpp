/*
 * Creates and changes users, tokens, cards and file-key assignments in the store. Secrets are
 * layered: a file key is wrapped under its token's intermediate key (an OS token uses its OS key),
 * and for a password token that intermediate key is wrapped under the password. The server keeps
 * its own copy of the wrapping key, so it can add or rewrap file keys without knowing the
 * password. Assigning and revoking share token_keys, which loads a token's lists and supplies the
 * function that writes them back. Password envelopes are made before the transaction opens, while
 * the checks on stored records run inside it.
 */
#include "Provisioning.h"

#include <algorithm>

#include "CardCertificate.h"
#include "PasswordTokenData.h"
#include "TextBytes.h"
#include "WrappedKeyList.h"
#include "clients/Crypto_lib.h"
#include "framework/QL_guid.h"

namespace zph::server {

namespace {

// In bytes. The recovery key made by issue_recovery has this length too, as it takes the
// intermediate key's place for the recovery list.
constexpr size_t kIntermediateKeyLength = 32;

// Text in the store's records is UTF-16LE bytes held in a std::string, so UTF-8 text has to pass
// through here before it is stored in a record or compared with one.
std::string u16(const std::string& utf8) {
  const auto bytes = utf8_to_utf16le(utf8);
  if (!bytes) throw ProvisioningError("not UTF-8 text");
  return *bytes;
}

std::string text(const std::string& utf16le) { return utf16le_to_utf8(utf16le); }

// Strictly later than a time stamp the clients may already hold.
int64_t later_than(int64_t tstamp) { return std::max(now_millis(), tstamp + 1); }

std::string new_guid() {
  const SecretBytes bytes = random_secret(sizeof(GUID));
  GUID guid;
  std::copy(bytes.data(), bytes.data() + sizeof(GUID), reinterpret_cast<unsigned char*>(&guid));
  // Keeps the low 12 random bits and sets the version nibble: 0xABCD becomes 0x4BCD.
  guid.Data3 = static_cast<uint16_t>((guid.Data3 & 0x0FFF) | 0x4000);  // random, version 4
  // Sets the top two bits to binary 10, the standard GUID variant, and leaves six random: 0xFF
  // becomes 0xBF.
  guid.Data4[0] = static_cast<uint8_t>((guid.Data4[0] & 0x3F) | 0x80);
  return QL_guid(guid).str();
}

// Serves new and reissued tokens alike. Failed attempts counted against a replaced password are
// dropped, and action bits other than the password change are kept.
void set_credential_state(records::ZPHPasswordTokenRecord& token,
                          const TokenCredential& credential) {
  token.set_state(credential.initial ? kTokenStateInitial : kTokenStateIssued);
  token.set_failedattempts(0);
  // A shared initial password is always changed at the first logon.
  const int32_t action = token.useraction() & ~kUserActionChangePassword;
  // The bit was cleared above, so a change asked for earlier does not linger when this credential
  // needs none.
  token.set_useraction(credential.initial || credential.change_required
                           ? action | kUserActionChangePassword
                           : action);
}

// Envelopes and wrapped keys are made with the crypto module the clients use.
void require_crypto_module() {
  if (!Crypto_lib::init_crypto_lib())
    throw ProvisioningError(
        "the crypto module is not installed under the root (install it with zphcryptoinstall)");
}

}  // namespace

// Accepts the bare form of 36 characters or the 38 with braces. The result is printed from the
// parsed value, not copied from the input, so two accepted spellings of one GUID give the same
// text and can be compared as strings. The null GUID is refused.
std::optional<std::string> Provisioning::normalise_guid(const std::string& text) {
  if (text.size() != 36 && text.size() != 38) return std::nullopt;
  const QL_guid guid(text.c_str());
  if (IsEqualGUID(guid, GUID_NULL)) return std::nullopt;
  return std::string(guid.str());
}

// Makes the user together with a password token that has no file keys yet; assign_key adds those
// later. The text fields of the user are expected in UTF-16LE already, and an empty directory id
// asks for a generated GUID. Returns the id under which the records were stored, also in UTF-16LE.
std::string Provisioning::create_user(const NewUser& user, const TokenCredential& credential) {
  require_crypto_module();
  if (user.netbios_domain.empty() || user.sam_account_name.empty())
    throw ProvisioningError("the user needs a logon name DOMAIN\\account");
  const std::string id = user.directory_id.empty() ? u16(new_guid()) : user.directory_id;
  const SecretBytes intermediate_key = random_secret(kIntermediateKeyLength);
  const int64_t now = now_millis();
  const std::string data = password_token_data(credential.password, intermediate_key, now);

  store_.in_transaction([&] {
    // The id and the logon name are checked separately, since a new id could still come with a
    // logon name that is taken.
    if (store_.user(id)) throw ProvisioningError("a user with id " + text(id) + " exists");
    if (store_.find_by_logon(user.netbios_domain, user.sam_account_name))
      throw ProvisioningError("a user " + text(user.netbios_domain) + "\\" +
                              text(user.sam_account_name) + " exists");
    records::ZPHUsersRecord u;
    u.set_directoryid(id);
    u.set_samaccountname(user.sam_account_name);
    u.set_userinternalnetbiosserverid(user.netbios_domain);
    u.set_userdn(user.user_dn);
    u.set_mail(user.mail);
    u.set_displayname(user.display_name.empty() ? user.sam_account_name : user.display_name);
    u.set_tstamp(now);
    u.set_version(u16("1"));
    u.set_crc(0);
    store_.put_user(u);

    records::ZPHPasswordTokenRecord token;
    token.set_autoid(store_.next_id("password"));
    token.set_directoryid(id);
    token.set_data(data);
    token.set_timeout(false);
    token.set_timeoutperiod(0);
    token.set_useraction(0);
    set_credential_state(token, credential);
    token.set_wrappedkeys(WrappedKeyList().serialize());
    token.set_tstamp(now);
    token.set_version(u16("1"));
    token.set_crc(0);
    store_.put_password(token);
    // This must be the same key that the envelope in data wraps. File keys are later wrapped under
    // this copy, and the client can open them only with the key its password yields.
    store_.put_intermediate_key(id, kPasswordTokenType, intermediate_key);
  });
  return id;
}

// Tells a missing user from a user without a token, so the operator sees which it is. The record
// is returned by value: changes count only once the caller puts it back.
records::ZPHPasswordTokenRecord Provisioning::password_token(const std::string& directory_id) {
  if (!store_.user(directory_id)) throw ProvisioningError("no such user: " + text(directory_id));
  auto token = store_.password(directory_id);
  if (!token) throw ProvisioningError("the user " + text(directory_id) + " has no password token");
  return *token;
}

// Brings the three token types into one form: the list of wrapped keys, the key that wraps them,
// and a function that writes a changed list back. The wrapping key may be absent, which a caller
// has to check before adding a key; removing one does not need it. Loading and storing are
// separate steps, so callers do both within one transaction.
Provisioning::TokenKeys Provisioning::token_keys(const std::string& directory_id,
                                                 int32_t token_type) {
  TokenKeys keys;
  if (token_type == kOsTokenType) {
    if (!store_.user(directory_id)) throw ProvisioningError("no such user: " + text(directory_id));
    auto token = store_.os_token(directory_id);
    if (!token) throw ProvisioningError("the user " + text(directory_id) + " has no OS token");
    // A token without the field is treated as having an empty list.
    if (token->has_wrappedkeys()) keys.list = WrappedKeyList::parse(token->wrappedkeys());
    keys.key = store_.os_key(directory_id);
    // The function outlives this call, so it holds its own copy of the token. The changed lists
    // come as an argument because a reference to the local keys would dangle once they are
    // returned.
    keys.store = [this, token](const TokenKeys& changed) mutable {
      token->set_wrappedkeys(changed.list.serialize());
      // With a stored stamp of 5000 and a clock at 4000 the new stamp is 5001, so a clock set back
      // cannot hide the change.
      token->set_tstamp(later_than(token->tstamp()));
      // The store takes an OS token together with its OS key, so the held key is read again and
      // passed on unchanged.
      const auto os_key = store_.os_key(token->directoryid());
      if (!os_key) throw ProvisioningError("the OS key went away");
      store_.put_os_token(*token, *os_key);
    };
    return keys;
  }
  if (token_type == kSmartcardTokenType) {
    auto token = smartcard_token(directory_id);
    if (token.has_wrappedkeys()) keys.list = WrappedKeyList::parse(token.wrappedkeys());
    keys.key = store_.intermediate_key(directory_id, kSmartcardTokenType);
    // A token with recovery data carries its file keys a second time, wrapped under the recovery
    // key. Both lists must change together, or a recovered token would offer other keys than the
    // ordinary one. Hence a missing recovery key stops the change here, for revoking as well as
    // assigning.
    if (token.has_rwrappedkeys()) {
      keys.recovery_key = store_.intermediate_key(directory_id, kRecoveryKeySlot);
      if (!keys.recovery_key)
        throw ProvisioningError("the recovery keys of " + text(directory_id) +
                                " cannot be changed: their recovery key is not held here");
      keys.recovery = WrappedKeyList::parse(token.rwrappedkeys());
    }
    keys.store = [this, token](const TokenKeys& changed) mutable {
      token.set_wrappedkeys(changed.list.serialize());
      if (changed.recovery) token.set_rwrappedkeys(changed.recovery->serialize());
      token.set_tstamp(later_than(token.tstamp()));
      store_.put_smartcard(token);
    };
    return keys;
  }
  if (token_type != kPasswordTokenType) throw ProvisioningError("no such token type");
  auto token = password_token(directory_id);
  if (token.has_wrappedkeys()) keys.list = WrappedKeyList::parse(token.wrappedkeys());
  keys.key = store_.intermediate_key(directory_id, kPasswordTokenType);
  keys.store = [this, token](const TokenKeys& changed) mutable {
    token.set_wrappedkeys(changed.list.serialize());
    token.set_tstamp(later_than(token.tstamp()));
    store_.put_password(token);
  };
  return keys;
}

// Looks through the users' tokens for a file key with this GUID and returns its unwrapped secret
// and its key id, from the first token whose wrapping key is held. Tokens that carry the GUID but
// lack that key are passed over and the search goes on, so an empty result means only that no
// secret could be recovered. The GUID is plain text here, as in the lists, not UTF-16LE.
std::optional<std::pair<SecretBytes, int32_t>> Provisioning::known_key(const std::string& guid) {
  for (const auto& u : store_.users()) {
    for (const int32_t type : {kPasswordTokenType, kSmartcardTokenType, kOsTokenType}) {
      std::string wrapped;
      std::optional<SecretBytes> key;
      if (type == kPasswordTokenType) {
        const auto token = store_.password(u.directoryid());
        if (!token || !token->has_wrappedkeys()) continue;
        wrapped = token->wrappedkeys();
        key = store_.intermediate_key(u.directoryid(), kPasswordTokenType);
      } else if (type == kSmartcardTokenType) {
        const auto token = store_.smartcard(u.directoryid());
        if (!token || !token->has_wrappedkeys()) continue;
        wrapped = token->wrappedkeys();
        key = store_.intermediate_key(u.directoryid(), kSmartcardTokenType);
      } else {
        const auto token = store_.os_token(u.directoryid());
        if (!token || !token->has_wrappedkeys()) continue;
        wrapped = token->wrappedkeys();
        key = store_.os_key(u.directoryid());
      }
      const auto list = WrappedKeyList::parse(wrapped);
      const auto* found = list.find(guid);
      if (found == nullptr || !key) continue;
      return std::make_pair(list.secret_of(guid, *key), found->keyid());
    }
  }
  return std::nullopt;
}

// Adds a file key to one token: the wrapped secret goes into the token's list and a matching row
// into the key assignments. An empty GUID asks for a new one, and a null secret for the known
// secret or else a random one. Returns the GUID and the id of the assignment row.
std::pair<std::string, int32_t> Provisioning::assign_key(const std::string& directory_id,
                                                         const NewKey& key) {
  require_crypto_module();
  const std::string guid = key.guid.empty() ? new_guid() : key.guid;
  if (key.secret != nullptr && key.secret->size() != WrappedKeyList::kSecretLength)
    throw ProvisioningError("a key secret has 32 bytes");
  int32_t assignment_id = 0;
  store_.in_transaction([&] {
    TokenKeys keys = token_keys(directory_id, key.token_type);
    if (!keys.key)
      throw ProvisioningError(key.token_type == kOsTokenType
                                  ? "the OS token of " + text(directory_id) + " has no OS key here"
                                  : "the token of " + text(directory_id) +
                                        " has no intermediate key here; reissue the token first");
    // Checked per token, so one user may hold the same key on a password token and on a smartcard
    // token.
    if (keys.list.find(guid) != nullptr)
      throw ProvisioningError("the key " + guid + " is already assigned to " + text(directory_id));

    // One GUID names one key: a key other users or tokens hold keeps its secret.
    auto known = known_key(guid);
    if (known && key.secret != nullptr && !known->first.equals(*key.secret))
      throw ProvisioningError("the key " + guid + " is already known with another secret");
    assignment_id = store_.next_id("key_assignment");
    KeyEntry entry;
    entry.guid = guid;
    // The key id stays with the key while the assignment id is new. If the first assignment gets
    // id 7, the key id is 7 too; a second user's assignment with id 9 still carries key id 7.
    entry.key_id = known ? known->second : assignment_id;
    entry.assignment_id = assignment_id;
    entry.name = key.name.empty() ? guid : key.name;
    entry.user_key = key.user_key;
    // Declared outside the branch below because secret may point at it until both lists have been
    // extended.
    SecretBytes fresh;
    const SecretBytes* secret = known ? &known->first : key.secret;
    if (secret == nullptr) {
      fresh = random_secret(WrappedKeyList::kSecretLength);
      secret = &fresh;
    }
    keys.list.add(entry, *secret, *keys.key);
    // Dereferencing the recovery key is sound because token_keys sets a recovery list only after
    // it has found that key.
    if (keys.recovery) keys.recovery->add(entry, *secret, *keys.recovery_key);
    keys.store(keys);
    records::ZPHKeyAssignmentsRecord assignment;
    assignment.set_autoid(assignment_id);
    assignment.set_directoryid(directory_id);
    // The list entry holds the GUID as UTF-8 and this row holds it as UTF-16LE, which is why
    // revoke_key converts before comparing rows but not for the lists.
    assignment.set_keyguid(u16(guid));
    assignment.set_tokentype(key.token_type);
    assignment.set_tokenmake(0);
    store_.put_key_assignment(assignment);
  });
  return {guid, assignment_id};
}

// Undoes assign_key for one token type, leaving the same key on the user's other tokens. Nothing
// is unwrapped, so it works even when the token's intermediate key is not held.
void Provisioning::revoke_key(const std::string& directory_id, const std::string& guid,
                              int32_t token_type) {
  store_.in_transaction([&] {
    TokenKeys keys = token_keys(directory_id, token_type);
    bool removed = false;
    for (const auto& a : store_.key_assignments(directory_id)) {
      if (a.tokentype() != token_type || a.keyguid() != u16(guid)) continue;
      store_.delete_key_assignment(a.autoid());
      removed = true;
    }
    // A hit in the rows or in either list counts as removed. A key present in only one of these
    // places can therefore still be revoked, and the error is raised only when none had it.
    if (keys.list.remove(guid)) removed = true;
    if (keys.recovery && keys.recovery->remove(guid)) removed = true;
    if (!removed)
      throw ProvisioningError("the key " + guid + " is not assigned to " + text(directory_id));
    // Runs even when only rows were deleted, so the token still gets a later time stamp.
    keys.store(keys);
  });
}

// Stores an OS token with an empty key list. A null key asks for a random one; a given key must
// match the length that file-key secrets have.
void Provisioning::create_os_token(const std::string& directory_id, const SecretBytes* os_key) {
  if (os_key != nullptr && os_key->size() != WrappedKeyList::kSecretLength)
    throw ProvisioningError("an OS key has 32 bytes");
  SecretBytes fresh;
  if (os_key == nullptr) {
    fresh = random_secret(WrappedKeyList::kSecretLength);
    // The pointer now refers to the local key, which lives until the transaction below is done.
    os_key = &fresh;
  }
  store_.in_transaction([&] {
    if (!store_.user(directory_id)) throw ProvisioningError("no such user: " + text(directory_id));
    if (store_.os_token(directory_id))
      throw ProvisioningError("the user " + text(directory_id) + " has an OS token");
    records::ZPHOSTokenRecord token;
    token.set_autoid(store_.next_id("os_token"));
    token.set_directoryid(directory_id);
    token.set_wrappedkeys(WrappedKeyList().serialize());
    token.set_tstamp(now_millis());
    token.set_version(u16("1"));
    token.set_crc(0);
    store_.put_os_token(token, *os_key);
  });
}

void Provisioning::set_directory_password(const std::string& directory_id,
                                          const QL_string& password) {
  if (password.is_empty()) throw ProvisioningError("an empty directory password");
  // Holds the UTF-16 units without a terminator: a password of 8 units gives 16 bytes.
  const SecretBytes bytes(password.wstr(), static_cast<size_t>(password.length()) * sizeof(WCHAR));
  store_.in_transaction([&] {
    if (!store_.user(directory_id)) throw ProvisioningError("no such user: " + text(directory_id));
    store_.put_directory_password(directory_id, bytes);
  });
}

// Gives the token a new password and a new intermediate key, and keeps its file keys by rewrapping
// them from the old key to the new. The old password is not needed, only the server's copy of the
// old key.
void Provisioning::reissue_token(const std::string& directory_id,
                                 const TokenCredential& credential) {
  require_crypto_module();
  const SecretBytes intermediate_key = random_secret(kIntermediateKeyLength);
  const int64_t now = now_millis();
  const std::string data = password_token_data(credential.password, intermediate_key, now);
  store_.in_transaction([&] {
    auto token = password_token(directory_id);
    const auto old_key = store_.intermediate_key(directory_id, kPasswordTokenType);
    WrappedKeyList list;
    if (token.has_wrappedkeys()) {
      const auto old_list = WrappedKeyList::parse(token.wrappedkeys());
      // The old key is demanded only when there are file keys to carry over, so a token with an
      // empty list can be reissued without it. Afterwards the new key is held and assign_key works
      // again.
      if (old_list.message().key_size() > 0) {
        if (!old_key)
          throw ProvisioningError("the keys of " + text(directory_id) +
                                  " cannot be kept: their intermediate key is not held here");
        list = old_list.rewrapped(*old_key, intermediate_key);
      }
    }
    // The envelope, the list and the stored key all belong to the new intermediate key and have to
    // be written together. Leaving any of them on the old key would make the file keys unreadable
    // with the new password.
    token.set_data(data);
    set_credential_state(token, credential);
    token.set_wrappedkeys(list.serialize());
    token.set_tstamp(later_than(token.tstamp()));
    store_.put_password(token);
    store_.put_intermediate_key(directory_id, kPasswordTokenType, intermediate_key);
  });
}

records::ZPHSmartcardPKITokenRecord Provisioning::smartcard_token(const std::string& directory_id) {
  if (!store_.user(directory_id)) throw ProvisioningError("no such user: " + text(directory_id));
  auto token = store_.smartcard(directory_id);
  if (!token) throw ProvisioningError("the user " + text(directory_id) + " has no smartcard token");
  return *token;
}

// Stores a card's certificate and ties it to the user, returning the certificate's id.
// create_smartcard_token calls this from inside its own transaction, so in_transaction is then
// entered while one is already open.
int32_t Provisioning::register_card(const std::string& directory_id,
                                    const CardCertificate& certificate) {
  int32_t cert_id = 0;
  store_.in_transaction([&] {
    if (!store_.user(directory_id)) throw ProvisioningError("no such user: " + text(directory_id));
    // The server seals only to RSA keys: another card could never register.
    if (!certificate.has_rsa_key())
      throw ProvisioningError("the card's certificate holds no RSA key");
    // Only these two standings turn a card away; any other goes on to be stored and registered.
    switch (card_standing(store_, directory_id, certificate)) {
      case CardStanding::OtherUser:
        throw ProvisioningError("the card is registered for another user");
      case CardStanding::Impostor:
        throw ProvisioningError("another certificate with this issuer and serial number is stored");
      default:
        break;
    }
    // The certificate goes in first because registration refers to the id this gives.
    cert_id = put_card_certificate(store_, certificate, u16("1"));
    store_.register_certificate(directory_id, cert_id);
  });
  return cert_id;
}

// Makes a smartcard token with or without a card. With a null certificate the token is stored
// unregistered; otherwise the card is registered and bound to it in the same transaction.
void Provisioning::create_smartcard_token(const std::string& directory_id,
                                          const CardCertificate* certificate) {
  if (certificate != nullptr && !certificate->has_rsa_key())
    throw ProvisioningError("the card's certificate holds no RSA key");
  const SecretBytes intermediate_key = random_secret(kIntermediateKeyLength);
  store_.in_transaction([&] {
    if (!store_.user(directory_id)) throw ProvisioningError("no such user: " + text(directory_id));
    if (store_.smartcard(directory_id))
      throw ProvisioningError("the user " + text(directory_id) + " has a smartcard token");
    records::ZPHSmartcardPKITokenRecord token;
    token.set_autoid(store_.next_id("smartcard"));
    token.set_directoryid(directory_id);
    token.set_authdata("");  // no envelope until a card is registered
    token.set_failedattempts(0);
    token.set_state(kSmartcardStateUnregistered);
    token.set_timeout(false);
    token.set_timeoutperiod(0);
    token.set_wrappedkeys(WrappedKeyList().serialize());
    token.set_certid(0);
    token.set_useraction(0);
    token.set_tstamp(now_millis());
    token.set_version(u16("1"));
    token.set_crc(0);
    // Stored before the two cases part, so that assign_key can wrap file keys for a token that has
    // no card yet.
    store_.put_intermediate_key(directory_id, kSmartcardTokenType, intermediate_key);
    if (certificate == nullptr) {
      store_.put_smartcard(token);
      // Leaves only the lambda, so the transaction ends normally with the unregistered token in
      // it.
      return;
    }
    const int32_t cert_id = register_card(directory_id, *certificate);
    bind_card(store_, token, cert_id, *certificate, intermediate_key);
  });
}

// Opens a way to the file keys without the card. A fresh recovery key is wrapped under the
// recovery password, and the token's current file keys are wrapped again under that key as a
// second list. The ordinary list is left as it is. A repeated call makes a new recovery key and
// starts the recovery period anew.
void Provisioning::issue_recovery(const std::string& directory_id, const QL_string& password,
                                  const RecoveryLimits& limits, bool change_required) {
  require_crypto_module();
  if (password.is_empty()) throw ProvisioningError("an empty recovery password");
  const SecretBytes recovery_key = random_secret(kIntermediateKeyLength);
  const int64_t now = now_millis();
  const std::string data = smartcard_recovery_data(password, recovery_key, now, limits.warn_days,
                                                   limits.exp_days, limits.exp_attempts);
  store_.in_transaction([&] {
    auto token = smartcard_token(directory_id);
    const auto key = store_.intermediate_key(directory_id, kSmartcardTokenType);
    WrappedKeyList recovery;
    if (token.has_wrappedkeys()) {
      const auto list = WrappedKeyList::parse(token.wrappedkeys());
      // With no file keys the recovery list stays empty and the intermediate key is not needed.
      if (list.message().key_size() > 0) {
        if (!key)
          throw ProvisioningError("the keys of " + text(directory_id) +
                                  " cannot be wrapped for recovery: their intermediate key is "
                                  "not held here");
        recovery = list.rewrapped(*key, recovery_key);
      }
    }
    token.set_recoverydata(data);
    token.set_rwrappedkeys(recovery.serialize());
    token.set_state(kSmartcardStateRecovery);
    // Cleared before it is set again, so an earlier request to change the recovery password ends
    // when this call does not ask for one. Other action bits stay.
    const int32_t action = token.useraction() & ~kUserActionChangeRecoveryPassword;
    token.set_useraction(change_required ? action | kUserActionChangeRecoveryPassword : action);
    token.set_tstamp(later_than(token.tstamp()));
    store_.put_smartcard(token);
    // Kept in a slot of its own beside the token's intermediate key. Without it token_keys would
    // refuse later changes to this token's file keys, as it could not update the recovery list.
    store_.put_intermediate_key(directory_id, kRecoveryKeySlot, recovery_key);
  });
}

void Provisioning::set_registration_answer(const std::string& directory_id,
                                           const ServerStore::RegistrationAnswer& answer) {
  store_.in_transaction([&] {
    // An answer is accepted only for a user who exists; its content is passed on unchecked.
    if (!store_.user(directory_id)) throw ProvisioningError("no such user: " + text(directory_id));
    store_.put_registration_answer(directory_id, answer);
  });
}

}  // namespace zph::server
