#include "AdminCommands.h"

#include <fstream>
#include <iterator>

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

}  // namespace

void AdminCommands::usage(std::ostream& err) {
  err << "usage: zph-admin [--store PATH] COMMAND\n"
         "  list                          the users, one a line\n"
         "  show ID                       every record of a user\n"
         "  delete ID                     a user with its tokens and key assignments\n"
         "  insert FILE [--os-key-file F] the records of a serialised ZPHUserSyncRecordList\n"
         "  unassign AUTOID               one key assignment\n";
}

int AdminCommands::run(const std::vector<std::string>& args, std::ostream& out,
                       std::ostream& err) {
  const std::string command = args.empty() ? std::string() : args[0];
  try {
    if (command == "list" && args.size() == 1) return list(out);
    if (command == "show" && args.size() == 2) return show(args[1], out, err);
    if (command == "delete" && args.size() == 2) return remove(args[1], out, err);
    if (command == "insert" && args.size() == 2) return insert(args[1], "", out, err);
    if (command == "insert" && args.size() == 4 && args[2] == "--os-key-file")
      return insert(args[1], args[3], out, err);
    if (command == "unassign" && args.size() == 2) return unassign(args[1], out, err);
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
        << text(u.samaccountname()) << "\t" << text(u.displayname()) << "\ttokens:"
        << (store_.password(id) ? " password" : "") << (store_.smartcard(id) ? " smartcard" : "")
        << (store_.os_token(id) ? " os" : "") << "\tkeys: " << store_.key_assignments(id).size()
        << "\n";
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
        << p->failedattempts() << " tstamp " << p->tstamp() << "\n";
  if (const auto s = store_.smartcard(id))
    out << "smartcard " << s->autoid() << " state " << s->state() << " failed "
        << s->failedattempts() << " certificate " << s->certid() << " tstamp " << s->tstamp()
        << "\n";
  if (const auto c = store_.user_certificate(id))
    out << "certificate " << c->certid() << " issuer " << text(c->issuer()) << " serial "
        << text(c->serialnumber()) << " tstamp " << c->tstamp() << "\n";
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

}  // namespace zph::server
