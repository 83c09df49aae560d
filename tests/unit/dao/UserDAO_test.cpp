// The user and key-assignment data-access objects on a real database file.
#include "user/UserDAO.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Exceptions.h"
#include "unit/dao/DaoTestSupport.h"
#include "user/KeyAssignmentDAO.h"
#include "user/User.h"

using namespace vyr::zph::user;

namespace {

User makeUser(const std::u16string& id, const std::u16string& domain, const std::u16string& account,
              const std::u16string& dn, const std::u16string& mail) {
  User user;
  user.DirectoryId = id;
  user.UserInternalNetBiosServerID = domain;
  user.SamAccountName = account;
  user.UserDN = dn;
  user.Mail = mail;
  user.DisplayName = account + u" (display)";
  user.setVersion(u"4.4");
  user.setCRC(31);
  return user;
}

KeyAssignment assignment(int autoId, const std::u16string& user, const std::u16string& guid,
                         int tokenType) {
  KeyAssignment a;
  a.AutoID = autoId;
  a.DirectoryId = user;
  a.KeyGUID = guid;
  a.TokenType = tokenType;
  a.TokenMake = 1;
  return a;
}

class Users : public DaoDb {
 protected:
  void store(User& user, bool withTokens) {
    UserDAO dao;
    dao.setConnection(db);
    dao.store(user, withTokens);
  }
  User load(const std::u16string& hint, int type) {
    UserDAO dao;
    dao.setConnection(db);
    User user;
    dao.loadByHint(user, hint, type);
    return user;
  }
  void insertOsRow(int autoId, const std::u16string& user, int64_t stamp) {
    db->exec(
        "INSERT INTO ZPHOSToken (AutoID, DirectoryId, Data, WrappedKeys, KivComm, TStamp) VALUES "
        "(" +
        std::to_string(autoId) + ",'" + b64(user) + "','','','', " + std::to_string(stamp) + ");");
  }
};

TEST_F(Users, FindsUsersByHint) {
  User doe = makeUser(u"{6f1c0a2e-0001}", u"corp", u"JDOE", u"CN=John Doe,OU=Staff,DC=corp",
                      u"John.Doe@Corp.example");
  User quoted = makeUser(u"{6f1c0a2e-0002}", u"CORP", u"o'brien", u"CN=O'Brien\\, Pat,DC=corp",
                         u"pat@corp.example");
  User wide = makeUser(u"{6f1c0a2e-0003}", u"\u0414\u041E\u041C", u"\U0001F600user",
                       u"CN=\U0001F600", u"u@x");
  User hostile = makeUser(u"{6f1c0a2e-0004}", u"CORP", u"x' OR '1'='1", u"CN=h", u"h@x");
  for (User* u : {&doe, &quoted, &wide, &hostile}) store(*u, false);

  struct Case {
    std::u16string hint;
    int type;
    std::u16string expected;  // empty: NoSuchUser with message
    const char* message;
  };
  const Case cases[] = {
      {u"CORP\\jdoe", 1, doe.DirectoryId, ""},
      {u"corp\\o'brien", 1, quoted.DirectoryId, ""},
      {u"\u0414\u041E\u041C\\\U0001F600user", 1, wide.DirectoryId, ""},
      {u"CORP\\x' OR '1'='1", 1, hostile.DirectoryId, ""},
      {u"CORP\\' OR '1'='1", 1, u"", ""},
      {u"CORP\\jdoe\\x", 1, u"", ""},
      {u"jdoe", 1, u"", ""},
      {u"cn=JOHN DOE,ou=staff,DC=CORP", 2, doe.DirectoryId, ""},
      {u"CN=O'Brien\\, Pat,DC=corp", 2, quoted.DirectoryId, ""},
      {u"{6f1c0a2e-0001}", 3, doe.DirectoryId, ""},
      {u"{6F1C0A2E-0001}", 3, u"", ""},
      {u"john.doe@corp.EXAMPLE", 4, doe.DirectoryId, ""},
      {u"x' OR '1'='1", 4, u"", ""},
      {u"nobody@x", 4, u"", ""},
      {u"CORP\\jdoe", 0, u"", "Invalid hint"},
      {u"CORP\\jdoe", 5, u"", "Invalid hint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.type << " " << wide_to_utf8(c.hint));
    if (!c.expected.empty()) {
      EXPECT_EQ(load(c.hint, c.type).DirectoryId, c.expected);
      continue;
    }
    try {
      load(c.hint, c.type);
      ADD_FAILURE() << "no exception";
    } catch (const NoSuchUser& e) {
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_EQ(e.getErrorCode(), 9800u);
    }
  }
}

TEST_F(Users, StoresAndLoadsAUserWithAllItsTokens) {
  // 30 units: its Base64 runs past one line, so the stored text holds a CR LF.
  const std::u16string id = u"{0123456789ABCDEF-0123456789-\U0001F511}";
  User user =
      makeUser(id, u"CORP", u"d'Art\u00E9\U00010348", u"CN=d''Art,DC=corp", u"dart@corp.example");
  user.DisplayName = u"Jean d'Art \U0001F600";
  user.setVersion(u"4.4.1");
  for (int i = 0; i < 3; ++i) {
    Password& p = user.passwords.emplace_back();
    p.AutoId = 10 + i;
    p.DirectoryId = id;
    p.Data = std::string(57 + i, static_cast<char>(0xF0 + i));
    p.WrappedKeys = std::string(1, '\0') + "keys" + std::to_string(i);
    p.State = i;
  }
  for (int i = 0; i < 2; ++i) {
    SmartcardPki& s = user.smartcards.emplace_back();
    s.AutoId = 20 + i;
    s.DirectoryId = id;
    s.AuthData = "auth" + std::to_string(i);
    s.CertId = 40 + i;
    s.certificate.CertId = 40 + i;
    s.certificate.Issuer = u"CN=CA";
    s.certificate.SerialNumber = u"serial-" + std::u16string(1, u'0' + i);
    s.certificate.CertificateDer = std::string(58, static_cast<char>(0xFF));
  }
  OStoken& os = user.osTokens.emplace_back();
  os.AutoID = 30;
  os.DirectoryId = id;
  os.KivComm = "protected";
  user.keyAssignments.emplace(u"{B}", assignment(52, id, u"{B}", 2));
  user.keyAssignments.emplace(u"{A}", assignment(51, id, u"{A}", 1));
  user.keyAssignments.emplace(u"{A}", assignment(50, id, u"{A}", 3));
  user.setTStamp(5);
  store(user, true);
  EXPECT_EQ(user.getTStamp(), now());
  EXPECT_NE(one("SELECT DirectoryId FROM ZPHUsers;").find("\r\n"), std::string::npos);

  User loaded = load(id, 3);
  EXPECT_EQ(loaded.DirectoryId, id);
  EXPECT_EQ(loaded.SamAccountName, user.SamAccountName);
  EXPECT_EQ(loaded.UserInternalNetBiosServerID, u"CORP");
  EXPECT_EQ(loaded.UserDN, u"CN=d''Art,DC=corp");
  EXPECT_EQ(loaded.Mail, user.Mail);
  EXPECT_EQ(loaded.DisplayName, user.DisplayName);
  EXPECT_EQ(loaded.getVersion(), u"4.4.1");
  EXPECT_EQ(loaded.getTStamp(), now());
  EXPECT_EQ(loaded.getCRC(), 31);
  ASSERT_EQ(loaded.passwords.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(loaded.passwords[i].AutoId, 10 + i);
    EXPECT_EQ(loaded.passwords[i].Data, user.passwords[i].Data);
    EXPECT_EQ(loaded.passwords[i].WrappedKeys, user.passwords[i].WrappedKeys);
    EXPECT_EQ(loaded.passwords[i].State, i);
    EXPECT_EQ(loaded.passwords[i].getTStamp(), now());
  }
  ASSERT_EQ(loaded.smartcards.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(loaded.smartcards[i].AuthData, user.smartcards[i].AuthData);
    EXPECT_EQ(loaded.smartcards[i].certificate.CertId, 40 + i);
    EXPECT_EQ(loaded.smartcards[i].certificate.SerialNumber,
              user.smartcards[i].certificate.SerialNumber);
    EXPECT_EQ(loaded.smartcards[i].certificate.CertificateDer,
              user.smartcards[i].certificate.CertificateDer);
  }
  ASSERT_EQ(loaded.osTokens.size(), 1u);
  EXPECT_EQ(loaded.osTokens[0].KivComm, "protected");
  std::vector<int> order;
  for (const auto& entry : loaded.keyAssignments) order.push_back(entry.second.AutoID);
  // {A} before {B}; the two {A} rows in the order they were read (row order by AutoID).
  EXPECT_EQ(order, (std::vector<int>{50, 51, 52}));
  EXPECT_EQ(loaded.keyAssignmentsFor(u"{A}").size(), 2u);
  EXPECT_EQ(loaded.keyAssignments.find(u"{B}")->second.DirectoryId, id);
}

TEST_F(Users, StoringAgainUpdatesTheOneRowWithTheTimeOfTheStore) {
  User user = makeUser(u"id-1", u"CORP", u"jdoe", u"CN=jdoe", u"j@x");
  user.passwords.emplace_back().AutoId = 1;
  store(user, false);
  const int64_t first = now();
  EXPECT_EQ(user.getTStamp(), first);
  // Without tokens only the user row is written.
  EXPECT_EQ(count("ZPHPasswordToken"), 0);

  // A user row takes the clock, not one more than the stored stamp.
  user.DisplayName = u"Changed";
  user.setTStamp(first + 3600000);
  store(user, false);
  EXPECT_EQ(user.getTStamp(), first);
  clock->advance(1500);
  store(user, false);
  EXPECT_EQ(user.getTStamp(), first + 1500);
  EXPECT_EQ(count("ZPHUsers"), 1);
  EXPECT_EQ(one("SELECT TStamp FROM ZPHUsers;"), std::to_string(first + 1500));
  EXPECT_EQ(load(u"id-1", 3).DisplayName, u"Changed");
}

TEST_F(Users, LoadKeepsOnlyTheNewestOsToken) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int64_t>> rows;  // AutoID, TStamp; read back in AutoID order
    int kept;
  };
  const Case cases[] = {
      {"newer stamp wins, older row deleted", {{4, 100}, {3, 200}}, 3},
      {"equal stamps: greater AutoID", {{3, 200}, {4, 200}}, 4},
      {"newest of three", {{2, 300}, {3, 100}, {4, 200}}, 2},
      // The first read has stamp 0: it gives way, and its row must go too.
      {"stamp 0 first", {{3, 0}, {4, 50}}, 4},
      {"stamp 0 later", {{3, 50}, {4, 0}}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db->exec("DELETE FROM ZPHOSToken; DELETE FROM ZPHUsers;");
    User user = makeUser(u"os-user", u"D", u"a", u"CN=a", u"a@x");
    store(user, false);
    for (const auto& [id, stamp] : c.rows) insertOsRow(id, u"os-user", stamp);
    insertOsRow(99, u"other", 1);
    User loaded = load(u"os-user", 3);
    ASSERT_EQ(loaded.osTokens.size(), 1u);
    EXPECT_EQ(loaded.osTokens[0].AutoID, c.kept);
    EXPECT_EQ(one("SELECT group_concat(AutoID) FROM ZPHOSToken WHERE DirectoryId='" +
                  b64(u"os-user") + "';"),
              std::to_string(c.kept));
    EXPECT_EQ(count("ZPHOSToken"), 2);
  }
}

TEST_F(Users, LoadFailsWithTheTokenLoadsError) {
  User user = makeUser(u"card-user", u"D", u"a", u"CN=a", u"a@x");
  SmartcardPki& card = user.smartcards.emplace_back();
  card.AutoId = 1;
  card.DirectoryId = u"card-user";
  card.CertId = 8;
  card.certificate.CertId = 8;
  store(user, true);
  db->exec("DELETE FROM ZPHCertificates;");
  EXPECT_THROW(load(u"card-user", 3), NoSuchCertificate);
}

TEST_F(Users, LoadsByRowOffsetAndRemovesTheUserRow) {
  User first = makeUser(u"first", u"D", u"a", u"CN=a", u"a@x");
  User second = makeUser(u"second", u"D", u"b", u"CN=b", u"b@x");
  second.passwords.emplace_back().AutoId = 3;
  second.passwords[0].DirectoryId = u"second";
  store(first, false);
  store(second, true);

  UserDAO dao;
  dao.setConnection(db);
  User atZero, atOne, atTwo;
  dao.loadByIndex(atZero, 0);
  dao.loadByIndex(atOne, 1);
  EXPECT_EQ(atZero.DirectoryId, u"first");
  EXPECT_EQ(atOne.DirectoryId, u"second");
  EXPECT_EQ(atOne.passwords.size(), 1u);
  EXPECT_THROW(dao.loadByIndex(atTwo, 2), NoSuchUser);

  dao.remove(second);
  EXPECT_THROW(load(u"second", 3), NoSuchUser);
  EXPECT_EQ(load(u"first", 3).DirectoryId, u"first");
  // Foreign keys are not enforced: the token row stays.
  EXPECT_EQ(count("ZPHPasswordToken"), 1);
}

TEST_F(Users, KeyAssignmentRoundTripsAndUpdates) {
  KeyAssignmentDAO dao;
  dao.setConnection(db);
  KeyAssignment stored =
      assignment(7, u"{dir-\U0001F600}", u"{11111111-2222-3333-4444-555555555555}", 2);
  stored.TokenMake = 4;
  dao.store(stored);
  KeyAssignment loaded;
  dao.load(loaded, 7);
  EXPECT_EQ(loaded.AutoID, 7);
  EXPECT_EQ(loaded.DirectoryId, stored.DirectoryId);
  EXPECT_EQ(loaded.KeyGUID, stored.KeyGUID);
  EXPECT_EQ(loaded.TokenType, 2);
  EXPECT_EQ(loaded.TokenMake, 4);

  stored.TokenType = 3;
  dao.store(stored);
  KeyAssignment updated;
  dao.load(updated, 7);
  EXPECT_EQ(updated.TokenType, 3);
  EXPECT_EQ(count("ZPHKeyAssignments"), 1);
}

}  // namespace
