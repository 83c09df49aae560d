// The user database's schema (version 2 in "PRAGMA user_version") and the scripts that take
// older files to it, as handed to DbConnection::open.
#pragma once

#include <string>
#include <vector>

namespace vyr::zph::db {

constexpr int kUserDbVersion = 2;
constexpr const char* kUserDbFileName = "ZphClientDb.db";
// Under the common application-data folder.
constexpr const char* kUserDbFolder = "\\Varnok\\ZPH\\";

const std::string& userDbCreateScript();
// Script i takes version i to version i + 1.
const std::vector<std::string>& userDbUpgradeScripts();

}  // namespace vyr::zph::db
