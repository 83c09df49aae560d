#include "db/UserDbSchema.h"

namespace vyr::zph::db {

namespace {

constexpr const char* kUsersTable =
    "CREATE TABLE ZPHUsers (\n"
    "  DirectoryId NVARCHAR( 200 ) PRIMARY KEY NOT NULL,\n"
    "  SamAccountName TEXT COLLATE NOCASE,\n"
    "  UserInternalNetBiosServerID TEXT COLLATE NOCASE,\n"
    "  UserDN TEXT COLLATE NOCASE NOT NULL,\n"
    "  Mail TEXT COLLATE NOCASE,\n"
    "  DisplayName TEXT COLLATE NOCASE,\n"
    "  TStamp INTEGER( 8 ) NOT NULL,\n"
    "  Version NVARCHAR( 160 ) DEFAULT ( '4.4' ),\n"
    "  CRC INTEGER( 8 )\n"
    ");\n";

constexpr const char* kOsTokenColumns =
    " ZPHOSToken (\n"
    "  AutoID INTEGER PRIMARY KEY NOT NULL,\n"
    "  DirectoryId NVARCHAR( 200 ) REFERENCES ZPHUsers ( DirectoryId ) ON DELETE CASCADE,\n"
    "  Data NVARCHAR NOT NULL,\n"
    "  WrappedKeys NVARCHAR NOT NULL,\n"
    "  KivComm NVARCHAR NOT NULL,\n"
    "  Version NVARCHAR( 160 ) DEFAULT ( '4.4' ),\n"
    "  TStamp INTEGER( 8 ) NOT NULL,\n"
    "  CRC INTEGER( 8 )\n"
    ");\n";

std::string makeCreateScript() {
  std::string script = "BEGIN TRANSACTION;\n";
  script += kUsersTable;
  script +=
      "CREATE TABLE ZPHCertificates (\n"
      "  CertId INTEGER PRIMARY KEY NOT NULL,\n"
      "  Issuer NVARCHAR( 400 ) NOT NULL,\n"
      "  SerialNumber NVARCHAR( 512 ) NOT NULL,\n"
      "  LDAPCertData BLOB NULL,\n"
      "  Certificate BLOB NULL,\n"
      "  CRL INTEGER( 1 ) DEFAULT ( 1 ),\n"
      "  TStamp INTEGER( 8 ) NOT NULL,\n"
      "  Version NVARCHAR( 160 ) DEFAULT ( '4.4' ),\n"
      "  CRC INTEGER( 8 )\n"
      ");\n"
      "CREATE TABLE ZPHKeyAssignments (\n"
      "  AutoID INTEGER PRIMARY KEY,\n"
      "  DirectoryId NVARCHAR( 200 ) REFERENCES ZPHUsers ( DirectoryId ) ON DELETE CASCADE,\n"
      "  KeyGUID NVARCHAR( 144 ),\n"
      "  TokenType INTEGER( 1 ) DEFAULT ( 1 ),\n"
      "  TokenMake INTEGER( 1 ) DEFAULT ( 1 )\n"
      ");\n"
      "CREATE TABLE ZPHSmartcardPKIToken (\n"
      "  AutoID INTEGER PRIMARY KEY NOT NULL,\n"
      "  AuthData NVARCHAR NOT NULL,\n"
      "  RecoveryData NVARCHAR NOT NULL,\n"
      "  FailedAttempts INTEGER DEFAULT ( 0 ),\n"
      "  State INTEGER( 1 ) DEFAULT ( 1 ),\n"
      "  Timeout INTEGER( 1 ) NOT NULL DEFAULT '0',\n"
      "  TimeoutPeriod INTEGER DEFAULT '0',\n"
      "  DirectoryId NVARCHAR( 200 ) REFERENCES ZPHUsers ( DirectoryId ) ON DELETE CASCADE,\n"
      "  WrappedKeys NVARCHAR NOT NULL,\n"
      "  RWrappedKeys NVARCHAR NOT NULL,\n"
      "  CertId INTEGER NOT NULL REFERENCES ZPHCertificates ( CertId ) ON DELETE CASCADE,\n"
      "  UserAction INTEGER DEFAULT ( 0 ),\n"
      "  TStamp INTEGER( 8 ) NOT NULL,\n"
      "  Version NVARCHAR( 160 ) DEFAULT ( '4.4' ),\n"
      "  CRC INTEGER( 8 )\n"
      ");\n"
      "CREATE TABLE ZPHPasswordToken (\n"
      "  AutoID INTEGER PRIMARY KEY NOT NULL,\n"
      "  Data NVARCHAR NOT NULL,\n"
      "  FailedAttempts INTEGER DEFAULT ( 0 ),\n"
      "  State INTEGER( 1 ) DEFAULT ( 1 ),\n"
      "  Timeout INTEGER( 1 ) NOT NULL DEFAULT ( 0 ),\n"
      "  TimeoutPeriod INTEGER DEFAULT ( 0 ),\n"
      "  DirectoryId NVARCHAR( 200 ) REFERENCES ZPHUsers ( DirectoryId ) ON DELETE CASCADE,\n"
      "  WrappedKeys NVARCHAR NOT NULL,\n"
      "  UserAction INTEGER DEFAULT ( 0 ),\n"
      "  TStamp INTEGER( 8 ) NOT NULL,\n"
      "  Version NVARCHAR( 160 ) DEFAULT ( '4.4' ),\n"
      "  CRC INTEGER( 8 )\n"
      ");\n";
  script += std::string("CREATE TABLE") + kOsTokenColumns;
  script +=
      "CREATE UNIQUE INDEX idx_ZPHCertificates_CertId ON ZPHCertificates ( Issuer DESC, "
      "SerialNumber DESC );\n"
      "CREATE TABLE ZPHLoggedUsers (\n"
      "  DirectoryId NVARCHAR( 200 ) PRIMARY KEY NOT NULL,\n"
      "  TStamp INTEGER( 8 ) NOT NULL,\n"
      "  Count INTEGER DEFAULT ( 1 )\n"
      ");\n"
      "CREATE TABLE ZPHSettings (\n"
      "  Id NVARCHAR( 200 ) PRIMARY KEY,\n"
      "  Length INTEGER( 1 ) NOT NULL,\n"
      "  Data BLOB NOT NULL,\n"
      "  TStamp INTEGER( 8 ) NOT NULL,\n"
      "  Version NVARCHAR( 160 ) DEFAULT ( '4.4' ),\n"
      "  CRC INTEGER( 8 )\n"
      ");\n"
      "PRAGMA user_version = 2;\n"
      "COMMIT;\n";
  return script;
}

}  // namespace

const std::string& userDbCreateScript() {
  static const std::string script = makeCreateScript();
  return script;
}

const std::vector<std::string>& userDbUpgradeScripts() {
  static const std::vector<std::string> scripts = {
      std::string("BEGIN TRANSACTION;\nCREATE TABLE IF NOT EXISTS") + kOsTokenColumns +
          "PRAGMA user_version = 1;\nCOMMIT;\n",
      std::string("BEGIN TRANSACTION;\nDROP TABLE IF EXISTS ZPHUsers;\n") + kUsersTable +
          "PRAGMA user_version = 2;\nCOMMIT;\n",
  };
  return scripts;
}

}  // namespace vyr::zph::db
