// The token and certificate data-access objects on a real database file.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/Exceptions.h"
#include "unit/dao/DaoTestSupport.h"
#include "user/CertificateDAO.h"
#include "user/KeyAssignmentDAO.h"
#include "user/OStokenDAO.h"
#include "user/PasswordDAO.h"
#include "user/SmartcardPkiDAO.h"
#include "user/User.h"
#include "user/UserDAO.h"

using namespace vyr::zph::user;
using vyr::zph::db::ExecDatabaseFailed;

namespace {

constexpr int64_t kHour = 3600000;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Bytes that Base64 must carry exactly: zero and 0xFF bytes, one full line (57) and one more.
std::string bytes(size_t n, unsigned char seed) {
  std::string out;
  for (size_t i = 0; i < n; ++i)
    out.push_back(static_cast<char>(i % 3 == 0 ? 0x00 : i % 3 == 1 ? 0xFF : seed + i));
  return out;
}

Certificate certificate(int id, const std::u16string& serial) {
  Certificate c;
  c.CertId = id;
  c.Issuer = u"CN=Issuing CA, O=Example";
  c.SerialNumber = serial;
  c.LDAPCertData = bytes(58, 7);
  c.CertificateDer = bytes(57, 9);
  c.CRL = true;
  c.setVersion(u"4.4");
  c.setCRC(-77);
  return c;
}

SmartcardPki smartcard(int autoId, const std::u16string& user, int certId) {
  SmartcardPki s;
  s.AutoId = autoId;
  s.AuthData = bytes(57, 1);
  s.RecoveryData = bytes(58, 2);
  s.FailedAttempts = 2;
  s.State = 3;
  s.Timeout = true;
  s.TimeoutPeriod = 600;
  s.DirectoryId = user;
  s.WrappedKeys = bytes(3, 4);
  s.RWrappedKeys = std::string(1, '\0');
  s.CertId = certId;
  s.UserAction = 1;
  s.setVersion(u"4.4");
  s.setCRC(123456789012345);
  s.certificate = certificate(certId, u"0A:" + std::u16string(1, u'0' + certId % 10));
  return s;
}

Password password(int autoId, const std::u16string& user) {
  Password p;
  p.AutoId = autoId;
  p.Data = bytes(58, 5);
  p.FailedAttempts = 1;
  p.State = 2;
  p.Timeout = false;
  p.TimeoutPeriod = 30;
  p.DirectoryId = user;
  p.WrappedKeys = bytes(57, 6);
  p.UserAction = 1;
  p.setVersion(u"4.4");
  p.setCRC(9);
  return p;
}

OStoken osToken(int autoId, const std::u16string& user, const std::string& data) {
  OStoken t;
  t.AutoID = autoId;
  t.DirectoryId = user;
  t.Data = data;
  t.WrappedKeys = bytes(10, 3);
  t.KivComm = bytes(58, 8);
  t.setVersion(u"4.4");
  t.setCRC(1);
  return t;
}

using TokenDaos = DaoDb;
using Connection = std::shared_ptr<vyr::zph::db::DbConnection>;

// One kind of row for the time-stamp rules: how to store a fresh record of it, and where
// its row is.
struct StampKind {
  const char* name;
  std::function<int64_t(const Connection&, int64_t recordStamp)> store;  // the record's stamp after
  std::string table;
  std::string key;
};

TEST_F(TokenDaos, StoresStampNewRowsWithTheClockAndGrowStoredStamps) {
  const std::vector<StampKind> kinds = {
      {"password",
       [](const Connection& db, int64_t stamp) {
         Password p = password(11, u"u1");
         p.setTStamp(stamp);
         PasswordDAO dao;
         dao.setConnection(db);
         dao.store(p);
         return p.getTStamp();
       },
       "ZPHPasswordToken", "AutoID=11"},
      {"smartcard",
       [](const Connection& db, int64_t stamp) {
         SmartcardPki s = smartcard(12, u"u1", 5);
         s.setTStamp(stamp);
         SmartcardPkiDAO dao;
         dao.setConnection(db);
         dao.store(s, false);
         return s.getTStamp();
       },
       "ZPHSmartcardPKIToken", "AutoID=12"},
      {"certificate",
       [](const Connection& db, int64_t stamp) {
         Certificate c = certificate(13, u"01");
         c.setTStamp(stamp);
         CertificateDAO dao;
         dao.setConnection(db);
         dao.store(c);
         return c.getTStamp();
       },
       "ZPHCertificates", "CertId=13"},
      {"OS token",
       [](const Connection& db, int64_t stamp) {
         OStoken o = osToken(14, u"u1", "data");
         o.setTStamp(stamp);
         OStokenDAO dao;
         dao.setConnection(db);
         dao.store(o);
         return o.getTStamp();
       },
       "ZPHOSToken", "AutoID=14"},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    auto rowStamp = [&] {
      return std::stoll(one("SELECT TStamp FROM " + kind.table + " WHERE " + kind.key + ";"));
    };
    auto setRowStamp = [&](int64_t stamp) {
      db->exec("UPDATE " + kind.table + " SET TStamp=" + std::to_string(stamp) + " WHERE " +
               kind.key + ";");
    };
    const int64_t t = now();
    // A new row takes the clock, whatever the record held.
    EXPECT_EQ(kind.store(db, kMax), t);
    EXPECT_EQ(rowStamp(), t);
    // The clock has not moved: one more each time.
    EXPECT_EQ(kind.store(db, 5), t + 1);
    EXPECT_EQ(kind.store(db, 5), t + 2);
    EXPECT_EQ(rowStamp(), t + 2);
    // A row ahead of the clock.
    setRowStamp(t + kHour);
    EXPECT_EQ(kind.store(db, 0), t + kHour + 1);
    EXPECT_EQ(rowStamp(), t + kHour + 1);
    // A row behind the clock takes the clock.
    setRowStamp(t - 10);
    EXPECT_EQ(kind.store(db, 0), t);
    // The largest stamp stays the largest rather than wrapping negative.
    setRowStamp(kMax);
    EXPECT_EQ(kind.store(db, 0), kMax);
    EXPECT_EQ(rowStamp(), kMax);
  }
}

TEST_F(TokenDaos, PasswordTokenRoundTrips) {
  for (bool timeout : {false, true}) {
    SCOPED_TRACE(timeout);
    Password stored = password(timeout ? 2 : 1, u"dir\U0001F600");
    stored.Timeout = timeout;
    PasswordDAO dao;
    dao.setConnection(db);
    dao.store(stored);

    Password loaded;
    dao.load(loaded, stored.AutoId);
    EXPECT_EQ(loaded.AutoId, stored.AutoId);
    EXPECT_EQ(loaded.Data, stored.Data);
    EXPECT_EQ(loaded.FailedAttempts, 1);
    EXPECT_EQ(loaded.State, 2);
    EXPECT_EQ(loaded.Timeout, timeout);
    EXPECT_EQ(loaded.TimeoutPeriod, 30);
    EXPECT_EQ(loaded.DirectoryId, u"dir\U0001F600");
    EXPECT_EQ(loaded.WrappedKeys, stored.WrappedKeys);
    EXPECT_EQ(loaded.UserAction, 1);
    EXPECT_EQ(loaded.getTStamp(), now());
    EXPECT_EQ(loaded.getVersion(), u"4.4");
    EXPECT_EQ(loaded.getCRC(), 9);
  }
  EXPECT_EQ(one("SELECT Timeout FROM ZPHPasswordToken WHERE AutoID=2;"), "1");
  EXPECT_EQ(one("SELECT Timeout FROM ZPHPasswordToken WHERE AutoID=1;"), "0");
}

TEST_F(TokenDaos, SmartcardTokenRoundTripsWithItsCertificate) {
  SmartcardPki stored = smartcard(7, u"user-7", 42);
  stored.certificate.setTStamp(55);
  SmartcardPkiDAO dao;
  dao.setConnection(db);
  dao.store(stored, true);
  // The embedded certificate's stamp in memory is left alone; its row has the clock.
  EXPECT_EQ(stored.certificate.getTStamp(), 55);
  EXPECT_EQ(one("SELECT TStamp FROM ZPHCertificates WHERE CertId=42;"), std::to_string(now()));

  SmartcardPki loaded;
  dao.load(loaded, 7);
  EXPECT_EQ(loaded.AutoId, 7);
  EXPECT_EQ(loaded.AuthData, stored.AuthData);
  EXPECT_EQ(loaded.RecoveryData, stored.RecoveryData);
  EXPECT_EQ(loaded.FailedAttempts, 2);
  EXPECT_EQ(loaded.State, 3);
  EXPECT_TRUE(loaded.Timeout);
  EXPECT_EQ(loaded.TimeoutPeriod, 600);
  EXPECT_EQ(loaded.DirectoryId, u"user-7");
  EXPECT_EQ(loaded.WrappedKeys, stored.WrappedKeys);
  EXPECT_EQ(loaded.RWrappedKeys, std::string(1, '\0'));
  EXPECT_EQ(loaded.CertId, 42);
  EXPECT_EQ(loaded.UserAction, 1);
  EXPECT_EQ(loaded.getTStamp(), now());
  EXPECT_EQ(loaded.getCRC(), 123456789012345);
  const Certificate& c = loaded.certificate;
  EXPECT_EQ(c.CertId, 42);
  EXPECT_EQ(c.Issuer, u"CN=Issuing CA, O=Example");
  EXPECT_EQ(c.SerialNumber, stored.certificate.SerialNumber);
  EXPECT_EQ(c.LDAPCertData, stored.certificate.LDAPCertData);
  EXPECT_EQ(c.CertificateDer, stored.certificate.CertificateDer);
  EXPECT_TRUE(c.CRL);
  EXPECT_EQ(c.getCRC(), -77);

  // Update path: the same token stored again keeps one row with the changed values.
  loaded.UserAction = 0;
  loaded.CertId = 42;
  dao.store(loaded, true);
  EXPECT_EQ(one("SELECT UserAction || ',' || CertId || ',' || TStamp FROM ZPHSmartcardPKIToken;"),
            "0,42," + std::to_string(now() + 1));

  db->exec("DELETE FROM ZPHCertificates WHERE CertId=42;");
  SmartcardPki orphan;
  EXPECT_THROW(dao.load(orphan, 7), NoSuchCertificate);
}

// A failed-attempt counter that does not fit an int must not start again from 0, nor may a
// negative one lie below every limit: both read as the largest count, at or above any limit.
// Other integer columns read the first as 0 and the second as it stands.
TEST_F(TokenDaos, FailedAttemptCountersThatDoNotFitOrAreNegativeReadAsTheLargestCount) {
  constexpr int32_t kLargest = std::numeric_limits<int32_t>::max();
  constexpr int32_t kSmallest = std::numeric_limits<int32_t>::min();
  struct Case {
    const char* stored;  // SQL value
    int32_t counter;
    int32_t state;  // the general rule
  } cases[] = {
      {"2147483648", kLargest, 0},
      {"-2147483649", kLargest, 0},
      {"9223372036854775807", kLargest, 0},
      {"99999999999999999999", kLargest, 1},  // kept as a real: "1.0e+20"
      {"-99999999999999999999", kLargest, -1},
      {"1e999", kLargest, 0},  // infinity: "Inf"
      {"'4294967296 tries'", kLargest, 0},
      {"2147483647", kLargest, kLargest},
      {"-2147483648", kLargest, kSmallest},
      {"-1", kLargest, -1},
      {"' -7 tries'", kLargest, -7},
      {"-0.5", 0, 0},  // reads as the integer 0
      {"0", 0, 0},
      {"7", 7, 7},
      {"' 12abc'", 12, 12},
      {"'abc'", 0, 0},
      {"NULL", 0, 0},
  };
  SmartcardPkiDAO cards;
  cards.setConnection(db);
  SmartcardPki card = smartcard(7, u"user-7", 42);
  cards.store(card, true);
  PasswordDAO passwords;
  passwords.setConnection(db);
  Password token = password(1, u"user-1");
  passwords.store(token);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    const std::string value = c.stored;
    db->exec("UPDATE ZPHPasswordToken SET FailedAttempts=" + value + ", State=" + value + ";");
    db->exec("UPDATE ZPHSmartcardPKIToken SET FailedAttempts=" + value + ", State=" + value + ";");
    Password loadedToken;
    passwords.load(loadedToken, 1);
    SmartcardPki loadedCard;
    cards.load(loadedCard, 7);
    EXPECT_EQ(loadedToken.FailedAttempts, c.counter);
    EXPECT_EQ(loadedCard.FailedAttempts, c.counter);
    EXPECT_EQ(loadedToken.State, c.state);
    EXPECT_EQ(loadedCard.State, c.state);
  }
}

TEST_F(TokenDaos, CertificateRevocationFlagIsTwoOrOne) {
  CertificateDAO dao;
  dao.setConnection(db);
  Certificate set = certificate(1, u"01");
  Certificate clear = certificate(2, u"02");
  clear.CRL = false;
  dao.store(set);
  dao.store(clear);
  EXPECT_EQ(one("SELECT CRL FROM ZPHCertificates WHERE CertId=1;"), "2");
  EXPECT_EQ(one("SELECT CRL FROM ZPHCertificates WHERE CertId=2;"), "1");
  for (auto [stored, expected] :
       std::vector<std::pair<int, bool>>{{0, false}, {1, false}, {2, true}, {3, false}}) {
    SCOPED_TRACE(stored);
    db->exec("UPDATE ZPHCertificates SET CRL=" + std::to_string(stored) + " WHERE CertId=1;");
    Certificate loaded;
    dao.load(loaded, 1);
    EXPECT_EQ(loaded.CRL, expected);
  }
}

TEST_F(TokenDaos, CertificateUnderAnotherIdWithTheSameIssuerAndSerialFails) {
  CertificateDAO certificates;
  certificates.setConnection(db);
  Certificate first = certificate(1, u"0A:01");
  certificates.store(first);

  SmartcardPki token = smartcard(3, u"u", 2);
  token.certificate = certificate(2, u"0A:01");
  SmartcardPkiDAO dao;
  dao.setConnection(db);
  try {
    dao.store(token, true);
    ADD_FAILURE() << "no exception";
  } catch (const ExecDatabaseFailed& e) {
    EXPECT_EQ(e.getErrorCode(), 9902u);
  }
  // Nothing is rolled back: the token row stays.
  EXPECT_EQ(count("ZPHSmartcardPKIToken"), 1);
  EXPECT_EQ(count("ZPHCertificates"), 1);
}

TEST_F(TokenDaos, MissingRowsRaiseTheirOwnClass) {
  struct Case {
    const char* name;
    std::function<void()> load;
    std::string className;
  };
  PasswordDAO passwords;
  SmartcardPkiDAO smartcards;
  OStokenDAO osTokens;
  CertificateDAO certificates;
  KeyAssignmentDAO assignments;
  passwords.setConnection(db);
  smartcards.setConnection(db);
  osTokens.setConnection(db);
  certificates.setConnection(db);
  assignments.setConnection(db);
  Password p;
  SmartcardPki s;
  OStoken o;
  Certificate c;
  KeyAssignment k;
  const Case cases[] = {
      {"password", [&] { passwords.load(p, 99); }, "NoSuchPasswordToken"},
      {"smartcard", [&] { smartcards.load(s, 99); }, "NoSuchSmartcardPkiToken"},
      {"OS token", [&] { osTokens.load(o, 99); }, "NoSuchOsToken"},
      {"certificate", [&] { certificates.load(c, 99); }, "NoSuchCertificate"},
      {"key assignment", [&] { assignments.load(k, 99); }, "NoSuchKeyAssignment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.load();
      ADD_FAILURE() << "no exception";
    } catch (const vyr::zph::base::ExceptionStack& e) {
      EXPECT_EQ(e.getName(), c.className);
      EXPECT_EQ(e.getErrorCode(), 9902u);
    }
  }
}

TEST_F(TokenDaos, RecordsOfAnotherClassAreRefused) {
  PasswordDAO passwords;
  SmartcardPkiDAO smartcards;
  OStokenDAO osTokens;
  CertificateDAO certificates;
  KeyAssignmentDAO assignments;
  UserDAO users;
  passwords.setConnection(db);
  smartcards.setConnection(db);
  osTokens.setConnection(db);
  certificates.setConnection(db);
  assignments.setConnection(db);
  users.setConnection(db);
  Password p;
  OStoken o;
  User u;
  const std::vector<std::function<void()>> calls = {
      [&] { passwords.store(o); },        [&] { passwords.load(u, 1); },
      [&] { smartcards.store(p, true); }, [&] { smartcards.load(o, 1); },
      [&] { osTokens.store(p); },         [&] { osTokens.load(p, 1); },
      [&] { certificates.store(p); },     [&] { certificates.load(u, 1); },
      [&] { assignments.store(p); },      [&] { assignments.load(u, 1); },
      [&] { users.store(p, true); },      [&] { users.loadByHint(p, u"x", 3); },
      [&] { users.loadByIndex(o, 0); },   [&] { users.remove(p); },
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    try {
      calls[i]();
      ADD_FAILURE() << "no exception";
    } catch (const vyr::zph::base::InvalidParameter& e) {
      EXPECT_EQ(e.getErrorCode(), 9002u);
      EXPECT_STREQ(e.what(), "Invalid instance passed");
    }
  }
  // Nothing reached the database.
  EXPECT_EQ(count("ZPHPasswordToken") + count("ZPHOSToken") + count("ZPHUsers"), 0);
}

class OsTokenStore : public DaoDb {
 protected:
  void insertRow(int autoId, const std::u16string& user, int64_t stamp) {
    db->exec(
        "INSERT INTO ZPHOSToken (AutoID, DirectoryId, Data, WrappedKeys, KivComm, TStamp) VALUES "
        "(" +
        std::to_string(autoId) + ",'" + b64(user) + "','','','', " + std::to_string(stamp) + ");");
  }
  void store(OStoken& token) {
    OStokenDAO dao;
    dao.setConnection(db);
    dao.store(token);
  }
  // "AutoID:TStamp" of every row of the user, in AutoID order.
  std::string rowsOf(const std::u16string& user) {
    auto rows = db->exec("SELECT AutoID, TStamp FROM ZPHOSToken WHERE DirectoryId='" + b64(user) +
                         "' ORDER BY AutoID;");
    std::string out;
    while (auto row = rows->next())
      out += rows->getColumn("AutoID", row) + ":" + rows->getColumn("TStamp", row) + " ";
    return out;
  }
  std::string dataOf(int autoId) {
    OStokenDAO dao;
    dao.setConnection(db);
    OStoken loaded;
    dao.load(loaded, autoId);
    return loaded.Data;
  }
};

TEST_F(OsTokenStore, LeavesTheUserOneRowOfTheTokensAutoId) {
  const std::string t = std::to_string(now());
  struct Case {
    const char* name;
    std::vector<std::pair<int, int64_t>> rows;  // AutoID, TStamp of the user's rows before
    int storedAutoId;
    std::string expected;
    // An update keeps the row's own Data (empty here); an insert writes the record's.
    std::string expectedData;
  };
  const Case cases[] = {
      {"no row: inserted", {}, 5, "5:" + t + " ", "server data"},
      {"its own row: updated with stamp + 1",
       {{5, now()}},
       5,
       "5:" + std::to_string(now() + 1) + " ",
       ""},
      {"three rows: the others go", {{4, 10}, {5, 20}, {6, 30}}, 5, "5:" + t + " ", ""},
      // Once this wrote nothing: the update matched no row.
      {"one row of another AutoID: replaced", {{4, 10}}, 5, "5:" + t + " ", "server data"},
      {"two rows, none its own: replaced", {{4, 10}, {6, 30}}, 5, "5:" + t + " ", "server data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db->exec("DELETE FROM ZPHOSToken;");
    for (const auto& [id, stamp] : c.rows) insertRow(id, u"user", stamp);
    insertRow(100, u"someone else", 1);
    OStoken token = osToken(c.storedAutoId, u"user", "server data");
    store(token);
    EXPECT_EQ(rowsOf(u"user"), c.expected);
    EXPECT_EQ(dataOf(c.storedAutoId), c.expectedData);
    EXPECT_EQ(std::to_string(token.getTStamp()) + " ", c.expected.substr(c.expected.find(':') + 1));
    EXPECT_EQ(rowsOf(u"someone else"), "100:1 ");
  }
}

}  // namespace

// Data and KivComm are written by the OS-token initialisation and the server's answer
// through their own services; a store of a user loaded before them must not write the old
// values back (the next logon would find a key that no longer opens the data).
TEST_F(OsTokenStore, AnUpdateKeepsTheLocallyMadeDataAndKivComm) {
  insertRow(5, u"user", 10);
  OStoken cached = osToken(5, u"user", "");
  cached.KivComm = "";
  cached.WrappedKeys = "new wrapped keys";
  db->exec("UPDATE ZPHOSToken SET Data='" +
           vyr::zph::user::base64Encode(std::string("fresh data")) + "', KivComm='" +
           vyr::zph::user::base64Encode(std::string("fresh blob")) + "' WHERE AutoID=5;");
  store(cached);
  OStokenDAO dao;
  dao.setConnection(db);
  OStoken loaded;
  dao.load(loaded, 5);
  EXPECT_EQ(loaded.Data, "fresh data");
  EXPECT_EQ(loaded.KivComm, "fresh blob");
  EXPECT_EQ(loaded.WrappedKeys, "new wrapped keys");
}
