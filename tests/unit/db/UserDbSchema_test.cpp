// Opening, upgrading and rebuilding the user database file.
#include "db/UserDbSchema.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>

#include "base/Exceptions.h"
#include "db/DbConnection.h"
#include "unit/db/DbTestSupport.h"
#include "unit/db/FailingVfs.h"
#include "unit/platform_system/process_limits.h"

using vyr::zph::db::DbConnection;
using vyr::zph::db::ExecDatabaseFailed;
using vyr::zph::db::OpenDatabaseFailed;
using vyr::zph::db::userDbCreateScript;
using vyr::zph::db::userDbUpgradeScripts;

namespace {

// Gives the tests two ways to the same file: DbConnection through the Windows path, and plain
// SQLite through the Linux path. The second sets up or inspects a file without the code under test
// taking part.
class UserDb : public DbRoot {
 protected:
  // SQLite's own unix layer on the Linux path, to build files as older versions left them.
  sqlite3* raw() {
    // SQLite creates a missing file but not a missing folder.
    std::filesystem::create_directories(linuxFolder());
    sqlite3* handle = nullptr;
    EXPECT_EQ(sqlite3_open_v2(linuxDb().c_str(), &handle,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "unix"),
              SQLITE_OK);
    // The caller has to close the handle; one left open could keep its locks and disturb the open
    // being tested.
    return handle;
  }
  // Opens and closes its own connection on each call, so that no handle or lock is left when the
  // test goes on to open the database.
  void rawExec(const std::string& sql) {
    sqlite3* handle = raw();
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
    // SQLite allocates the message, so it goes back through sqlite3_free; a null pointer is fine
    // there.
    sqlite3_free(error);
    sqlite3_close(handle);
  }
  // "name type notnull default pk" per column, one line each.
  static std::string columns(DbConnection& db, const std::string& table) {
    // A missing table gives no rows and therefore an empty text, which then fails the comparison.
    auto records = db.exec("PRAGMA table_info(" + table + ");");
    std::string out;
    while (auto row = records->next())
      out += records->getColumn("name", row) + " " + records->getColumn("type", row) + " " +
             records->getColumn("notnull", row) + " " + records->getColumn("dflt_value", row) +
             " " + records->getColumn("pk", row) + "\n";
    return out;
  }
  // Any row count other than one comes back as text such as "<0 rows>", so a comparison fails with
  // a readable reason and no null row is read.
  static std::string one(DbConnection& db, const std::string& sql) {
    auto records = db.exec(sql);
    return records->size() == 1 ? records->getColumn(0, records->next())
                                : "<" + std::to_string(records->size()) + " rows>";
  }
  // A forced open is given an empty upgrade list: the file is made anew from the create script, so
  // there is nothing to upgrade.
  void open(DbConnection& db, bool force = false) {
    db.open(dbPath, userDbCreateScript(),
            force ? std::vector<std::string>() : userDbUpgradeScripts(), force);
  }
  // Serves to notice a file that was deleted and made again, which a look at its content might
  // miss. Gives 0 when there is no file.
  ino_t inode() {
    struct stat st {};
    return stat(linuxDb().c_str(), &st) == 0 ? st.st_ino : 0;
  }

  // The version-0 layout: every table of today except the OS-token table.
  std::string version0Script() {
    std::string script = userDbCreateScript();
    // [^;]* runs over line ends but stops at the first semicolon, so this one statement goes and
    // the tables after it stay.
    script = std::regex_replace(script, std::regex("CREATE TABLE ZPHOSToken \\([^;]*;"), "");
    return std::regex_replace(script, std::regex("user_version = 2"), "user_version = 0");
  }
  // Puts one row in each of three tables. The second upgrade empties ZPHUsers, and the rows that
  // refer to 'u1' show whether the other tables were left alone.
  void addRows() {
    rawExec(
        "INSERT INTO ZPHUsers (DirectoryId, UserDN, TStamp) VALUES ('u1', 'cn=u1', 1);"
        "INSERT INTO ZPHPasswordToken (Data, DirectoryId, WrappedKeys, TStamp) VALUES ('d', 'u1', "
        "'w', 1);"
        "INSERT INTO ZPHKeyAssignments (DirectoryId, KeyGUID) VALUES ('u1', 'k');");
  }
};

// Each pair is a table name and the text columns() gives for it. A missing default reads as "",
// hence the two spaces in a row, and a default keeps its SQL spelling, so '0' and 0 are different
// here. The order is that of creation, and other tests pick entries 0 and 5 by index.
const char* const kExpected[][2] = {
    {"ZPHUsers",
     "DirectoryId NVARCHAR( 200 ) 1  1\n"
     "SamAccountName TEXT 0  0\n"
     "UserInternalNetBiosServerID TEXT 0  0\n"
     "UserDN TEXT 1  0\n"
     "Mail TEXT 0  0\n"
     "DisplayName TEXT 0  0\n"
     "TStamp INTEGER( 8 ) 1  0\n"
     "Version NVARCHAR( 160 ) 0 '4.4' 0\n"
     "CRC INTEGER( 8 ) 0  0\n"},
    {"ZPHCertificates",
     "CertId INTEGER 1  1\n"
     "Issuer NVARCHAR( 400 ) 1  0\n"
     "SerialNumber NVARCHAR( 512 ) 1  0\n"
     "LDAPCertData BLOB 0  0\n"
     "Certificate BLOB 0  0\n"
     "CRL INTEGER( 1 ) 0 1 0\n"
     "TStamp INTEGER( 8 ) 1  0\n"
     "Version NVARCHAR( 160 ) 0 '4.4' 0\n"
     "CRC INTEGER( 8 ) 0  0\n"},
    {"ZPHKeyAssignments",
     "AutoID INTEGER 0  1\n"
     "DirectoryId NVARCHAR( 200 ) 0  0\n"
     "KeyGUID NVARCHAR( 144 ) 0  0\n"
     "TokenType INTEGER( 1 ) 0 1 0\n"
     "TokenMake INTEGER( 1 ) 0 1 0\n"},
    {"ZPHSmartcardPKIToken",
     "AutoID INTEGER 1  1\n"
     "AuthData NVARCHAR 1  0\n"
     "RecoveryData NVARCHAR 1  0\n"
     "FailedAttempts INTEGER 0 0 0\n"
     "State INTEGER( 1 ) 0 1 0\n"
     "Timeout INTEGER( 1 ) 1 '0' 0\n"
     "TimeoutPeriod INTEGER 0 '0' 0\n"
     "DirectoryId NVARCHAR( 200 ) 0  0\n"
     "WrappedKeys NVARCHAR 1  0\n"
     "RWrappedKeys NVARCHAR 1  0\n"
     "CertId INTEGER 1  0\n"
     "UserAction INTEGER 0 0 0\n"
     "TStamp INTEGER( 8 ) 1  0\n"
     "Version NVARCHAR( 160 ) 0 '4.4' 0\n"
     "CRC INTEGER( 8 ) 0  0\n"},
    {"ZPHPasswordToken",
     "AutoID INTEGER 1  1\n"
     "Data NVARCHAR 1  0\n"
     "FailedAttempts INTEGER 0 0 0\n"
     "State INTEGER( 1 ) 0 1 0\n"
     "Timeout INTEGER( 1 ) 1 0 0\n"
     "TimeoutPeriod INTEGER 0 0 0\n"
     "DirectoryId NVARCHAR( 200 ) 0  0\n"
     "WrappedKeys NVARCHAR 1  0\n"
     "UserAction INTEGER 0 0 0\n"
     "TStamp INTEGER( 8 ) 1  0\n"
     "Version NVARCHAR( 160 ) 0 '4.4' 0\n"
     "CRC INTEGER( 8 ) 0  0\n"},
    {"ZPHOSToken",
     "AutoID INTEGER 1  1\n"
     "DirectoryId NVARCHAR( 200 ) 0  0\n"
     "Data NVARCHAR 1  0\n"
     "WrappedKeys NVARCHAR 1  0\n"
     "KivComm NVARCHAR 1  0\n"
     "Version NVARCHAR( 160 ) 0 '4.4' 0\n"
     "TStamp INTEGER( 8 ) 1  0\n"
     "CRC INTEGER( 8 ) 0  0\n"},
    {"ZPHLoggedUsers",
     "DirectoryId NVARCHAR( 200 ) 1  1\n"
     "TStamp INTEGER( 8 ) 1  0\n"
     "Count INTEGER 0 1 0\n"},
    {"ZPHSettings",
     "Id NVARCHAR( 200 ) 0  1\n"
     "Length INTEGER( 1 ) 1  0\n"
     "Data BLOB 1  0\n"
     "TStamp INTEGER( 8 ) 1  0\n"
     "Version NVARCHAR( 160 ) 0 '4.4' 0\n"
     "CRC INTEGER( 8 ) 0  0\n"},
};

}  // namespace

TEST_F(UserDb, NoFileGetsTheFolderTheFileAndTheWholeSchema) {
  DbConnection db;
  open(db);
  // The create script sets the current version itself, so a new file needs no upgrade.
  EXPECT_EQ(one(db, "PRAGMA user_version;"), "2");
  std::string tables;
  // The rowid order is the order of creation. Every table counts, so an AUTOINCREMENT column would
  // show up too, through SQLite's own sqlite_sequence.
  auto records = db.exec("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid;");
  while (auto row = records->next()) tables += (*row)[0] + " ";
  EXPECT_EQ(
      tables,
      "ZPHUsers ZPHCertificates ZPHKeyAssignments ZPHSmartcardPKIToken ZPHPasswordToken ZPHOSToken "
      "ZPHLoggedUsers ZPHSettings ");
  for (const auto& table : kExpected) EXPECT_EQ(columns(db, table[0]), table[1]) << table[0];

  // The unique index on issuer and serial number, both descending.
  EXPECT_EQ(
      one(db, "SELECT tbl_name FROM sqlite_master WHERE name = 'idx_ZPHCertificates_CertId';"),
      "ZPHCertificates");
  // index_xinfo also lists the rowid that SQLite appends to the index, with key 0; the loop leaves
  // it out.
  auto index = db.exec("PRAGMA index_xinfo(idx_ZPHCertificates_CertId);");
  std::string keys;
  while (auto row = index->next())
    if (index->getColumn("key", row) == "1")
      keys += index->getColumn("name", row) + ":" + index->getColumn("desc", row) + " ";
  EXPECT_EQ(keys, "Issuer:1 SerialNumber:1 ");
  // "unique" is quoted because it is an SQL keyword, as is "from" further down.
  EXPECT_EQ(one(db,
                "SELECT \"unique\" FROM pragma_index_list('ZPHCertificates') WHERE name = "
                "'idx_ZPHCertificates_CertId';"),
            "1");

  // What table_info leaves out: collations and references.
  std::string users = std::regex_replace(
      one(db, "SELECT sql FROM sqlite_master WHERE name = 'ZPHUsers';"), std::regex("\\s+"), " ");
  // The comma in the search text proves that nothing, such as NOT NULL, follows the collation. The
  // white space was folded above, so the layout of the script does not matter.
  for (const char* column :
       {"SamAccountName", "UserInternalNetBiosServerID", "Mail", "DisplayName"})
    EXPECT_NE(users.find(std::string(column) + " TEXT COLLATE NOCASE,"), std::string::npos)
        << column;
  EXPECT_NE(users.find("UserDN TEXT COLLATE NOCASE NOT NULL"), std::string::npos);
  // One entry per foreign key, sorted by the referring column, so CertId comes before DirectoryId.
  // A table without references gives an empty text.
  struct Reference {
    const char* table;
    const char* expected;
  } references[] = {
      {"ZPHKeyAssignments", "DirectoryId>ZPHUsers.DirectoryId CASCADE "},
      {"ZPHSmartcardPKIToken",
       "CertId>ZPHCertificates.CertId CASCADE DirectoryId>ZPHUsers.DirectoryId CASCADE "},
      {"ZPHPasswordToken", "DirectoryId>ZPHUsers.DirectoryId CASCADE "},
      {"ZPHOSToken", "DirectoryId>ZPHUsers.DirectoryId CASCADE "},
      {"ZPHUsers", ""},
  };
  for (const auto& r : references) {
    auto list = db.exec(std::string("SELECT * FROM pragma_foreign_key_list('") + r.table +
                        "') ORDER BY \"from\";");
    std::string text;
    while (auto row = list->next())
      text += list->getColumn("from", row) + ">" + list->getColumn("table", row) + "." +
              list->getColumn("to", row) + " " + list->getColumn("on_delete", row) + " ";
    EXPECT_EQ(text, r.expected) << r.table;
  }
}

TEST_F(UserDb, ForeignKeysStayOffAndTheIndexIsUnique) {
  DbConnection db;
  open(db);
  // The schema declares cascades, but SQLite acts on them only when this setting is on, and it is
  // set per connection.
  EXPECT_EQ(one(db, "PRAGMA foreign_keys;"), "0");
  db.exec(
      "INSERT INTO ZPHUsers (DirectoryId, UserDN, TStamp) VALUES ('u', 'cn=u', 1);"
      "INSERT INTO ZPHPasswordToken (Data, DirectoryId, WrappedKeys, TStamp) VALUES ('d', 'u', "
      "'w', 1);"
      "INSERT INTO ZPHOSToken (DirectoryId, Data, WrappedKeys, KivComm, TStamp) VALUES ('u', 'd', "
      "'w', 'k', 1);"
      "INSERT INTO ZPHKeyAssignments (DirectoryId, KeyGUID) VALUES ('u', 'g');"
      "DELETE FROM [ZPHUsers] where [DirectoryId]='u';");
  // One orphan in each of the three tables: the deleted user's rows stay, so code that deletes a
  // user has to remove them itself.
  EXPECT_EQ(
      one(db,
          "SELECT (SELECT count(*) FROM ZPHPasswordToken) + (SELECT count(*) FROM ZPHOSToken) + "
          "(SELECT count(*) FROM ZPHKeyAssignments);"),
      "3");
  db.exec(
      "INSERT INTO ZPHCertificates (CertId, Issuer, SerialNumber, TStamp) VALUES (1, 'i', 's', "
      "1);");
  // The CertId is new, so the primary key cannot be the cause; the repeated pair of issuer and
  // serial number is.
  EXPECT_THROW(db.exec("INSERT INTO ZPHCertificates (CertId, Issuer, SerialNumber, TStamp) VALUES "
                       "(2, 'i', 's', 1);"),
               ExecDatabaseFailed);
}

TEST_F(UserDb, Version0RunsBothUpgrades) {
  // The file is built with plain SQLite and closed again before the tested open sees it.
  rawExec(version0Script());
  addRows();
  DbConnection db;
  open(db);
  EXPECT_EQ(one(db, "PRAGMA user_version;"), "2");
  // Entry 5 is ZPHOSToken: the table the first upgrade adds has to match the one the create script
  // makes.
  EXPECT_EQ(columns(db, "ZPHOSToken"), kExpected[5][1]);
  // The second upgrade replaces the users table and so empties it, while rows in other tables that
  // refer to the user remain.
  EXPECT_EQ(one(db, "SELECT count(*) FROM ZPHUsers;"), "0");
  EXPECT_EQ(one(db, "SELECT count(*) FROM ZPHPasswordToken;"), "1");
  EXPECT_EQ(one(db, "SELECT count(*) FROM ZPHKeyAssignments;"), "1");
}

TEST_F(UserDb, Version1RunsOnlyTheSecondUpgrade) {
  // Today's script with a lower number: ZPHOSToken is there already, so a row in it can show that
  // the first upgrade was skipped.
  rawExec(
      std::regex_replace(userDbCreateScript(), std::regex("user_version = 2"), "user_version = 1"));
  addRows();
  rawExec(
      "INSERT INTO ZPHOSToken (DirectoryId, Data, WrappedKeys, KivComm, TStamp) VALUES ('u1', 'd', "
      "'w', 'k', 1);");
  DbConnection db;
  open(db);
  EXPECT_EQ(one(db, "PRAGMA user_version;"), "2");
  EXPECT_EQ(one(db, "SELECT count(*) FROM ZPHUsers;"), "0");
  // The row survived, so the table was not made again.
  EXPECT_EQ(one(db, "SELECT count(*) FROM ZPHOSToken;"), "1");
  EXPECT_EQ(one(db, "SELECT count(*) FROM ZPHPasswordToken;"), "1");
}

TEST_F(UserDb, CurrentNewerAndNegativeVersionsRunNothing) {
  // The current version, a higher one and a negative one: none of them may lead to an upgrade or a
  // rebuild.
  for (const char* version : {"2", "7", "-1"}) {
    SCOPED_TRACE(version);
    // The create script needs a file without these tables. On the first round there is nothing to
    // remove, which is not an error.
    std::filesystem::remove(linuxDb());
    rawExec(std::regex_replace(userDbCreateScript(), std::regex("user_version = 2"),
                               std::string("user_version = ") + version));
    addRows();
    ino_t before = inode();
    DbConnection db;
    open(db);
    EXPECT_EQ(one(db, "PRAGMA user_version;"), version);
    // The second upgrade would have emptied this table.
    EXPECT_EQ(one(db, "SELECT count(*) FROM ZPHUsers;"), "1");
    EXPECT_EQ(inode(), before);
  }
}

TEST_F(UserDb, AFileThatIsNotADatabaseIsRebuilt) {
  std::filesystem::create_directories(linuxFolder());
  // One page of text without the SQLite header. The temporary stream closes at the end of the
  // statement, so the data is on file before the open.
  std::ofstream(linuxDb()) << std::string(4096, 'G');
  DbConnection db;
  open(db);
  EXPECT_EQ(one(db, "PRAGMA user_version;"), "2");
  EXPECT_EQ(columns(db, "ZPHUsers"), kExpected[0][1]);
}

// An empty file reads as version 0; the upgrades alone would leave two of eight tables.
TEST_F(UserDb, AFileWithoutTablesGetsTheCreateScript) {
  // Two kinds of empty: no bytes at all, and a valid database file whose one table was dropped
  // again.
  for (bool zeroBytes : {true, false}) {
    SCOPED_TRACE(zeroBytes);
    std::filesystem::remove(linuxDb());
    if (zeroBytes) {
      std::filesystem::create_directories(linuxFolder());
      std::ofstream{linuxDb()};
    } else {
      rawExec("CREATE TABLE t (a); DROP TABLE t;");
    }
    DbConnection db;
    open(db);
    EXPECT_EQ(one(db, "PRAGMA user_version;"), "2");
    EXPECT_EQ(one(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table';"), "8");
  }
}

TEST_F(UserDb, TheFileIsSharedWithTheGroupInAStickyFolder) {
  DbConnection db;
  open(db);
  struct stat file {
  }, folder{};
  ASSERT_EQ(stat(linuxDb().c_str(), &file), 0);
  ASSERT_EQ(stat(linuxFolder().c_str(), &folder), 0);
  // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type.
  EXPECT_EQ(file.st_mode & 07777, 0660u);
  // 01000 is the sticky bit, which keeps users from deleting each other's files, 02000 is setgid,
  // which passes the folder's group on to new files such as the journal, and 0770 shuts out
  // everyone else.
  EXPECT_EQ(folder.st_mode & 07777, 03770u);
  // The journal is written beside the file while a transaction is open.
  db.exec("BEGIN; INSERT INTO ZPHLoggedUsers (DirectoryId, TStamp) VALUES ('x', 1);");
  EXPECT_TRUE(std::filesystem::exists(linuxDb() + "-journal"));
  // Ends the transaction that was opened for the journal check.
  db.exec("COMMIT;");
}

TEST_F(UserDb, ForcedDeleteOnAFreshMachineCreatesTheDatabase) {
  DbConnection db;
  // There is no file to delete yet; that must not count as a failed delete.
  open(db, true);
  EXPECT_EQ(one(db, "PRAGMA user_version;"), "2");
}

TEST_F(UserDb, EmptyPathAndUnmakeableFolderAreRefused) {
  DbConnection db;
  try {
    // An empty path is refused with the same code, 9901, as other failures to open.
    db.open("", userDbCreateScript(), userDbUpgradeScripts(), false);
    FAIL();
  } catch (const OpenDatabaseFailed& e) {
    EXPECT_EQ(e.getErrorCode(), 9901u);
  }
  std::filesystem::create_directories(root_ + "/C/ProgramData");
  // A plain file takes the place of a parent folder. Unlike a permission, this stops root as well.
  std::ofstream(root_ + "/C/ProgramData/Varnok") << "a file where the folder should be";
  try {
    open(db);
    FAIL();
  } catch (const OpenDatabaseFailed& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to create path for " + dbPath);
  }
}

// Windows refuses to delete an open file; so does the forced rebuild here, until the other
// process has closed it.
TEST_F(UserDb, ForcedRebuildWaitsForTheOtherProcessToClose) {
  {
    DbConnection db;
    open(db);
    db.exec("INSERT INTO ZPHUsers (DirectoryId, UserDN, TStamp) VALUES ('u', 'cn=u', 1);");
  }
  DbConnection other;
  // The fork copies the unopened object and the child opens its own copy, so other stays closed in
  // this process and the file is held by the child alone.
  ChildProcess child([&] { open(other); });
  ASSERT_TRUE(child.ready);
  DbConnection db;
  try {
    open(db, true);
    FAIL() << "forced delete of an open file";
  } catch (const OpenDatabaseFailed& e) {
    EXPECT_NE(std::string(e.what()).find("another process"), std::string::npos) << e.what();
  }
  {
    DbConnection reader;
    open(reader);
    // The refused rebuild kept the row, and an ordinary open still works beside the child's.
    EXPECT_EQ(one(reader, "SELECT count(*) FROM ZPHUsers;"), "1");
    // Waits for the child to end, which releases its hold; from here on reader is the one
    // connection left.
    EXPECT_TRUE(child.finish());
    // Still refused while this process holds it.
    EXPECT_THROW(open(db, true), OpenDatabaseFailed);
  }
  // The reader was closed at the end of the block, so the delete goes through now.
  open(db, true);
  EXPECT_EQ(one(db, "PRAGMA user_version;"), "2");
  // The user added at the start is gone, so this is a new file and not the old one reopened.
  EXPECT_EQ(one(db, "SELECT count(*) FROM ZPHUsers;"), "0");
}

// A lock held for a moment by another instance is no reason to drop its data.
TEST_F(UserDb, ALockedFileIsNotRebuilt) {
  {
    DbConnection db;
    open(db);
    db.exec("INSERT INTO ZPHUsers (DirectoryId, UserDN, TStamp) VALUES ('u', 'cn=u', 1);");
  }
  ino_t before = inode();
  DbConnection other;
  ChildProcess child([&] {
    open(other);
    // An exclusive lock shuts out readers too, so even the version query of the other process
    // fails.
    other.exec("BEGIN EXCLUSIVE;");
  });
  ASSERT_TRUE(child.ready);
  DbConnection db;
  try {
    open(db);
    FAIL() << "opened a file locked by another process";
  } catch (const ExecDatabaseFailed& e) {
    // Raised by the version query itself: no rebuild was tried.
    EXPECT_EQ(
        std::string(e.what()),
        "Failed to execute error is :database is locked and error message is : database is locked, "
        "SQL={PRAGMA user_version;}");
  }
  // The child exits without a commit, which drops the lock and changes nothing in the file.
  EXPECT_TRUE(child.finish());
  EXPECT_EQ(inode(), before);
  open(db);
  EXPECT_EQ(one(db, "SELECT count(*) FROM ZPHUsers;"), "1");
}

// The builder of an empty file holds it alone until its first transaction has built it.
TEST_F(UserDb, NoPeerOpensTheFileWhileItIsBuilt) {
  std::filesystem::create_directories(linuxFolder());
  // Zero bytes, the state of a file between its creation and the builder's first transaction.
  std::ofstream{linuxDb()};
  ino_t before = inode();
  sqlite3* builder = nullptr;
  // The child opens the file through the default file layer and runs no statement, so it stays in
  // the building state until released. A failed open throws, and ChildProcess then reports not
  // ready.
  ChildProcess child([&] {
    if (sqlite3_open_v2(dbPath.c_str(), &builder, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      throw 1;
  });
  ASSERT_TRUE(child.ready);
  DbConnection db;
  try {
    // Refused by the open itself, unlike the locked file above, where the version query was the
    // first to fail.
    open(db);
    FAIL() << "opened a file another process is building";
  } catch (const OpenDatabaseFailed& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to open database error is: database is locked");
  }
  EXPECT_EQ(inode(), before);
  // The refused process wrote nothing and did not take the empty file for one to be rebuilt.
  EXPECT_EQ(std::filesystem::file_size(linuxDb()), 0u);
  EXPECT_TRUE(child.finish());
  // The first builder ended without building, so its hold is gone and this connection does the
  // work.
  open(db);
  EXPECT_EQ(one(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table';"), "8");
  // Once built, the file is shared as usual.
  DbConnection second;
  // Opened while db is still open.
  open(second);
  EXPECT_EQ(one(second, "PRAGMA user_version;"), "2");
}

namespace {

// What a file is like before the open.
enum class Before { NoFolder, NoFile, NotADatabase, Damaged, Unupgradable, Current, Older };

// One row of the table at the end of the file. It is filled by position, so the fields have to
// keep their order. A null limit, a mode of 0 and a failing call of -1 each mean that nothing is
// changed.
struct OpenFailureCase {
  const char* name;
  Before before;
  // What the open meets, in its own process: a limit on that process, file or folder
  // permissions that only bind without the root override, or a failing file layer.
  bool (*limit)();
  mode_t fileMode;
  mode_t folderMode;
  int failingCall;  // a dbtest::FailingVfs::Call, or -1
  int failingResult;
  // "ok", or the start of the code and message open raised.
  const char* outcome;
  // The file afterwards, as SQLite's own layer reads it.
  const char* after;
};

// GoogleTest finds this by argument type and prints the case's name; otherwise it would dump the
// struct's bytes, pointers included.
void PrintTo(const OpenFailureCase& c, std::ostream* out) { *out << c.name; }

// The values of FailingVfs::Call start at 0, so -1 cannot be mistaken for one of them.
constexpr int kNoFailingCall = -1;
// What describe() gives for a fresh file. The test also uses it to tell the cases in which the
// file may be replaced.
constexpr const char* kRebuilt = "version 2, 0 users";

class UserDbOpenFailure : public UserDb, public ::testing::WithParamInterface<OpenFailureCase> {
 protected:
  // Builds the starting file with plain SQLite, before any limit or file mode applies. Some states
  // start from another one, so a change to Current reaches Damaged and Older too.
  void prepare(Before before) {
    switch (before) {
      case Before::NoFolder:
        return;
      case Before::NoFile:
        std::filesystem::create_directories(linuxFolder());
        return;
      case Before::NotADatabase:
        std::filesystem::create_directories(linuxFolder());
        std::ofstream(linuxDb()) << std::string(4096, 'G');
        return;
      case Before::Damaged: {
        prepare(Before::Current);
        // The page type of the schema table's root page.
        std::fstream file(linuxDb(), std::ios::in | std::ios::out | std::ios::binary);
        // The file header takes the first 100 bytes and stays intact, so the file still passes for
        // a database until its first page is parsed. The byte written is not a valid page type.
        file.seekp(100);
        file.put('\x7F');
        return;
      }
      case Before::Unupgradable:
        // The second upgrade drops the users table, which here is a view.
        rawExec(std::regex_replace(userDbCreateScript(), std::regex("user_version = 2"),
                                   "user_version = 1"));
        // SQLite refuses DROP TABLE on a view, so the upgrade fails because of the content and not
        // because of the disk or a lock.
        rawExec("DROP TABLE ZPHUsers; CREATE VIEW ZPHUsers AS SELECT 'u' AS DirectoryId;");
        return;
      case Before::Current:
        rawExec(userDbCreateScript());
        rawExec("INSERT INTO ZPHUsers (DirectoryId, UserDN, TStamp) VALUES ('u', 'cn=u', 1);");
        return;
      case Before::Older:
        prepare(Before::Current);
        // Lowers the number alone. The file has a user row and an upgrade due, so the row's
        // survival shows that a failed upgrade was undone.
        rawExec("PRAGMA user_version = 1;");
        return;
    }
  }
  std::string describe() {
    // Has to come before raw(), which would create the missing file.
    if (!std::filesystem::exists(linuxDb())) return "absent";
    sqlite3* handle = raw();
    // Keeps "<fails>" when the statement cannot be prepared or gives no row, so a broken file
    // shows up in the text. The value is copied before finalize, which ends the life of SQLite's
    // own text.
    auto single = [&](const char* sql) {
      sqlite3_stmt* statement = nullptr;
      std::string value = "<fails>";
      if (sqlite3_prepare_v2(handle, sql, -1, &statement, nullptr) == SQLITE_OK &&
          sqlite3_step(statement) == SQLITE_ROW)
        value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      sqlite3_finalize(statement);
      return value;
    };
    std::string text = "version " + single("PRAGMA user_version;") + ", " +
                       single("SELECT count(*) FROM ZPHUsers;") + " users";
    sqlite3_close(handle);
    return text;
  }
  // open in a forked child under the case's conditions: "ok", or the code and message of
  // what it raised.
  std::string openInChild(const OpenFailureCase& c) {
    int channel[2];
    if (pipe(channel) != 0) return "no pipe";
    // The limits and dropped rights bind a whole process, so they are applied in a child and end
    // with it. The parent can still read the file afterwards.
    const pid_t child = fork();
    if (child == 0) {
      close(channel[0]);
      std::string outcome;
      try {
        // Declared outside the inner blocks so that the connection closes before the layer goes
        // away and the count of failures can still be read.
        std::unique_ptr<dbtest::FailingVfs> vfs;
        if (c.failingCall != kNoFailingCall)
          vfs = std::make_unique<dbtest::FailingVfs>(
              static_cast<dbtest::FailingVfs::Call>(c.failingCall), c.failingResult);
        // The undefined-behaviour sanitizer checks an object's type by reading its memory
        // through a pipe; with no descriptor free it would call every object invalid. One
        // open that fails on the same path, made while descriptors are free, fills its cache
        // of checked types.
        if (c.limit != nullptr) {
          // Refuses the open before it reaches the file, so this extra round leaves the starting
          // state as it was. The layer is gone again before the limit applies.
          dbtest::FailingVfs refusing(dbtest::FailingVfs::kOpenMainDb, SQLITE_PERM);
          try {
            DbConnection db;
            open(db);
          } catch (const vyr::zph::base::ExceptionStack& e) {
            (void)e.getErrorCode();
            (void)e.what();
          }
        }
        // Comes after the extra open, which still needs free descriptors.
        if (c.limit != nullptr && !c.limit()) {
          outcome = "the limit did not take";
        } else {
          try {
            DbConnection db;
            open(db);
            outcome = "ok";
          } catch (const vyr::zph::base::ExceptionStack& e) {
            outcome = std::to_string(e.getErrorCode()) + " " + e.what();
          }
        }
        // Tells an open that went through because the chosen call did not occur from one that got
        // over a failure.
        if (vfs != nullptr && vfs->failures() == 0) outcome += " (no call failed)";
      } catch (const std::exception& e) {
        // Keeps faults of the set-up, such as a layer that could not be registered, apart from
        // errors raised by the open.
        outcome = std::string("test fault: ") + e.what();
      }
      (void)!write(channel[1], outcome.data(), outcome.size());
      // Skips the destructors and exit handlers copied from the parent, whose fixture is still in
      // use.
      _exit(0);
    }
    // The read below ends when no write end is left open; with the parent's own still there it
    // would wait forever.
    close(channel[1]);
    std::string outcome;
    char buffer[512];
    for (ssize_t n; (n = read(channel[0], buffer, sizeof(buffer))) > 0;) outcome.append(buffer, n);
    close(channel[0]);
    int status = 0;
    // Collects the ended child. The status is not needed: a child that crashed has sent no
    // outcome, and an empty text does not match any case.
    waitpid(child, &status, 0);
    return outcome;
  }
};

}  // namespace

// A file that cannot be used is rebuilt; every other failure is raised as it came and leaves
// the file, its rows and its version as they were.
TEST_P(UserDbOpenFailure, RebuildsOnlyAnUnusableFile) {
  const OpenFailureCase& c = GetParam();
  // Runs before the modes are changed, since it has to write to the file and the folder.
  prepare(c.before);
  if (c.fileMode != 0) {
    ASSERT_EQ(chmod(linuxDb().c_str(), c.fileMode), 0);
  }
  if (c.folderMode != 0) {
    ASSERT_EQ(chmod(linuxFolder().c_str(), c.folderMode), 0);
  }
  const ino_t before = inode();
  const std::string outcome = openInChild(c);
  // Searching backwards from position 0 is a test for the beginning: the raised message may go on,
  // for instance with the SQL text.
  EXPECT_EQ(outcome.rfind(c.outcome, 0), 0u) << outcome;
  EXPECT_EQ(describe(), c.after);
  if (std::string(c.after) != kRebuilt) {
    // With equal content the file could still be a copy; the same inode shows it was left in
    // place.
    EXPECT_EQ(inode(), before);
  }
}

// The first group ends in a rebuilt file: it was absent, unreadable as a database or impossible to
// upgrade. The others keep their one user and their version. Failures to write start from Older,
// because its pending upgrade is what has to write; failures to read or open already show on a
// current file. Code 9901 comes from opening and 9902 from running a statement. The function at
// the end turns each name into part of the test's name, so names have to be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Failures, UserDbOpenFailure,
    ::testing::Values(
        OpenFailureCase{"NoFolder", Before::NoFolder, nullptr, 0, 0, kNoFailingCall, 0, "ok",
                        kRebuilt},
        OpenFailureCase{"NoFile", Before::NoFile, nullptr, 0, 0, kNoFailingCall, 0, "ok", kRebuilt},
        OpenFailureCase{"NotADatabase", Before::NotADatabase, nullptr, 0, 0, kNoFailingCall, 0,
                        "ok", kRebuilt},
        OpenFailureCase{"Damaged", Before::Damaged, nullptr, 0, 0, kNoFailingCall, 0, "ok",
                        kRebuilt},
        OpenFailureCase{"UpgradeFails", Before::Unupgradable, nullptr, 0, 0, kNoFailingCall, 0,
                        "ok", kRebuilt},
        OpenFailureCase{"NoFreeDescriptor", Before::Current, process_limits::use_up_descriptors, 0,
                        0, kNoFailingCall, 0,
                        "9901 Failed to open database error is: unable to open database file",
                        "version 2, 1 users"},
        OpenFailureCase{"ReadOnlyFile", Before::Older, process_limits::drop_file_access_override,
                        0444, 0, kNoFailingCall, 0,
                        "9902 Failed to execute error is :attempt to write a readonly database",
                        "version 1, 1 users"},
        OpenFailureCase{"ReadOnlyFolder", Before::Older, process_limits::drop_file_access_override,
                        0, 0555, kNoFailingCall, 0,
                        "9902 Failed to execute error is :attempt to write a readonly database",
                        "version 1, 1 users"},
        OpenFailureCase{"ReadsFail", Before::Current, nullptr, 0, 0, dbtest::FailingVfs::kRead,
                        SQLITE_IOERR_READ, "9901 Failed to open database error is: disk I/O error",
                        "version 2, 1 users"},
        OpenFailureCase{"DiskFull", Before::Older, nullptr, 0, 0, dbtest::FailingVfs::kWrite,
                        SQLITE_FULL, "9902 Failed to execute error is :database or disk is full",
                        "version 1, 1 users"},
        OpenFailureCase{"OutOfMemory", Before::Current, nullptr, 0, 0, dbtest::FailingVfs::kRead,
                        SQLITE_IOERR_NOMEM, "9901 Failed to open database error is: out of memory",
                        "version 2, 1 users"},
        OpenFailureCase{"OpenRefused", Before::Current, nullptr, 0, 0,
                        dbtest::FailingVfs::kOpenMainDb, SQLITE_PERM,
                        "9901 Failed to open database error is: access permission denied",
                        "version 2, 1 users"}),
    [](const auto& info) { return std::string(info.param.name); });
