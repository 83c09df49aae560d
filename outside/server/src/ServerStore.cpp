/*
 * Stores users, their tokens, certificates, keys and password hashes in one SQLite database.
 * Opening a store creates the file, applies the schema and loads the sealing key, in that order.
 * Methods then prepare a Statement, bind values in placeholder order, step it and copy columns
 * into records by position, so SQL text and column numbers must change together. OS keys,
 * intermediate keys and the server's private key pass through seal_ on the way in and out, each
 * with a binding string that must be rebuilt identically. Writes of several steps run under
 * in_transaction, which counts its nesting in tx_depth_.
 */
#include "server/ServerStore.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "SecretSeal.h"
#include "Statement.h"
#include "platform/settings.h"

namespace zph::server {

// Wall-clock milliseconds since the epoch. The value can jump back when the system clock is set,
// so differences between two calls are not reliable durations.
int64_t now_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

// How long a statement waits for another connection's lock before it fails as busy.
constexpr int kBusyTimeoutMs = 5000;

// Runs at every open, which is why each table and index says IF NOT EXISTS: a column added here
// does not reach a table that already exists. UNIQUE on directory_id limits a user to one token of
// each kind, while key_assignments may hold many rows per user. smartcard_tokens.cert_id carries
// no foreign key, so a token may name a certificate that has no row. The CHECK on server_key keeps
// that table to a single row.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
  directory_id BLOB PRIMARY KEY NOT NULL,
  sam_account_name BLOB NOT NULL, netbios_domain BLOB NOT NULL, user_dn BLOB NOT NULL,
  mail BLOB NOT NULL, display_name BLOB NOT NULL,
  tstamp INTEGER NOT NULL, version BLOB, crc INTEGER);
CREATE TABLE IF NOT EXISTS password_tokens (
  auto_id INTEGER PRIMARY KEY NOT NULL,
  directory_id BLOB NOT NULL UNIQUE REFERENCES users(directory_id) ON DELETE CASCADE,
  data BLOB NOT NULL, failed_attempts INTEGER NOT NULL, state INTEGER NOT NULL,
  timeout INTEGER NOT NULL, timeout_period INTEGER NOT NULL, wrapped_keys BLOB,
  user_action INTEGER NOT NULL, tstamp INTEGER NOT NULL, version BLOB NOT NULL,
  crc INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS smartcard_tokens (
  auto_id INTEGER PRIMARY KEY NOT NULL,
  directory_id BLOB NOT NULL UNIQUE REFERENCES users(directory_id) ON DELETE CASCADE,
  auth_data BLOB NOT NULL, recovery_data BLOB, failed_attempts INTEGER NOT NULL,
  state INTEGER NOT NULL, timeout INTEGER NOT NULL, timeout_period INTEGER NOT NULL,
  wrapped_keys BLOB, r_wrapped_keys BLOB, cert_id INTEGER NOT NULL,
  user_action INTEGER NOT NULL, tstamp INTEGER NOT NULL, version BLOB NOT NULL,
  crc INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS certificates (
  cert_id INTEGER PRIMARY KEY NOT NULL,
  issuer BLOB NOT NULL, serial_number BLOB NOT NULL, ldap_cert_data BLOB NOT NULL,
  certificate BLOB NOT NULL, crl INTEGER NOT NULL, tstamp INTEGER NOT NULL,
  version BLOB NOT NULL, crc INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS os_tokens (
  auto_id INTEGER PRIMARY KEY NOT NULL,
  directory_id BLOB NOT NULL UNIQUE REFERENCES users(directory_id) ON DELETE CASCADE,
  wrapped_keys BLOB, tstamp INTEGER NOT NULL, version BLOB NOT NULL, crc INTEGER NOT NULL,
  sealed_os_key BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS key_assignments (
  auto_id INTEGER PRIMARY KEY NOT NULL,
  directory_id BLOB NOT NULL REFERENCES users(directory_id) ON DELETE CASCADE,
  key_guid BLOB NOT NULL, token_type INTEGER NOT NULL, token_make INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS key_assignments_user ON key_assignments(directory_id);
CREATE TABLE IF NOT EXISTS intermediate_keys (
  directory_id BLOB NOT NULL REFERENCES users(directory_id) ON DELETE CASCADE,
  token_type INTEGER NOT NULL, sealed_key BLOB NOT NULL,
  PRIMARY KEY (directory_id, token_type));
CREATE TABLE IF NOT EXISTS id_counters (kind TEXT PRIMARY KEY NOT NULL, last INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS directory_passwords (
  directory_id BLOB PRIMARY KEY NOT NULL REFERENCES users(directory_id) ON DELETE CASCADE,
  salt BLOB NOT NULL, hash BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS server_key (
  id INTEGER PRIMARY KEY NOT NULL CHECK (id = 1),
  public_der BLOB NOT NULL, sealed_private_der BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS registered_certificates (
  cert_id INTEGER PRIMARY KEY NOT NULL REFERENCES certificates(cert_id) ON DELETE CASCADE,
  directory_id BLOB NOT NULL REFERENCES users(directory_id) ON DELETE CASCADE);
CREATE INDEX IF NOT EXISTS registered_certificates_user ON registered_certificates(directory_id);
CREATE TABLE IF NOT EXISTS registration_answers (
  directory_id BLOB PRIMARY KEY NOT NULL REFERENCES users(directory_id) ON DELETE CASCADE,
  mode INTEGER NOT NULL, code INTEGER NOT NULL);
PRAGMA user_version = 1;
)sql";

// Gives "/srv/zph" for "/srv/zph/server.db", and "." for a bare "server.db".
std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The associated data that binds a sealed OS key to its user.
std::string os_key_binding(const std::string& directory_id) { return "os_key:" + directory_id; }

// There is one server key, so a constant is enough here. A stored private key opens only with the
// binding it was sealed with, so this text must stay as it is for existing stores.
constexpr char kServerKeyBinding[] = "server_key";
constexpr size_t kPasswordSaltLength = 16;
// The count is not stored beside the hash: changing it makes every stored directory password fail
// its check.
constexpr int kPasswordHashRounds = 10000;

// PBKDF2-HMAC-SHA256 of the password's UTF-16LE bytes.
std::string password_hash(const SecretBytes& password, const std::string& salt) {
  // 32 bytes is the full SHA-256 output; the derived length passed below is taken from this
  // string's size.
  std::string hash(32, '\0');
  if (PKCS5_PBKDF2_HMAC(
          reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
          kPasswordHashRounds, EVP_sha256(), static_cast<int>(hash.size()),
          reinterpret_cast<unsigned char*>(hash.data())) != 1)
    throw StoreError("cannot hash the directory password");
  return hash;
}

// Binds the key to both its user and its token type, so a sealed value copied to another type's
// row does not match. Type 2 of user "ab" gives "intermediate_key:2:ab"; as the number comes first
// and ends at the colon, no two pairs share a string, whatever bytes the id holds.
std::string intermediate_key_binding(const std::string& directory_id, int32_t token_type) {
  return "intermediate_key:" + std::to_string(token_type) + ":" + directory_id;
}

// Expects a statement already stepped onto a row whose columns follow kUserColumns. Only version
// and crc may be NULL in the table; they are then left unset rather than set to empty or zero.
records::ZPHUsersRecord read_user(const Statement& s) {
  records::ZPHUsersRecord u;
  u.set_directoryid(s.bytes(0));
  u.set_samaccountname(s.bytes(1));
  u.set_userinternalnetbiosserverid(s.bytes(2));
  u.set_userdn(s.bytes(3));
  u.set_mail(s.bytes(4));
  u.set_displayname(s.bytes(5));
  u.set_tstamp(s.int64(6));
  if (!s.is_null(7)) u.set_version(s.bytes(7));
  if (!s.is_null(8)) u.set_crc(s.int64(8));
  return u;
}

// read_user picks these up by number, so a column inserted in the middle shifts every later index
// there.
constexpr const char* kUserColumns =
    "directory_id, sam_account_name, netbios_domain, user_dn, mail, display_name, tstamp, "
    "version, crc";

// The file holds every user's records: it is made 0600 from the start, before SQLite opens
// it (SQLite gives its journals the file's mode). Not through the umask, which every thread
// of the process shares. A file that exists already is SQLite's to open as it stands.
void create_owner_only(const std::string& path) {
  // O_EXCL makes the call fail with EEXIST when the path is taken, so the fchmod below touches
  // only a file created here.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return;
    throw StoreError("cannot create the server store " + path + ": " + std::strerror(errno));
  }
  // The umask may have taken the owner's own bits.
  const bool owner_only = ::fchmod(fd, 0600) == 0;
  // Saved now because close may overwrite errno before the message is built. A umask of 0277, for
  // example, would have left the new file at 0400 without the fchmod.
  const int error = errno;
  // Closed before SQLite opens the file: closing any descriptor of a file drops the
  // process's locks on it.
  ::close(fd);
  if (!owner_only)
    throw StoreError("cannot make the server store " + path +
                     " owner-only: " + std::strerror(error));
}

// Takes the first row and ignores the rest. The find_by_ queries order by rowid, so when several
// users match, the one with the lowest rowid is returned each time.
std::optional<std::string> first_directory_id(Statement& s) {
  if (!s.step()) return std::nullopt;
  return s.bytes(0);
}

}  // namespace

std::string ServerStore::default_path() {
  return zph::platform::root_subdir("server") + "/server.db";
}

// If anything here throws, the destructor does not run, so each failure path after the open has to
// close db_ itself.
ServerStore::ServerStore(const std::string& path) {
  // Used twice: the folder is created if missing, and master.key is kept in it beside the
  // database. The mkdir result is ignored because the folder usually exists; if it could not be
  // made, creating the file in it fails and reports the error. Only the last path level is
  // created.
  const std::string folder = folder_of(path);
  ::mkdir(folder.c_str(), 0700);
  create_owner_only(path);
  // FULLMUTEX makes SQLite serialise single calls on this connection. It does not group calls, so
  // a sequence such as a delete followed by sqlite3_changes is not covered by it.
  const int rc = sqlite3_open_v2(path.c_str(), &db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
  // SQLite normally hands back a handle even when opening fails, and that handle must still be
  // closed. It is null when memory ran out, hence the fallback to sqlite3_errstr. The message is
  // copied first because its text belongs to the handle.
  if (rc != SQLITE_OK) {
    const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw StoreError("cannot open the server store " + path + ": " + message);
  }
  // Set before the schema runs, so that two processes opening the store together wait for each
  // other instead of failing as busy.
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  try {
    // SQLite applies this per connection, and it has no effect inside a transaction, so it is run
    // here on its own. Without it the ON DELETE CASCADE clauses do nothing and deleting a user
    // would leave the tokens behind.
    exec("PRAGMA foreign_keys = ON;");
    exec(kSchema);
    seal_ = std::make_unique<SecretSeal>(folder + "/master.key");
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

ServerStore::~ServerStore() { sqlite3_close(db_); }

// Runs a whole script such as kSchema, where a Statement would prepare just the first command.
// SQLite allocates the error text, so it is copied and freed before the throw.
void ServerStore::exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error ? error : sqlite3_errmsg(db_);
    sqlite3_free(error);
    throw StoreError(message);
  }
}

// IMMEDIATE takes the write lock at the start, so what fn reads cannot be changed by another
// connection before fn writes. next_id depends on this.
void ServerStore::in_transaction(const std::function<void()>& fn) {
  run_transaction("BEGIN IMMEDIATE;", fn);
}

// A plain BEGIN takes its lock at the first read; from then on the queries in fn see one
// consistent state of the database.
void ServerStore::in_read_transaction(const std::function<void()>& fn) {
  run_transaction("BEGIN;", fn);
}

// The outermost call issues BEGIN and COMMIT; inner calls just raise and lower the depth. With
// put_password called inside in_transaction the depth goes 1, 2, 1, 0. An inner call's begin text
// is ignored, so a write transaction nested in in_read_transaction keeps the outer plain BEGIN.
// The rollback happens when the exception leaves the outermost fn: an fn that catches an inner
// failure and returns normally still reaches COMMIT.
void ServerStore::run_transaction(const char* begin, const std::function<void()>& fn) {
  // Nested calls join the outer transaction; a failure anywhere rolls back the whole of it.
  if (tx_depth_ > 0) {
    ++tx_depth_;
    try {
      fn();
    } catch (...) {
      --tx_depth_;
      throw;
    }
    --tx_depth_;
    return;
  }
  // Stays outside the try, with the depth set after it: if BEGIN fails, the depth is still 0 and
  // there is nothing to roll back.
  exec(begin);
  tx_depth_ = 1;
  try {
    fn();
    tx_depth_ = 0;
    // Inside the try because a COMMIT that fails as busy leaves the transaction open, and the
    // catch must then roll it back.
    exec("COMMIT;");
  } catch (...) {
    tx_depth_ = 0;
    // Called directly rather than through exec, which could throw and hide the original exception.
    // The result is ignored since SQLite may already have rolled back by itself after some errors.
    sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
    throw;
  }
}

// An existing user is changed in place and keeps its rowid, and with it its place in users() and
// in the find_by_ lookups.
void ServerStore::put_user(const records::ZPHUsersRecord& u) {
  // An upsert, not INSERT OR REPLACE: replacing would delete the user's tokens by cascade.
  Statement s(db_,
              "INSERT INTO users (directory_id, sam_account_name, netbios_domain, user_dn, mail, "
              "display_name, tstamp, version, crc) VALUES (?,?,?,?,?,?,?,?,?) "
              "ON CONFLICT(directory_id) DO UPDATE SET sam_account_name=excluded.sam_account_name, "
              "netbios_domain=excluded.netbios_domain, user_dn=excluded.user_dn, "
              "mail=excluded.mail, display_name=excluded.display_name, tstamp=excluded.tstamp, "
              "version=excluded.version, crc=excluded.crc");
  s.bind(u.directoryid())
      .bind(u.samaccountname())
      .bind(u.userinternalnetbiosserverid())
      .bind(u.userdn())
      .bind(u.mail())
      .bind(u.displayname())
      .bind(u.tstamp())
      .bind_optional(u.has_version(), u.version())
      .bind_optional(u.has_crc(), u.crc());
  s.run();
}

std::optional<records::ZPHUsersRecord> ServerStore::user(const std::string& directory_id) {
  Statement s(db_,
              (std::string("SELECT ") + kUserColumns + " FROM users WHERE directory_id=?").c_str());
  s.bind(directory_id);
  if (!s.step()) return std::nullopt;
  return read_user(s);
}

std::vector<records::ZPHUsersRecord> ServerStore::users() {
  Statement s(db_, (std::string("SELECT ") + kUserColumns + " FROM users ORDER BY rowid").c_str());
  std::vector<records::ZPHUsersRecord> out;
  while (s.step()) out.push_back(read_user(s));
  return out;
}

// The SQL must have one placeholder, for the directory id. The row count is read right after the
// delete, before another statement on the connection replaces it. It leaves out rows removed by
// cascade, so true means the named table itself lost a row.
bool ServerStore::delete_where(const char* sql, const std::string& directory_id) {
  Statement s(db_, sql);
  s.bind(directory_id);
  s.run();
  return sqlite3_changes(db_) > 0;
}

// The cascades take the user's tokens, key assignments, intermediate keys, directory password,
// certificate registrations and registration answer along. Rows in certificates stay, as that
// table does not refer to users.
bool ServerStore::delete_user(const std::string& directory_id) {
  return delete_where("DELETE FROM users WHERE directory_id=?", directory_id);
}

// Strings are bound as BLOBs and compared byte for byte, so letter case matters in this and the
// other lookups.
std::optional<std::string> ServerStore::find_by_logon(const std::string& netbios_domain,
                                                      const std::string& sam_account_name) {
  // These columns are NOT NULL, so a missing value is held as an empty BLOB. Searching for an
  // empty one would return some unrelated user who also lacks it.
  if (netbios_domain.empty() || sam_account_name.empty()) return std::nullopt;
  Statement s(db_,
              "SELECT directory_id FROM users WHERE netbios_domain=? AND sam_account_name=? "
              "ORDER BY rowid");
  s.bind(netbios_domain).bind(sam_account_name);
  return first_directory_id(s);
}

std::optional<std::string> ServerStore::find_by_dn(const std::string& user_dn) {
  if (user_dn.empty()) return std::nullopt;
  Statement s(db_, "SELECT directory_id FROM users WHERE user_dn=? ORDER BY rowid");
  s.bind(user_dn);
  return first_directory_id(s);
}

std::optional<std::string> ServerStore::find_by_mail(const std::string& mail) {
  if (mail.empty()) return std::nullopt;
  Statement s(db_, "SELECT directory_id FROM users WHERE mail=? ORDER BY rowid");
  s.bind(mail);
  return first_directory_id(s);
}

// Replaces the user's token, if there is one; the user's row must already exist or the foreign key
// rejects the insert.
void ServerStore::put_password(const records::ZPHPasswordTokenRecord& t) {
  // Both steps share a transaction, so a failed insert brings the old token back. Deleting by
  // directory_id and then using a plain INSERT also means that an auto_id held by another user's
  // token raises an error, where INSERT OR REPLACE would remove that user's row.
  in_transaction([&] {
    delete_where("DELETE FROM password_tokens WHERE directory_id=?", t.directoryid());
    Statement s(db_,
                "INSERT INTO password_tokens (auto_id, directory_id, data, "
                "failed_attempts, state, timeout, timeout_period, wrapped_keys, user_action, "
                "tstamp, version, crc) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)");
    // Twelve values in the order of the column list above; each bind fills the next placeholder.
    // The timeout flag is stored as 1 or 0.
    s.bind(t.autoid())
        .bind(t.directoryid())
        .bind(t.data())
        .bind(t.failedattempts())
        .bind(t.state())
        .bind(t.timeout() ? 1 : 0)
        .bind(t.timeoutperiod())
        .bind_optional(t.has_wrappedkeys(), t.wrappedkeys())
        .bind(t.useraction())
        .bind(t.tstamp())
        .bind(t.version())
        .bind(t.crc());
    s.run();
  });
}

std::optional<records::ZPHPasswordTokenRecord> ServerStore::password(
    const std::string& directory_id) {
  Statement s(
      db_,
      "SELECT auto_id, directory_id, data, failed_attempts, state, timeout, timeout_period, "
      "wrapped_keys, user_action, tstamp, version, crc FROM password_tokens "
      "WHERE directory_id=?");
  s.bind(directory_id);
  if (!s.step()) return std::nullopt;
  records::ZPHPasswordTokenRecord t;
  t.set_autoid(s.int32(0));
  t.set_directoryid(s.bytes(1));
  t.set_data(s.bytes(2));
  t.set_failedattempts(s.int32(3));
  t.set_state(s.int32(4));
  // Any non-zero number reads back as true.
  t.set_timeout(s.int64(5) != 0);
  t.set_timeoutperiod(s.int32(6));
  // NULL leaves the field unset, which stays distinct from keys that are present but empty.
  if (!s.is_null(7)) t.set_wrappedkeys(s.bytes(7));
  t.set_useraction(s.int32(8));
  t.set_tstamp(s.int64(9));
  t.set_version(s.bytes(10));
  t.set_crc(s.int64(11));
  return t;
}

// Uses the same delete and insert as put_password. The certificate may be stored before or after
// the token, because cert_id is not checked; user_certificate returns nothing until both rows
// exist.
void ServerStore::put_smartcard(const records::ZPHSmartcardPKITokenRecord& t) {
  in_transaction([&] {
    delete_where("DELETE FROM smartcard_tokens WHERE directory_id=?", t.directoryid());
    Statement s(db_,
                "INSERT INTO smartcard_tokens (auto_id, directory_id, auth_data, "
                "recovery_data, failed_attempts, state, timeout, timeout_period, wrapped_keys, "
                "r_wrapped_keys, cert_id, user_action, tstamp, version, crc) "
                "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    s.bind(t.autoid())
        .bind(t.directoryid())
        .bind(t.authdata())
        .bind_optional(t.has_recoverydata(), t.recoverydata())
        .bind(t.failedattempts())
        .bind(t.state())
        .bind(t.timeout() ? 1 : 0)
        .bind(t.timeoutperiod())
        .bind_optional(t.has_wrappedkeys(), t.wrappedkeys())
        .bind_optional(t.has_rwrappedkeys(), t.rwrappedkeys())
        .bind(t.certid())
        .bind(t.useraction())
        .bind(t.tstamp())
        .bind(t.version())
        .bind(t.crc());
    s.run();
  });
}

std::optional<records::ZPHSmartcardPKITokenRecord> ServerStore::smartcard(
    const std::string& directory_id) {
  Statement s(
      db_,
      "SELECT auto_id, directory_id, auth_data, recovery_data, failed_attempts, state, "
      "timeout, timeout_period, wrapped_keys, r_wrapped_keys, cert_id, user_action, tstamp, "
      "version, crc FROM smartcard_tokens WHERE directory_id=?");
  s.bind(directory_id);
  if (!s.step()) return std::nullopt;
  records::ZPHSmartcardPKITokenRecord t;
  t.set_autoid(s.int32(0));
  t.set_directoryid(s.bytes(1));
  t.set_authdata(s.bytes(2));
  // This column and the two wrapped key columns are the nullable ones; a NULL leaves the matching
  // has_ flag false.
  if (!s.is_null(3)) t.set_recoverydata(s.bytes(3));
  t.set_failedattempts(s.int32(4));
  t.set_state(s.int32(5));
  t.set_timeout(s.int64(6) != 0);
  t.set_timeoutperiod(s.int32(7));
  if (!s.is_null(8)) t.set_wrappedkeys(s.bytes(8));
  if (!s.is_null(9)) t.set_rwrappedkeys(s.bytes(9));
  t.set_certid(s.int32(10));
  t.set_useraction(s.int32(11));
  t.set_tstamp(s.int64(12));
  t.set_version(s.bytes(13));
  t.set_crc(s.int64(14));
  return t;
}

void ServerStore::put_certificate(const records::ZPHCertificatesRecord& c) {
  // An upsert: replacing the row would drop its registration by cascade.
  Statement s(db_,
              "INSERT INTO certificates (cert_id, issuer, serial_number, ldap_cert_data, "
              "certificate, crl, tstamp, version, crc) VALUES (?,?,?,?,?,?,?,?,?) "
              "ON CONFLICT(cert_id) DO UPDATE SET issuer=excluded.issuer, "
              "serial_number=excluded.serial_number, ldap_cert_data=excluded.ldap_cert_data, "
              "certificate=excluded.certificate, crl=excluded.crl, tstamp=excluded.tstamp, "
              "version=excluded.version, crc=excluded.crc");
  s.bind(c.certid())
      .bind(c.issuer())
      .bind(c.serialnumber())
      .bind(c.ldapcertdata())
      .bind(c.certificate())
      .bind(c.crl())
      .bind(c.tstamp())
      .bind(c.version())
      .bind(c.crc());
  s.run();
}

namespace {

// Qualified with the table name because the joins below bring in tables that have a cert_id too,
// and smartcard_tokens also has tstamp, version and crc; bare names would be ambiguous.
// read_certificate relies on this order.
constexpr const char* kCertificateColumns =
    "certificates.cert_id, certificates.issuer, certificates.serial_number, "
    "certificates.ldap_cert_data, certificates.certificate, certificates.crl, "
    "certificates.tstamp, certificates.version, certificates.crc";

// Unlike read_user it steps the statement itself, so one call reads a single result and repeated
// calls walk through many until nullopt.
std::optional<records::ZPHCertificatesRecord> read_certificate(Statement& s) {
  if (!s.step()) return std::nullopt;
  records::ZPHCertificatesRecord c;
  c.set_certid(s.int32(0));
  c.set_issuer(s.bytes(1));
  c.set_serialnumber(s.bytes(2));
  c.set_ldapcertdata(s.bytes(3));
  c.set_certificate(s.bytes(4));
  c.set_crl(s.int32(5));
  c.set_tstamp(s.int64(6));
  c.set_version(s.bytes(7));
  c.set_crc(s.int64(8));
  return c;
}

}  // namespace

std::optional<records::ZPHCertificatesRecord> ServerStore::certificate(int32_t cert_id) {
  Statement s(db_,
              (std::string("SELECT ") + kCertificateColumns + " FROM certificates WHERE cert_id=?")
                  .c_str());
  s.bind(cert_id);
  return read_certificate(s);
}

// Follows the cert_id in the user's smart card token, not the registrations. There is at most one
// result: a user has one such token and cert_id is the certificates' primary key.
std::optional<records::ZPHCertificatesRecord> ServerStore::user_certificate(
    const std::string& directory_id) {
  Statement s(db_, (std::string("SELECT ") + kCertificateColumns +
                    " FROM certificates INNER JOIN smartcard_tokens ON "
                    "certificates.cert_id = smartcard_tokens.cert_id "
                    "WHERE smartcard_tokens.directory_id=?")
                       .c_str());
  s.bind(directory_id);
  return read_certificate(s);
}

// The schema does not make issuer and serial number unique; among duplicates the lowest cert_id is
// returned.
std::optional<int32_t> ServerStore::find_certificate(const std::string& issuer,
                                                     const std::string& serial_number) {
  Statement s(db_,
              "SELECT cert_id FROM certificates WHERE issuer=? AND serial_number=? "
              "ORDER BY cert_id");
  s.bind(issuer).bind(serial_number);
  if (!s.step()) return std::nullopt;
  return s.int32(0);
}

void ServerStore::put_os_token(const records::ZPHOSTokenRecord& t, const SecretBytes& os_key) {
  // Sealed before the transaction starts, so a failure here leaves the old token untouched and the
  // write lock is not held meanwhile.
  const std::string sealed = seal_->seal(os_key, os_key_binding(t.directoryid()));
  in_transaction([&] {
    delete_where("DELETE FROM os_tokens WHERE directory_id=?", t.directoryid());
    Statement s(db_,
                "INSERT INTO os_tokens (auto_id, directory_id, wrapped_keys, tstamp, "
                "version, crc, sealed_os_key) VALUES (?,?,?,?,?,?,?)");
    s.bind(t.autoid())
        .bind(t.directoryid())
        .bind_optional(t.has_wrappedkeys(), t.wrappedkeys())
        .bind(t.tstamp())
        .bind(t.version())
        .bind(t.crc())
        .bind(sealed);
    s.run();
  });
}

// Returns the record without its sealed key, which has to be fetched separately through os_key.
std::optional<records::ZPHOSTokenRecord> ServerStore::os_token(const std::string& directory_id) {
  Statement s(db_,
              "SELECT auto_id, directory_id, wrapped_keys, tstamp, version, crc "
              "FROM os_tokens WHERE directory_id=?");
  s.bind(directory_id);
  if (!s.step()) return std::nullopt;
  records::ZPHOSTokenRecord t;
  t.set_autoid(s.int32(0));
  t.set_directoryid(s.bytes(1));
  if (!s.is_null(2)) t.set_wrappedkeys(s.bytes(2));
  t.set_tstamp(s.int64(3));
  t.set_version(s.bytes(4));
  t.set_crc(s.int64(5));
  return t;
}

// The binding is rebuilt from the id passed in, which is also the id the row was found by; it must
// equal the one put_os_token sealed with.
std::optional<SecretBytes> ServerStore::os_key(const std::string& directory_id) {
  Statement s(db_, "SELECT sealed_os_key FROM os_tokens WHERE directory_id=?");
  s.bind(directory_id);
  if (!s.step()) return std::nullopt;
  return seal_->open(s.bytes(0), os_key_binding(directory_id));
}

bool ServerStore::delete_password(const std::string& directory_id) {
  return delete_where("DELETE FROM password_tokens WHERE directory_id=?", directory_id);
}

// Leaves the certificate and its registration in place.
bool ServerStore::delete_smartcard(const std::string& directory_id) {
  return delete_where("DELETE FROM smartcard_tokens WHERE directory_id=?", directory_id);
}

// The sealed OS key sits in the same row and goes with it.
bool ServerStore::delete_os_token(const std::string& directory_id) {
  return delete_where("DELETE FROM os_tokens WHERE directory_id=?", directory_id);
}

// Keeps one key per user and token type, overwriting the earlier one. REPLACE deletes the old row
// first, which is harmless here because no table refers to intermediate_keys.
void ServerStore::put_intermediate_key(const std::string& directory_id, int32_t token_type,
                                       const SecretBytes& key) {
  const std::string sealed = seal_->seal(key, intermediate_key_binding(directory_id, token_type));
  Statement s(db_,
              "INSERT OR REPLACE INTO intermediate_keys (directory_id, token_type, sealed_key) "
              "VALUES (?,?,?)");
  s.bind(directory_id).bind(token_type).bind(sealed);
  s.run();
}

std::optional<SecretBytes> ServerStore::intermediate_key(const std::string& directory_id,
                                                         int32_t token_type) {
  Statement s(db_,
              "SELECT sealed_key FROM intermediate_keys WHERE directory_id=? AND token_type=?");
  s.bind(directory_id).bind(token_type);
  if (!s.step()) return std::nullopt;
  return seal_->open(s.bytes(0), intermediate_key_binding(directory_id, token_type));
}

bool ServerStore::delete_intermediate_key(const std::string& directory_id, int32_t token_type) {
  Statement s(db_, "DELETE FROM intermediate_keys WHERE directory_id=? AND token_type=?");
  s.bind(directory_id).bind(token_type);
  s.run();
  return sqlite3_changes(db_) > 0;
}

// cert_id is the primary key, so a certificate has one owner: registering it for a second user
// moves it to that user. Both the certificate and the user must already be stored, or the foreign
// keys reject the row.
void ServerStore::register_certificate(const std::string& directory_id, int32_t cert_id) {
  Statement s(
      db_, "INSERT OR REPLACE INTO registered_certificates (cert_id, directory_id) VALUES (?,?)");
  s.bind(cert_id).bind(directory_id);
  s.run();
}

std::optional<std::string> ServerStore::certificate_owner(int32_t cert_id) {
  Statement s(db_, "SELECT directory_id FROM registered_certificates WHERE cert_id=?");
  s.bind(cert_id);
  return first_directory_id(s);
}

// Lists what register_certificate recorded for the user, whether or not a smart card token uses
// it.
std::vector<records::ZPHCertificatesRecord> ServerStore::registered_certificates(
    const std::string& directory_id) {
  Statement s(db_, (std::string("SELECT ") + kCertificateColumns +
                    " FROM certificates INNER JOIN registered_certificates ON "
                    "certificates.cert_id = registered_certificates.cert_id "
                    "WHERE registered_certificates.directory_id=? ORDER BY certificates.cert_id")
                       .c_str());
  s.bind(directory_id);
  std::vector<records::ZPHCertificatesRecord> out;
  while (auto c = read_certificate(s)) out.push_back(std::move(*c));
  return out;
}

// Holds one answer per user, the latest. The mode is stored as its number, so renumbering the enum
// would change the meaning of stored answers.
void ServerStore::put_registration_answer(const std::string& directory_id,
                                          const RegistrationAnswer& answer) {
  Statement s(db_,
              "INSERT OR REPLACE INTO registration_answers (directory_id, mode, code) "
              "VALUES (?,?,?)");
  s.bind(directory_id).bind(static_cast<int32_t>(answer.mode)).bind(answer.code);
  s.run();
}

// A user without a row gets a default-constructed answer, so callers cannot tell that case from a
// stored answer with the same values.
ServerStore::RegistrationAnswer ServerStore::registration_answer(const std::string& directory_id) {
  Statement s(db_, "SELECT mode, code FROM registration_answers WHERE directory_id=?");
  s.bind(directory_id);
  RegistrationAnswer answer;
  if (!s.step()) return answer;
  const int32_t mode = s.int32(0);
  // Only these two stored numbers are cast to the enum. Any other value leaves the default mode,
  // though the code below is still taken from the row.
  if (mode == static_cast<int32_t>(RegistrationAnswer::Mode::Refuse) ||
      mode == static_cast<int32_t>(RegistrationAnswer::Mode::NoAnswer))
    answer.mode = static_cast<RegistrationAnswer::Mode>(mode);
  answer.code = s.int32(1);
  return answer;
}

// The auto_id alone decides what is overwritten: reusing one replaces that row even if it belongs
// to another user, and the same key under a new auto_id adds a second row.
void ServerStore::put_key_assignment(const records::ZPHKeyAssignmentsRecord& a) {
  Statement s(
      db_,
      "INSERT OR REPLACE INTO key_assignments (auto_id, directory_id, key_guid, token_type, "
      "token_make) VALUES (?,?,?,?,?)");
  s.bind(a.autoid())
      .bind(a.directoryid())
      .bind(a.keyguid())
      .bind(a.tokentype())
      .bind(a.tokenmake());
  s.run();
}

bool ServerStore::delete_key_assignment(int32_t auto_id) {
  Statement s(db_, "DELETE FROM key_assignments WHERE auto_id=?");
  s.bind(auto_id);
  s.run();
  return sqlite3_changes(db_) > 0;
}

std::vector<records::ZPHKeyAssignmentsRecord> ServerStore::key_assignments(
    const std::string& directory_id) {
  Statement s(db_,
              "SELECT auto_id, directory_id, key_guid, token_type, token_make "
              "FROM key_assignments WHERE directory_id=? ORDER BY auto_id");
  s.bind(directory_id);
  std::vector<records::ZPHKeyAssignmentsRecord> out;
  while (s.step()) {
    records::ZPHKeyAssignmentsRecord a;
    a.set_autoid(s.int32(0));
    a.set_directoryid(s.bytes(1));
    a.set_keyguid(s.bytes(2));
    a.set_tokentype(s.int32(3));
    a.set_tokenmake(s.int32(4));
    out.push_back(std::move(a));
  }
  return out;
}

// Returns one more than the larger of the table's highest id and the last id handed out. If the
// table tops out at 7 but the counter says 9, because rows 8 and 9 were deleted, the result is 10.
// The counter is saved even if the caller stores no row, so gaps are normal. Inside a caller's
// transaction a rollback also undoes the counter, and the same id can come up again.
int32_t ServerStore::next_id(const std::string& kind) {
  // Table names come only from this fixed list, never from the caller's text.
  static const std::pair<const char*, const char*> kTables[] = {
      {"password", "SELECT MAX(auto_id) FROM password_tokens"},
      {"smartcard", "SELECT MAX(auto_id) FROM smartcard_tokens"},
      {"os_token", "SELECT MAX(auto_id) FROM os_tokens"},
      {"certificate", "SELECT MAX(cert_id) FROM certificates"},
      {"key_assignment", "SELECT MAX(auto_id) FROM key_assignments"},
  };
  const char* max_sql = nullptr;
  for (const auto& [name, sql] : kTables)
    if (kind == name) max_sql = sql;
  if (!max_sql) throw StoreError("unknown id kind: " + kind);
  int32_t next = 0;
  // The write lock is taken before the reads, so two processes cannot see the same highest value
  // and return the same id.
  in_transaction([&] {
    int64_t highest = 0;
    {
      Statement s(db_, max_sql);
      // MAX over an empty table still yields one row, holding NULL. The starting 0 is then kept
      // and the first id is 1.
      if (s.step() && !s.is_null(0)) highest = s.int64(0);
    }
    {
      Statement s(db_, "SELECT last FROM id_counters WHERE kind=?");
      s.bind(kind);
      if (s.step()) highest = std::max(highest, s.int64(0));
    }
    // The check comes before the narrowing cast. 2147483646 still gives 2147483647, the last
    // usable id; after that the call throws.
    if (highest >= INT32_MAX) throw StoreError("ids of kind " + kind + " are exhausted");
    next = static_cast<int32_t>(highest + 1);
    Statement s(db_, "INSERT OR REPLACE INTO id_counters (kind, last) VALUES (?, ?)");
    s.bind(kind).bind(next);
    s.run();
  });
  return next;
}

// Each call draws a new salt, so equal passwords of two users give different hashes. The password
// itself is not stored.
void ServerStore::put_directory_password(const std::string& directory_id,
                                         const SecretBytes& password) {
  std::string salt(kPasswordSaltLength, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1)
    throw StoreError("no random salt for the directory password");
  Statement s(db_,
              "INSERT OR REPLACE INTO directory_passwords (directory_id, salt, hash) "
              "VALUES (?,?,?)");
  s.bind(directory_id).bind(salt).bind(password_hash(password, salt));
  s.run();
}

// Returns false both for a wrong password and for a user with none stored; has_directory_password
// tells the two apart.
bool ServerStore::check_directory_password(const std::string& directory_id,
                                           const SecretBytes& password) {
  Statement s(db_, "SELECT salt, hash FROM directory_passwords WHERE directory_id=?");
  s.bind(directory_id);
  if (!s.step()) return false;
  const std::string expected = s.bytes(1);
  const std::string actual = password_hash(password, s.bytes(0));
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides. Its running time does not depend on where the bytes differ.
  return expected.size() == actual.size() &&
         CRYPTO_memcmp(expected.data(), actual.data(), actual.size()) == 0;
}

bool ServerStore::has_directory_password(const std::string& directory_id) {
  Statement s(db_, "SELECT 1 FROM directory_passwords WHERE directory_id=?");
  s.bind(directory_id);
  return s.step();
}

// The first call makes and stores the key pair; later ones return the stored key.
std::string ServerStore::server_public_key() {
  {
    Statement s(db_, "SELECT public_der FROM server_key WHERE id=1");
    if (s.step()) return s.bytes(0);
  }
  std::string public_der;
  SecretBytes private_der;
  if (!make_rsa_key_pair(public_der, private_der))
    throw StoreError("cannot make the server's key pair");
  // Of two processes making the pair at once, the first one's stays.
  Statement insert(db_,
                   "INSERT OR IGNORE INTO server_key (id, public_der, sealed_private_der) "
                   "VALUES (1,?,?)");
  insert.bind(public_der).bind(seal_->seal(private_der, kServerKeyBinding));
  insert.run();
  // Read back instead of returning public_der: when another process stored its pair first, the
  // insert was ignored and the local pair is not the one in use.
  Statement s(db_, "SELECT public_der FROM server_key WHERE id=1");
  if (!s.step()) throw StoreError("the server's key pair was not stored");
  return s.bytes(0);
}

// Does not create a key: it yields nullopt until server_public_key has stored a pair.
std::optional<SecretBytes> ServerStore::server_private_key() {
  Statement s(db_, "SELECT sealed_private_der FROM server_key WHERE id=1");
  if (!s.step()) return std::nullopt;
  return seal_->open(s.bytes(0), kServerKeyBinding);
}

}  // namespace zph::server
