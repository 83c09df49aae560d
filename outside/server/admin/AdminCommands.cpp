#include "AdminCommands.h"

#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <memory>

#include "CardCertificate.h"
#include "CommandOptions.h"
#include "InitialPassword.h"
#include "Provisioning.h"
#include "SecretInput.h"
#include "TextBytes.h"

namespace zph::server {

namespace {

std::string text(const std::string& utf16le) { return utf16le_to_utf8(utf16le); }

bool read_file(const std::string& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The id as the store keys it; false for text that is not UTF-8.
bool store_id(const std::string& utf8, std::string& id) {
  const auto bytes = utf8_to_utf16le(utf8);
  if (!bytes || bytes->empty()) return false;
  id = *bytes;
  return true;
}

// What is wrong with the credential options; empty when they name one credential.
std::string credential_usage(const CommandOptions& options) {
  if (options.value("--password-file").has_value() == options.flag("--initial"))
    return "give either --password-file FILE or --initial";
  if (options.value("--initial-password-file") && !options.flag("--initial"))
    return "--initial-password-file goes with --initial";
  return std::string();
}

// The token type --token names (password when absent); 0 for another word.
int32_t token_type(const CommandOptions& options) {
  const std::string name = options.value("--token").value_or("password");
  if (name == "password") return kPasswordTokenType;
  if (name == "os") return kOsTokenType;
  if (name == "smartcard") return kSmartcardTokenType;
  return 0;
}

// A count option: absent leaves value as it is; false for anything but a decimal number from
// 0 to the largest int32.
bool count_option(const CommandOptions& options, const std::string& name, int32_t& value) {
  const auto text = options.value(name);
  if (!text) return true;
  if (text->empty() || text->size() > 10 ||
      text->find_first_not_of("0123456789") != std::string::npos)
    return false;
  const long long parsed = std::stoll(*text);
  if (parsed > std::numeric_limits<int32_t>::max()) return false;
  value = static_cast<int32_t>(parsed);
  return true;
}

// The card certificate in a DER or PEM file.
std::unique_ptr<CardCertificate> read_certificate(const std::string& path, std::string& error) {
  std::string bytes;
  if (!read_file(path, bytes)) {
    error = "cannot read " + path;
    return nullptr;
  }
  try {
    return std::make_unique<CardCertificate>(bytes, true);
  } catch (const std::invalid_argument& e) {
    error = path + ": " + e.what();
    return nullptr;
  }
}

// The server error codes a registration may be refused with, as the client tells them apart.
bool refusal_code(const std::string& text, int32_t& code) {
  static const char* const kCodes[] = {"9000", "9800", "9902", "10009", "10010", "10011"};
  for (const char* known : kCodes) {
    if (text != known) continue;
    code = std::stoi(text);
    return true;
  }
  return false;
}

// The token's credential from --password-file or --initial [--initial-password-file].
bool read_credential(const CommandOptions& options, TokenCredential& credential,
                     std::string& error) {
  credential.initial = options.flag("--initial");
  credential.change_required = options.flag("--change-required");
  if (credential.initial)
    return read_initial_password(options.value("--initial-password-file").value_or(""),
                                 credential.password, error);
  return read_password_file(*options.value("--password-file"), credential.password, error);
}

const std::set<std::string> kCredentialValues = {"--password-file", "--initial-password-file"};
const std::set<std::string> kCredentialFlags = {"--initial", "--change-required"};

std::set<std::string> with(std::set<std::string> names, const std::set<std::string>& more) {
  names.insert(more.begin(), more.end());
  return names;
}

}  // namespace

void AdminCommands::usage(std::ostream& err) {
  err << "usage: zph-admin [--store PATH] COMMAND\n"
         "  list                          the users, one a line\n"
         "  show ID                       every record of a user\n"
         "  delete ID                     a user with its tokens and key assignments\n"
         "  insert FILE [--os-key-file F] the records of a serialised ZPHUserSyncRecordList\n"
         "  unassign AUTOID               one key assignment\n"
         "  create-user --name DOMAIN\\ACCOUNT [--id ID] [--dn DN] [--mail MAIL]\n"
         "              [--display NAME] CREDENTIAL\n"
         "                                a user with a password token\n"
         "  assign-key --user ID [--key-id GUID] [--name NAME] [--secret-file F] [--user-key]\n"
         "             [--token password|smartcard|os]\n"
         "                                a file key wrapped for the user's password token,\n"
         "                                smartcard token (and its recovery password) or OS\n"
         "                                token (the key's known secret, the file's 32 bytes,\n"
         "                                or 32 random bytes)\n"
         "  revoke-key --user ID --key-id GUID [--token password|smartcard|os]\n"
         "  os-token --user ID [--os-key-file F]\n"
         "                                an OS token (its OS key the file's 32 bytes, or\n"
         "                                32 random bytes)\n"
         "  directory-password --user ID --password-file F\n"
         "                                the password the OS-token initialisation must give\n"
         "  server-key                    the server's public key, Base64 DER, for the\n"
         "                                policy's zph_kiv_public_key\n"
         "  reissue-token --user ID CREDENTIAL\n"
         "                                a new envelope for the password token; keys stay\n"
         "  register-card --user ID --certificate F\n"
         "                                a card's certificate (DER or PEM) for the user\n"
         "  smartcard-token --user ID [--certificate F]\n"
         "                                a smartcard token: State 1 until a registered card\n"
         "                                registers, or sealed to the certificate's card now\n"
         "  issue-recovery --user ID --password-file F [--exp-days N] [--warn-days N]\n"
         "                 [--exp-attempts N] [--change-required]\n"
         "                                recovery for a blocked or lost card (State 4);\n"
         "                                defaults 14 days, warning 3 days before, 10 attempts\n"
         "  registration-answer --user ID --normal | --refuse CODE | --no-answer\n"
         "                                how the user's card registrations are answered\n"
         "                                (CODE 9000, 9800, 9902, 10009, 10010 or 10011)\n"
         "CREDENTIAL: --password-file F (\"-\" for stdin) | --initial [--initial-password-file F]\n"
         "            [--change-required]\n";
}

int AdminCommands::run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const std::string command = args.empty() ? std::string() : args[0];
  try {
    if (command == "list" && args.size() == 1) return list(out);
    if (command == "show" && args.size() == 2) return show(args[1], out, err);
    if (command == "delete" && args.size() == 2) return remove(args[1], out, err);
    if (command == "insert" && args.size() == 2) return insert(args[1], "", out, err);
    if (command == "insert" && args.size() == 4 && args[2] == "--os-key-file")
      return insert(args[1], args[3], out, err);
    if (command == "unassign" && args.size() == 2) return unassign(args[1], out, err);
    const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
    if (command == "create-user") return create_user(rest, out, err);
    if (command == "assign-key") return assign_key(rest, out, err);
    if (command == "revoke-key") return revoke_key(rest, out, err);
    if (command == "reissue-token") return reissue_token(rest, out, err);
    if (command == "os-token") return os_token(rest, out, err);
    if (command == "directory-password") return directory_password(rest, out, err);
    if (command == "server-key" && args.size() == 1) return server_key(out);
    if (command == "register-card") return register_card(rest, out, err);
    if (command == "smartcard-token") return smartcard_token(rest, out, err);
    if (command == "issue-recovery") return issue_recovery(rest, out, err);
    if (command == "registration-answer") return registration_answer(rest, out, err);
  } catch (const std::exception& e) {
    err << "zph-admin: " << e.what() << "\n";
    return 1;
  }
  usage(err);
  return 2;
}

int AdminCommands::list(std::ostream& out) {
  for (const auto& u : store_.users()) {
    const std::string& id = u.directoryid();
    out << text(id) << "\t" << text(u.userinternalnetbiosserverid()) << "\\"
        << text(u.samaccountname()) << "\t" << text(u.displayname())
        << "\ttokens:" << (store_.password(id) ? " password" : "")
        << (store_.smartcard(id) ? " smartcard" : "") << (store_.os_token(id) ? " os" : "")
        << "\tkeys: " << store_.key_assignments(id).size() << "\n";
  }
  return 0;
}

int AdminCommands::show(const std::string& id_text, std::ostream& out, std::ostream& err) {
  std::string id;
  const auto user = store_id(id_text, id) ? store_.user(id) : std::nullopt;
  if (!user) {
    err << "zph-admin: no such user: " << id_text << "\n";
    return 1;
  }
  out << "user " << text(id) << "\n"
      << "  logon " << text(user->userinternalnetbiosserverid()) << "\\"
      << text(user->samaccountname()) << "\n"
      << "  dn " << text(user->userdn()) << "\n"
      << "  mail " << text(user->mail()) << "\n"
      << "  display " << text(user->displayname()) << "\n"
      << "  tstamp " << user->tstamp() << "\n";
  if (const auto p = store_.password(id))
    out << "password " << p->autoid() << " state " << p->state() << " failed "
        << p->failedattempts() << " action " << p->useraction() << " tstamp " << p->tstamp()
        << "\n";
  if (const auto s = store_.smartcard(id))
    out << "smartcard " << s->autoid() << " state " << s->state() << " failed "
        << s->failedattempts() << " certificate " << s->certid() << " action " << s->useraction()
        << (s->authdata().empty() ? " unsealed" : " sealed")
        << (s->has_recoverydata() ? " recovery" : "") << " tstamp " << s->tstamp() << "\n";
  if (const auto c = store_.user_certificate(id))
    out << "certificate " << c->certid() << " issuer " << text(c->issuer()) << " serial "
        << text(c->serialnumber()) << " tstamp " << c->tstamp() << "\n";
  for (const auto& c : store_.registered_certificates(id))
    out << "registered-card " << c.certid() << " issuer " << text(c.issuer()) << " serial "
        << text(c.serialnumber()) << "\n";
  const auto answer = store_.registration_answer(id);
  if (answer.mode == ServerStore::RegistrationAnswer::Mode::Refuse)
    out << "registration-answer refuse " << answer.code << "\n";
  if (answer.mode == ServerStore::RegistrationAnswer::Mode::NoAnswer)
    out << "registration-answer none\n";
  // The OS key itself is never shown.
  if (const auto o = store_.os_token(id))
    out << "os-token " << o->autoid() << " tstamp " << o->tstamp() << "\n";
  for (const auto& a : store_.key_assignments(id))
    out << "key " << a.autoid() << " " << text(a.keyguid()) << " token-type " << a.tokentype()
        << "\n";
  return 0;
}

int AdminCommands::remove(const std::string& id_text, std::ostream& out, std::ostream& err) {
  std::string id;
  if (!store_id(id_text, id) || !store_.delete_user(id)) {
    err << "zph-admin: no such user: " << id_text << "\n";
    return 1;
  }
  out << "deleted " << id_text << "\n";
  return 0;
}

int AdminCommands::insert(const std::string& file, const std::string& os_key_file,
                          std::ostream& out, std::ostream& err) {
  std::string bytes;
  records::ZPHUserSyncRecordList list;
  if (!read_file(file, bytes) || !list.ParseFromString(bytes)) {
    err << "zph-admin: " << file << " is not a readable, complete ZPHUserSyncRecordList\n";
    return 1;
  }
  std::string key_bytes;
  if (!os_key_file.empty() && !read_file(os_key_file, key_bytes)) {
    err << "zph-admin: cannot read " << os_key_file << "\n";
    return 1;
  }
  const SecretBytes os_key(key_bytes.data(), key_bytes.size());
  std::fill(key_bytes.begin(), key_bytes.end(), '\0');
  for (const auto& r : list.items()) {
    if (r.has_ostoken() && os_key.empty()) {
      err << "zph-admin: an OS token needs --os-key-file\n";
      return 1;
    }
  }
  // All records or none.
  store_.in_transaction([&] {
    for (const auto& r : list.items()) {
      if (r.has_user()) store_.put_user(r.user());
      if (r.has_certificate()) store_.put_certificate(r.certificate());
      if (r.has_password()) store_.put_password(r.password());
      if (r.has_smartcard()) store_.put_smartcard(r.smartcard());
      if (r.has_ostoken()) store_.put_os_token(r.ostoken(), os_key);
      for (const auto& a : r.keyassignments()) store_.put_key_assignment(a);
    }
  });
  out << "inserted " << list.items_size() << " records\n";
  return 0;
}

int AdminCommands::unassign(const std::string& auto_id, std::ostream& out, std::ostream& err) {
  size_t used = 0;
  int id = 0;
  try {
    id = std::stoi(auto_id, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != auto_id.size()) {
    err << "zph-admin: not a key assignment id: " << auto_id << "\n";
    return 2;
  }
  if (!store_.delete_key_assignment(id)) {
    err << "zph-admin: no key assignment " << auto_id << "\n";
    return 1;
  }
  out << "removed key assignment " << auto_id << "\n";
  return 0;
}

int AdminCommands::create_user(const std::vector<std::string>& args, std::ostream& out,
                               std::ostream& err) {
  CommandOptions options;
  std::string error;
  if (!options.parse(args,
                     with({"--name", "--id", "--dn", "--mail", "--display"}, kCredentialValues),
                     kCredentialFlags, error))
    return bad_usage(error, err);
  if (const std::string usage = credential_usage(options); !usage.empty())
    return bad_usage(usage, err);
  const auto name = options.value("--name");
  const auto slash = name ? name->find('\\') : std::string::npos;
  if (!name || slash == 0 || slash == std::string::npos || slash + 1 == name->size())
    return bad_usage("create-user needs --name DOMAIN\\ACCOUNT", err);
  NewUser user;
  const auto id = options.value("--id");
  if (id && !store_id(*id, user.directory_id)) return bad_usage("--id is not UTF-8 text", err);
  const auto domain = utf8_to_utf16le(name->substr(0, slash));
  const auto account = utf8_to_utf16le(name->substr(slash + 1));
  const auto dn = utf8_to_utf16le(options.value("--dn").value_or(""));
  const auto mail = utf8_to_utf16le(options.value("--mail").value_or(""));
  const auto display = utf8_to_utf16le(options.value("--display").value_or(""));
  if (!domain || !account || !dn || !mail || !display)
    return bad_usage("the user's texts must be UTF-8", err);
  user.netbios_domain = *domain;
  user.sam_account_name = *account;
  user.user_dn = *dn;
  user.mail = *mail;
  user.display_name = *display;
  TokenCredential credential;
  if (!read_credential(options, credential, error)) {
    err << "zph-admin: " << error << "\n";
    return 1;
  }
  const std::string created = Provisioning(store_).create_user(user, credential);
  out << "created user " << text(created) << "\n";
  return 0;
}

int AdminCommands::assign_key(const std::vector<std::string>& args, std::ostream& out,
                              std::ostream& err) {
  CommandOptions options;
  std::string error;
  if (!options.parse(args, {"--user", "--key-id", "--name", "--secret-file", "--token"},
                     {"--user-key"}, error))
    return bad_usage(error, err);
  std::string id;
  if (!options.value("--user") || !store_id(*options.value("--user"), id))
    return bad_usage("assign-key needs --user ID", err);
  NewKey key;
  if (const auto guid = options.value("--key-id")) {
    const auto normal = Provisioning::normalise_guid(*guid);
    if (!normal) return bad_usage("--key-id is not a GUID: " + *guid, err);
    key.guid = *normal;
  }
  key.name = options.value("--name").value_or("");
  key.user_key = options.flag("--user-key");
  key.token_type = token_type(options);
  if (key.token_type == 0) return bad_usage("--token is password, smartcard or os", err);
  SecretBytes secret;
  if (const auto file = options.value("--secret-file")) {
    if (!read_secret_file(*file, secret)) {
      err << "zph-admin: cannot read " << *file << "\n";
      return 1;
    }
    key.secret = &secret;
  }
  const auto [guid, assignment] = Provisioning(store_).assign_key(id, key);
  out << "assigned key " << guid << " to " << text(id) << " (assignment " << assignment << ")\n";
  return 0;
}

int AdminCommands::revoke_key(const std::vector<std::string>& args, std::ostream& out,
                              std::ostream& err) {
  CommandOptions options;
  std::string error;
  if (!options.parse(args, {"--user", "--key-id", "--token"}, {}, error))
    return bad_usage(error, err);
  const int32_t type = token_type(options);
  if (type == 0) return bad_usage("--token is password, smartcard or os", err);
  std::string id;
  if (!options.value("--user") || !store_id(*options.value("--user"), id))
    return bad_usage("revoke-key needs --user ID", err);
  const auto guid = Provisioning::normalise_guid(options.value("--key-id").value_or(""));
  if (!guid) return bad_usage("revoke-key needs --key-id GUID", err);
  Provisioning(store_).revoke_key(id, *guid, type);
  out << "revoked key " << *guid << " from " << text(id) << "\n";
  return 0;
}

int AdminCommands::reissue_token(const std::vector<std::string>& args, std::ostream& out,
                                 std::ostream& err) {
  CommandOptions options;
  std::string error;
  if (!options.parse(args, with({"--user"}, kCredentialValues), kCredentialFlags, error))
    return bad_usage(error, err);
  if (const std::string usage = credential_usage(options); !usage.empty())
    return bad_usage(usage, err);
  std::string id;
  if (!options.value("--user") || !store_id(*options.value("--user"), id))
    return bad_usage("reissue-token needs --user ID", err);
  TokenCredential credential;
  if (!read_credential(options, credential, error)) {
    err << "zph-admin: " << error << "\n";
    return 1;
  }
  Provisioning(store_).reissue_token(id, credential);
  out << "reissued the password token of " << text(id) << "\n";
  return 0;
}

int AdminCommands::os_token(const std::vector<std::string>& args, std::ostream& out,
                            std::ostream& err) {
  CommandOptions options;
  std::string error;
  if (!options.parse(args, {"--user", "--os-key-file"}, {}, error)) return bad_usage(error, err);
  std::string id;
  if (!options.value("--user") || !store_id(*options.value("--user"), id))
    return bad_usage("os-token needs --user ID", err);
  SecretBytes os_key;
  if (const auto file = options.value("--os-key-file")) {
    if (!read_secret_file(*file, os_key)) {
      err << "zph-admin: cannot read " << *file << "\n";
      return 1;
    }
  }
  Provisioning(store_).create_os_token(id, options.value("--os-key-file") ? &os_key : nullptr);
  out << "gave " << text(id) << " an OS token\n";
  return 0;
}

int AdminCommands::directory_password(const std::vector<std::string>& args, std::ostream& out,
                                      std::ostream& err) {
  CommandOptions options;
  std::string error;
  if (!options.parse(args, {"--user", "--password-file"}, {}, error)) return bad_usage(error, err);
  std::string id;
  if (!options.value("--user") || !store_id(*options.value("--user"), id))
    return bad_usage("directory-password needs --user ID", err);
  if (!options.value("--password-file"))
    return bad_usage("directory-password needs --password-file F", err);
  QL_string password;
  if (!read_password_file(*options.value("--password-file"), password, error)) {
    err << "zph-admin: " << error << "\n";
    return 1;
  }
  Provisioning(store_).set_directory_password(id, password);
  out << "set the directory password of " << text(id) << "\n";
  return 0;
}

int AdminCommands::server_key(std::ostream& out) {
  // One line, so that it goes into the policy document as it stands.
  const std::string der = store_.server_public_key();
  std::string base64(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()),
                                     reinterpret_cast<const unsigned char*>(der.data()),
                                     static_cast<int>(der.size()));
  base64.resize(length > 0 ? static_cast<size_t>(length) : 0);
  out << base64 << "\n";
  return 0;
}

int AdminCommands::register_card(const std::vector<std::string>& args, std::ostream& out,
                                 std::ostream& err) {
  CommandOptions options;
  std::string error;
  if (!options.parse(args, {"--user", "--certificate"}, {}, error)) return bad_usage(error, err);
  std::string id;
  if (!options.value("--user") || !store_id(*options.value("--user"), id))
    return bad_usage("register-card needs --user ID", err);
  if (!options.value("--certificate")) return bad_usage("register-card needs --certificate F", err);
  const auto certificate = read_certificate(*options.value("--certificate"), error);
  if (!certificate) {
    err << "zph-admin: " << error << "\n";
    return 1;
  }
  const int32_t cert_id = Provisioning(store_).register_card(id, *certificate);
  out << "registered certificate " << cert_id << " for " << text(id) << "\n";
  return 0;
}

int AdminCommands::smartcard_token(const std::vector<std::string>& args, std::ostream& out,
                                   std::ostream& err) {
  CommandOptions options;
  std::string error;
  if (!options.parse(args, {"--user", "--certificate"}, {}, error)) return bad_usage(error, err);
  std::string id;
  if (!options.value("--user") || !store_id(*options.value("--user"), id))
    return bad_usage("smartcard-token needs --user ID", err);
  std::unique_ptr<CardCertificate> certificate;
  if (const auto file = options.value("--certificate")) {
    certificate = read_certificate(*file, error);
    if (!certificate) {
      err << "zph-admin: " << error << "\n";
      return 1;
    }
  }
  Provisioning(store_).create_smartcard_token(id, certificate.get());
  out << "gave " << text(id) << " a smartcard token"
      << (certificate ? " sealed to the card" : " waiting for its card") << "\n";
  return 0;
}

int AdminCommands::issue_recovery(const std::vector<std::string>& args, std::ostream& out,
                                  std::ostream& err) {
  CommandOptions options;
  std::string error;
  if (!options.parse(args,
                     {"--user", "--password-file", "--exp-days", "--warn-days", "--exp-attempts"},
                     {"--change-required"}, error))
    return bad_usage(error, err);
  std::string id;
  if (!options.value("--user") || !store_id(*options.value("--user"), id))
    return bad_usage("issue-recovery needs --user ID", err);
  if (!options.value("--password-file"))
    return bad_usage("issue-recovery needs --password-file F", err);
  RecoveryLimits limits;
  if (!count_option(options, "--exp-days", limits.exp_days) ||
      !count_option(options, "--warn-days", limits.warn_days) ||
      !count_option(options, "--exp-attempts", limits.exp_attempts))
    return bad_usage("--exp-days, --warn-days and --exp-attempts are counts from 0", err);
  QL_string password;
  if (!read_password_file(*options.value("--password-file"), password, error)) {
    err << "zph-admin: " << error << "\n";
    return 1;
  }
  Provisioning(store_).issue_recovery(id, password, limits, options.flag("--change-required"));
  out << "issued recovery for " << text(id) << ": " << limits.exp_days << " days, warning "
      << limits.warn_days << " days before, " << limits.exp_attempts << " attempts\n";
  return 0;
}

int AdminCommands::registration_answer(const std::vector<std::string>& args, std::ostream& out,
                                       std::ostream& err) {
  CommandOptions options;
  std::string error;
  if (!options.parse(args, {"--user", "--refuse"}, {"--normal", "--no-answer"}, error))
    return bad_usage(error, err);
  std::string id;
  if (!options.value("--user") || !store_id(*options.value("--user"), id))
    return bad_usage("registration-answer needs --user ID", err);
  const int given = (options.flag("--normal") ? 1 : 0) + (options.flag("--no-answer") ? 1 : 0) +
                    (options.value("--refuse") ? 1 : 0);
  if (given != 1) return bad_usage("give one of --normal, --refuse CODE and --no-answer", err);
  ServerStore::RegistrationAnswer answer;
  if (const auto code = options.value("--refuse")) {
    if (!refusal_code(*code, answer.code))
      return bad_usage("--refuse takes 9000, 9800, 9902, 10009, 10010 or 10011", err);
    answer.mode = ServerStore::RegistrationAnswer::Mode::Refuse;
  } else if (options.flag("--no-answer")) {
    answer.mode = ServerStore::RegistrationAnswer::Mode::NoAnswer;
  }
  Provisioning(store_).set_registration_answer(id, answer);
  out << "card registrations of " << text(id) << " are "
      << (answer.mode == ServerStore::RegistrationAnswer::Mode::Refuse
              ? "refused with " + std::to_string(answer.code)
          : answer.mode == ServerStore::RegistrationAnswer::Mode::NoAnswer ? "left unanswered"
                                                                           : "answered")
      << "\n";
  return 0;
}

int AdminCommands::bad_usage(const std::string& error, std::ostream& err) {
  err << "zph-admin: " << error << "\n";
  usage(err);
  return 2;
}

}  // namespace zph::server
