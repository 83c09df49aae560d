// Connections of several threads of one process on one file: the process's shared hold on
// the file is counted, and every write either lands or fails at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/Exceptions.h"
#include "db/DbConnection.h"
#include "db/UserDbSchema.h"
#include "unit/db/DbTestSupport.h"

using vyr::zph::db::DbConnection;

TEST_F(DbRoot, ThreadsOpenWriteAndCloseWithoutLosingRows) {
  {
    DbConnection db;
    db.open(dbPath, vyr::zph::db::userDbCreateScript(), vyr::zph::db::userDbUpgradeScripts(),
            false);
  }
  std::atomic<int> written{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        try {
          DbConnection db;
          db.open(dbPath, vyr::zph::db::userDbCreateScript(), vyr::zph::db::userDbUpgradeScripts(),
                  false);
          db.exec("INSERT INTO ZPHLoggedUsers (DirectoryId, TStamp) VALUES ('" +
                  std::to_string(t * 100 + i) + "', 1);");
          ++written;
        } catch (const vyr::zph::base::ExceptionStack& e) {
          // Only a passing lock conflict may refuse a write.
          EXPECT_NE(std::string(e.what()).find("locked"), std::string::npos) << e.what();
          ++refused;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  DbConnection db;
  db.open(dbPath, vyr::zph::db::userDbCreateScript(), vyr::zph::db::userDbUpgradeScripts(), false);
  auto records = db.exec("SELECT count(*) FROM ZPHLoggedUsers;");
  EXPECT_EQ(records->getColumn(0, records->next()), std::to_string(written.load()));
  EXPECT_EQ(written + refused, 100);
  EXPECT_GT(written.load(), 0);
}
