// Opening, upgrading and rebuilding the user database file.
#include "db/UserDbSchema.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "base/Exceptions.h"
#include "db/DbConnection.h"
#include "unit/db/DbTestSupport.h"

using vyr::zph::db::DbConnection;
using vyr::zph::db::ExecDatabaseFailed;
using vyr::zph::db::OpenDatabaseFailed;
using vyr::zph::db::userDbCreateScript;
using vyr::zph::db::userDbUpgradeScripts;

namespace {

class UserDb : public DbRoot {
 protected:
  // SQLite's own unix layer on the Linux path, to build files as older versions left them.
  sqlite3* raw() {
    std::filesystem::create_directories(linuxFolder());
    sqlite3* handle = nullptr;
    EXPECT_EQ(sqlite3_open_v2(linuxDb().c_str(), &handle,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "unix"),
              SQLITE_OK);
    return handle;
  }
  void rawExec(const std::string& sql) {
    sqlite3* handle = raw();
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(handle);
  }
  // "name type notnull default pk" per column, one line each.
  static std::string columns(DbConnection& db, const std::string& table) {
    auto records = db.exec("PRAGMA table_info(" + table + ");");
    std::string out;
    while (auto row = records->next())
      out += records->getColumn("name", row) + " " + records->getColumn("type", row) + " " +
             records->getColumn("notnull", row) + " " + records->getColumn("dflt_value", row) +
             " " + records->getColumn("pk", row) + "\n";
    return out;
  }
  static std::string one(DbConnection& db, const std::string& sql) {
    auto records = db.exec(sql);
    return records->size() == 1 ? records->getColumn(0, records->next())
                                : "<" + std::to_string(records->size()) + " rows>";
  }
  void open(DbConnection& db, bool force = false) {
    db.open(dbPath, userDbCreateScript(),
            force ? std::vector<std::string>() : userDbUpgradeScripts(), force);
  }
  ino_t inode() {
    struct stat st {};
    return stat(linuxDb().c_str(), &st) == 0 ? st.st_ino : 0;
  }

  // The version-0 layout: every table of today except the OS-token table.
  std::string version0Script() {
    std::string script = userDbCreateScript();
    script = std::regex_replace(script, std::regex("CREATE TABLE ZPHOSToken \\([^;]*;"), "");
    return std::regex_replace(script, std::regex("user_version = 2"), "user_version = 0");
  }
  void addRows() {
    rawExec(
        "INSERT INTO ZPHUsers (DirectoryId, UserDN, TStamp) VALUES ('u1', 'cn=u1', 1);"
        "INSERT INTO ZPHPasswordToken (Data, DirectoryId, WrappedKeys, TStamp) VALUES ('d', 'u1', "
        "'w', 1);"
        "INSERT INTO ZPHKeyAssignments (DirectoryId, KeyGUID) VALUES ('u1', 'k');");
  }
};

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
  EXPECT_EQ(one(db, "PRAGMA user_version;"), "2");
  std::string tables;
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
  auto index = db.exec("PRAGMA index_xinfo(idx_ZPHCertificates_CertId);");
  std::string keys;
  while (auto row = index->next())
    if (index->getColumn("key", row) == "1")
      keys += index->getColumn("name", row) + ":" + index->getColumn("desc", row) + " ";
  EXPECT_EQ(keys, "Issuer:1 SerialNumber:1 ");
  EXPECT_EQ(one(db,
                "SELECT \"unique\" FROM pragma_index_list('ZPHCertificates') WHERE name = "
                "'idx_ZPHCertificates_CertId';"),
            "1");

  // What table_info leaves out: collations and references.
  std::string users = std::regex_replace(
      one(db, "SELECT sql FROM sqlite_master WHERE name = 'ZPHUsers';"), std::regex("\\s+"), " ");
  for (const char* column :
       {"SamAccountName", "UserInternalNetBiosServerID", "Mail", "DisplayName"})
    EXPECT_NE(users.find(std::string(column) + " TEXT COLLATE NOCASE,"), std::string::npos)
        << column;
  EXPECT_NE(users.find("UserDN TEXT COLLATE NOCASE NOT NULL"), std::string::npos);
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
  EXPECT_EQ(one(db, "PRAGMA foreign_keys;"), "0");
  db.exec(
      "INSERT INTO ZPHUsers (DirectoryId, UserDN, TStamp) VALUES ('u', 'cn=u', 1);"
      "INSERT INTO ZPHPasswordToken (Data, DirectoryId, WrappedKeys, TStamp) VALUES ('d', 'u', "
      "'w', 1);"
      "INSERT INTO ZPHOSToken (DirectoryId, Data, WrappedKeys, KivComm, TStamp) VALUES ('u', 'd', "
      "'w', 'k', 1);"
      "INSERT INTO ZPHKeyAssignments (DirectoryId, KeyGUID) VALUES ('u', 'g');"
      "DELETE FROM [ZPHUsers] where [DirectoryId]='u';");
  EXPECT_EQ(
      one(db,
          "SELECT (SELECT count(*) FROM ZPHPasswordToken) + (SELECT count(*) FROM ZPHOSToken) + "
          "(SELECT count(*) FROM ZPHKeyAssignments);"),
      "3");
  db.exec(
      "INSERT INTO ZPHCertificates (CertId, Issuer, SerialNumber, TStamp) VALUES (1, 'i', 's', "
      "1);");
  EXPECT_THROW(db.exec("INSERT INTO ZPHCertificates (CertId, Issuer, SerialNumber, TStamp) VALUES "
                       "(2, 'i', 's', 1);"),
               ExecDatabaseFailed);
}

TEST_F(UserDb, Version0RunsBothUpgrades) {
  rawExec(version0Script());
  addRows();
  DbConnection db;
  open(db);
  EXPECT_EQ(one(db, "PRAGMA user_version;"), "2");
  EXPECT_EQ(columns(db, "ZPHOSToken"), kExpected[5][1]);
  EXPECT_EQ(one(db, "SELECT count(*) FROM ZPHUsers;"), "0");
  EXPECT_EQ(one(db, "SELECT count(*) FROM ZPHPasswordToken;"), "1");
  EXPECT_EQ(one(db, "SELECT count(*) FROM ZPHKeyAssignments;"), "1");
}

TEST_F(UserDb, Version1RunsOnlyTheSecondUpgrade) {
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
  EXPECT_EQ(one(db, "SELECT count(*) FROM ZPHOSToken;"), "1");
  EXPECT_EQ(one(db, "SELECT count(*) FROM ZPHPasswordToken;"), "1");
}

TEST_F(UserDb, CurrentNewerAndNegativeVersionsRunNothing) {
  for (const char* version : {"2", "7", "-1"}) {
    SCOPED_TRACE(version);
    std::filesystem::remove(linuxDb());
    rawExec(std::regex_replace(userDbCreateScript(), std::regex("user_version = 2"),
                               std::string("user_version = ") + version));
    addRows();
    ino_t before = inode();
    DbConnection db;
    open(db);
    EXPECT_EQ(one(db, "PRAGMA user_version;"), version);
    EXPECT_EQ(one(db, "SELECT count(*) FROM ZPHUsers;"), "1");
    EXPECT_EQ(inode(), before);
  }
}

TEST_F(UserDb, AFileThatIsNotADatabaseIsRebuilt) {
  std::filesystem::create_directories(linuxFolder());
  std::ofstream(linuxDb()) << std::string(4096, 'G');
  DbConnection db;
  open(db);
  EXPECT_EQ(one(db, "PRAGMA user_version;"), "2");
  EXPECT_EQ(columns(db, "ZPHUsers"), kExpected[0][1]);
}

// An empty file reads as version 0; the upgrades alone would leave two of eight tables.
TEST_F(UserDb, AFileWithoutTablesGetsTheCreateScript) {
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
  EXPECT_EQ(file.st_mode & 07777, 0660u);
  EXPECT_EQ(folder.st_mode & 07777, 03770u);
  // The journal is written beside the file while a transaction is open.
  db.exec("BEGIN; INSERT INTO ZPHLoggedUsers (DirectoryId, TStamp) VALUES ('x', 1);");
  EXPECT_TRUE(std::filesystem::exists(linuxDb() + "-journal"));
  db.exec("COMMIT;");
}

TEST_F(UserDb, ForcedDeleteOnAFreshMachineCreatesTheDatabase) {
  DbConnection db;
  open(db, true);
  EXPECT_EQ(one(db, "PRAGMA user_version;"), "2");
}

TEST_F(UserDb, EmptyPathAndUnmakeableFolderAreRefused) {
  DbConnection db;
  try {
    db.open("", userDbCreateScript(), userDbUpgradeScripts(), false);
    FAIL();
  } catch (const OpenDatabaseFailed& e) {
    EXPECT_EQ(e.getErrorCode(), 9901u);
  }
  std::filesystem::create_directories(root_ + "/C/ProgramData");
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
    EXPECT_EQ(one(reader, "SELECT count(*) FROM ZPHUsers;"), "1");
    EXPECT_TRUE(child.finish());
    // Still refused while this process holds it.
    EXPECT_THROW(open(db, true), OpenDatabaseFailed);
  }
  open(db, true);
  EXPECT_EQ(one(db, "PRAGMA user_version;"), "2");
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
  EXPECT_TRUE(child.finish());
  EXPECT_EQ(inode(), before);
  open(db);
  EXPECT_EQ(one(db, "SELECT count(*) FROM ZPHUsers;"), "1");
}

// The builder of an empty file holds it alone until its first transaction has built it.
TEST_F(UserDb, NoPeerOpensTheFileWhileItIsBuilt) {
  std::filesystem::create_directories(linuxFolder());
  std::ofstream{linuxDb()};
  ino_t before = inode();
  sqlite3* builder = nullptr;
  ChildProcess child([&] {
    if (sqlite3_open_v2(dbPath.c_str(), &builder, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      throw 1;
  });
  ASSERT_TRUE(child.ready);
  DbConnection db;
  try {
    open(db);
    FAIL() << "opened a file another process is building";
  } catch (const OpenDatabaseFailed& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to open database error is: database is locked");
  }
  EXPECT_EQ(inode(), before);
  EXPECT_EQ(std::filesystem::file_size(linuxDb()), 0u);
  EXPECT_TRUE(child.finish());
  open(db);
  EXPECT_EQ(one(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table';"), "8");
  // Once built, the file is shared as usual.
  DbConnection second;
  open(second);
  EXPECT_EQ(one(second, "PRAGMA user_version;"), "2");
}
