#include "db/DbConnection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "base/Exceptions.h"
#include "platform/files.h"
#include "db/UserDbSchema.h"
#include "unit/db/DbTestSupport.h"
#include "user/SqlHelpers.h"

using vyr::zph::db::DbConnection;
using vyr::zph::db::ExecDatabaseFailed;
using vyr::zph::db::userDbCreateScript;
using vyr::zph::db::userDbUpgradeScripts;

namespace {

class Exec : public DbRoot {
 protected:
  void SetUp() override {
    DbRoot::SetUp();
    db.open(dbPath, userDbCreateScript(), userDbUpgradeScripts(), false);
  }
  std::string failureOf(const std::string& sql) {
    try {
      db.exec(sql);
    } catch (const ExecDatabaseFailed& e) {
      EXPECT_EQ(e.getErrorCode(), 9902u);
      return e.what();
    }
    ADD_FAILURE() << "no failure for " << sql;
    return "";
  }
  // Another process inside an exclusive transaction that wrote the row "child"; it commits
  // once released.
  std::unique_ptr<ChildProcess> holdWithAWrite(DbConnection& other) {
    return std::make_unique<ChildProcess>(
        [&] {
          other.open(dbPath, userDbCreateScript(), userDbUpgradeScripts(), false);
          other.exec(
              "BEGIN EXCLUSIVE; INSERT INTO ZPHLoggedUsers (DirectoryId, TStamp) VALUES "
              "('child', 2);");
        },
        [&other] { other.exec("COMMIT;"); });
  }
  DbConnection db;
};

}  // namespace

TEST_F(Exec, NoRowsGivesAnEmptyRecordSet) {
  auto records = db.exec("SELECT * FROM ZPHUsers;");
  EXPECT_EQ(records->size(), 0u);
  EXPECT_FALSE(records->hasColumns());
  EXPECT_EQ(records->next(), nullptr);
}

TEST_F(Exec, UserVersionHasItsOwnColumnName) {
  auto records = db.exec("PRAGMA user_version;");
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(records->getColumn("user_version", records->next()), "2");
}

TEST_F(Exec, NullReadsAsEmptyExceptInTheFirstColumn) {
  db.exec("INSERT INTO ZPHLoggedUsers (DirectoryId, TStamp, Count) VALUES ('a', 5, NULL);");
  auto records = db.exec("SELECT DirectoryId, Count FROM ZPHLoggedUsers;");
  EXPECT_EQ(records->getColumn("Count", records->next()), "");
  // The last-logon query over an empty table: its first column is NULL, so the run fails.
  std::string message = failureOf("SELECT DirectoryId, max(TStamp) FROM ZPHUsers;");
  EXPECT_EQ(message.rfind("Failed to execute error is :query aborted", 0), 0u) << message;
}

TEST_F(Exec, AFailingThirdStatementKeepsTheFirstTwo) {
  std::string message = failureOf(
      "INSERT INTO ZPHLoggedUsers (DirectoryId, TStamp) VALUES ('one', 1);"
      "INSERT INTO ZPHLoggedUsers (DirectoryId, TStamp) VALUES ('two', 2);"
      "INSERT INTO NoSuchTable VALUES (3);");
  EXPECT_NE(message.find("no such table: NoSuchTable"), std::string::npos) << message;
  EXPECT_EQ(db.exec("SELECT * FROM ZPHLoggedUsers;")->size(), 2u);
}

TEST_F(Exec, LiteralsAreMaskedInFailureMessages) {
  std::string message =
      failureOf("SELECT * FROM NoSuch WHERE a = 'abc' AND b = 'it''s' AND c = '' AND d = 7;");
  EXPECT_EQ(
      message,
      "Failed to execute error is :SQL logic error and error message is : no such table: NoSuch, "
      "SQL={SELECT * FROM NoSuch WHERE a = '*' AND b = '*' AND c = '*' AND d = 7;}");
  EXPECT_EQ(vyr::zph::db::sqlTraceForm("x='unterminated"), "x='*");
  EXPECT_EQ(vyr::zph::db::sqlTraceForm("no literal"), "no literal");
  // SQLite's own message can quote a literal too.
  message = failureOf("SELECT 'secret");
  EXPECT_EQ(message.find("secret"), std::string::npos) << message;
}

TEST_F(Exec, ZeroBytesAndClosedConnectionsAreRefused) {
  std::string message = failureOf(std::string("SELECT 1;\0DROP TABLE ZPHUsers;", 30));
  EXPECT_NE(message.find("zero byte"), std::string::npos);
  EXPECT_EQ(db.exec("SELECT count(*) FROM sqlite_master WHERE name = 'ZPHUsers';")->next()->at(0),
            "1");
  DbConnection closed;
  EXPECT_THROW(closed.exec("SELECT 1;"), ExecDatabaseFailed);
}

// Values written through the text helpers come back unchanged and never change the
// statement around them.
TEST_F(Exec, TrickyValuesStayInsideTheirLiterals) {
  std::string big(100 * 1024, 'x');
  big[5000] = '\'';
  struct Case {
    const char* label;
    std::u16string name;
  } cases[] = {
      {"quote", u"O'Brien"},
      {"quotes and statement", u"x'); DROP TABLE ZPHUsers; --"},
      {"placeholder inside", u"a<<SAM>>b<<USERDN>>"},
      {"non-ASCII", u"J\u00fcrgen \u4e16\u754c"},
      {"non-BMP", u"\U0001F600\U00010348"},
      {"empty", u""},
      {"100 KB", std::u16string(big.begin(), big.end())},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::u16string directoryId =
        u"id-" + std::u16string(1, static_cast<char16_t>(u'A' + id++)) + c.name;
    std::string sql =
        "INSERT INTO [ZPHUsers] ([DirectoryId], [UserDN], [SamAccountName], [TStamp]) "
        "VALUES ('<<DIRECTORY_ID>>', '<<USERDN>>', '<<SAM>>', 1);";
    vyr::zph::user::fillPlaceholders(
        sql, {{"<<DIRECTORY_ID>>", vyr::zph::user::wideToUtf16Bytes(directoryId), true},
              {"<<USERDN>>", wide_to_utf8(c.name), false},
              {"<<SAM>>", wide_to_utf8(c.name), false}});
    db.exec(sql);
    std::string select = "SELECT * FROM [ZPHUsers] WHERE [DirectoryId] = '" +
                         vyr::zph::user::base64Encode(directoryId) + "';";
    auto records = db.exec(select);
    ASSERT_EQ(records->size(), 1u);
    auto row = records->next();
    EXPECT_EQ(vyr::zph::user::utf8_to_wide(records->getColumn("UserDN", row)), c.name);
    EXPECT_EQ(vyr::zph::user::utf8_to_wide(records->getColumn("SamAccountName", row)), c.name);
    EXPECT_EQ(vyr::zph::user::base64DecodeWide(records->getColumn("DirectoryId", row)),
              directoryId);
  }
  EXPECT_EQ(db.exec("SELECT count(*) FROM ZPHUsers;")->next()->at(0), std::to_string(id));
  EXPECT_EQ(db.exec("SELECT count(*) FROM sqlite_master WHERE type = 'table';")->next()->at(0),
            "8");
}

// Another instance holds the file only for the moment of its own statements, so a write
// that meets its lock waits for it instead of failing, and neither side loses what it wrote.
TEST_F(Exec, AWriteWaitsForAnotherProcesssPassingLock) {
  db.exec("INSERT INTO ZPHLoggedUsers (DirectoryId, TStamp) VALUES ('before', 1);");
  DbConnection other;
  auto holder = holdWithAWrite(other);
  ChildProcess& child = *holder;
  ASSERT_TRUE(child.ready);
  // Far inside the wait's bound, however loaded the machine.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(child.finish());
  });
  try {
    db.exec("INSERT INTO ZPHLoggedUsers (DirectoryId, TStamp) VALUES ('parent', 4);");
  } catch (const ExecDatabaseFailed& e) {
    ADD_FAILURE() << e.what();
  }
  release.join();
  auto records = db.exec("SELECT DirectoryId FROM ZPHLoggedUsers ORDER BY TStamp;");
  std::vector<std::string> ids;
  while (auto row = records->next()) ids.push_back((*row)[0]);
  EXPECT_EQ(ids, (std::vector<std::string>{"before", "child", "parent"}));
}

// A lock that outlasts the wait still fails the statement, and the holder keeps its write.
TEST_F(Exec, AWriteMeetingALockHeldPastTheWaitFails) {
  DbConnection other;
  auto holder = holdWithAWrite(other);
  ChildProcess& child = *holder;
  ASSERT_TRUE(child.ready);
  std::string message =
      failureOf("INSERT INTO ZPHLoggedUsers (DirectoryId, TStamp) VALUES ('parent', 4);");
  EXPECT_EQ(message.rfind("Failed to execute error is :database is locked", 0), 0u) << message;
  EXPECT_TRUE(child.finish());
  EXPECT_EQ(db.exec("SELECT DirectoryId FROM ZPHLoggedUsers;")->next()->at(0), "child");
}

// Closing any descriptor of a file drops the process's fcntl locks on it, so neither a
// second connection nor a refused delete may open and close one beside a transaction.
TEST_F(Exec, ASecondConnectionAndARefusedDeleteKeepTheWriteLock) {
  db.exec("BEGIN IMMEDIATE; INSERT INTO ZPHLoggedUsers (DirectoryId, TStamp) VALUES ('held', 1);");
  DbConnection second;
  second.open(dbPath, userDbCreateScript(), userDbUpgradeScripts(), false);
  std::u16string widePath(dbPath.begin(), dbPath.end());
  EXPECT_FALSE(DeleteFileW(widePath.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));

  // Another process sees the writer's lock on SQLite's reserved byte.
  ChildProcess child([&] {
    int fd = open(linuxDb().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("no file");
    struct flock query {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    query.l_start = 0x40000001;  // the reserved byte of the lock page
    query.l_len = 1;
    int result = fcntl(fd, F_GETLK, &query);
    close(fd);
    if (result != 0 || query.l_type == F_UNLCK) throw std::runtime_error("the write lock was lost");
  });
  EXPECT_TRUE(child.ready);
  EXPECT_TRUE(child.finish());
  db.exec("COMMIT;");
}
