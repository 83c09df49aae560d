// A fresh root and user database per test, on a stopped clock, and record builders.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/DbConnection.h"
#include "db/UserDbSchema.h"
#include "platform/fake_clock.h"
#include "unit/db/DbTestSupport.h"
#include "user/SqlHelpers.h"

class DaoDb : public DbRoot {
 protected:
  void SetUp() override {
    DbRoot::SetUp();
    db = std::make_shared<vyr::zph::db::DbConnection>();
    db->open(dbPath, vyr::zph::db::userDbCreateScript(), vyr::zph::db::userDbUpgradeScripts(),
             false);
  }
  void TearDown() override {
    db.reset();
    DbRoot::TearDown();
  }
  int64_t now() { return clock->unix_time_ms(); }
  // The single value a statement answers, or "<n rows>".
  std::string one(const std::string& sql) {
    auto rows = db->exec(sql);
    return rows->size() == 1 ? rows->getColumn(0, rows->next())
                             : "<" + std::to_string(rows->size()) + " rows>";
  }
  int64_t count(const std::string& table) {
    return std::stoll(one("SELECT count(*) FROM " + table + ";"));
  }
  static std::string b64(const std::u16string& text) { return vyr::zph::user::base64Encode(text); }

  // Stopped unless a test moves it.
  zph::platform::ScopedFakeClock clock;
  std::shared_ptr<vyr::zph::db::DbConnection> db;
};
