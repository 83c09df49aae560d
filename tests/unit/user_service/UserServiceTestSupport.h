// A fresh root with its own user database per test, reached through a UserService, on a
// stopped clock; record-message builders with quotes, non-ASCII names and long identifiers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/Context.h"
#include "platform/fake_clock.h"
#include "proto/UserProtocolBuffer.pb.h"
#include "unit/db/DbTestSupport.h"
#include "user/SqlHelpers.h"
#include "user/UserService.h"

namespace usersvc {

namespace proto = vyr::zph::user::proto;

inline std::string u16(const std::u16string& text) {
  return vyr::zph::user::wideToUtf16Bytes(text);
}

// Every required field set; names as the server sends them (UTF-16LE).
inline proto::ZPHUsersRecord userRecord(const std::u16string& id, const std::u16string& domain,
                                        const std::u16string& account, const std::u16string& dn,
                                        const std::u16string& mail, int64_t stamp) {
  proto::ZPHUsersRecord r;
  r.set_directoryid(u16(id));
  r.set_userinternalnetbiosserverid(u16(domain));
  r.set_samaccountname(u16(account));
  r.set_userdn(u16(dn));
  r.set_mail(u16(mail));
  r.set_displayname(u16(account + u" Ünïcødé 'quoted'"));
  r.set_tstamp(stamp);
  r.set_version(u16(u"4.4"));
  r.set_crc(77);
  return r;
}

inline proto::ZPHPasswordTokenRecord passwordRecord(const std::u16string& id, int32_t autoId,
                                                    int64_t stamp) {
  proto::ZPHPasswordTokenRecord r;
  r.set_autoid(autoId);
  r.set_data(std::string("envelope\0\xff", 10) + std::to_string(autoId));
  r.set_failedattempts(2);
  r.set_state(3);
  r.set_timeout(true);
  r.set_timeoutperiod(15);
  r.set_directoryid(u16(id));
  r.set_wrappedkeys("password keys " + std::to_string(autoId));
  r.set_useraction(1);
  r.set_tstamp(stamp);
  r.set_version(u16(u"4.4"));
  r.set_crc(5);
  return r;
}

inline proto::ZPHSmartcardPKITokenRecord smartcardRecord(const std::u16string& id, int32_t autoId,
                                                         int32_t certId, int64_t stamp) {
  proto::ZPHSmartcardPKITokenRecord r;
  r.set_autoid(autoId);
  r.set_authdata(std::string("auth\0data", 9));
  r.set_recoverydata("recovery");
  r.set_failedattempts(1);
  r.set_state(2);
  r.set_timeout(false);
  r.set_timeoutperiod(30);
  r.set_directoryid(u16(id));
  r.set_wrappedkeys("card keys");
  r.set_rwrappedkeys("recovery keys");
  r.set_certid(certId);
  r.set_useraction(1);
  r.set_tstamp(stamp);
  r.set_version(u16(u"4.4"));
  r.set_crc(6);
  return r;
}

inline proto::ZPHCertificatesRecord certificateRecord(int32_t certId, const std::u16string& serial,
                                                      int64_t stamp) {
  proto::ZPHCertificatesRecord r;
  r.set_certid(certId);
  r.set_issuer(u16(u"CN=Issuing CA, O=Örg"));
  r.set_serialnumber(u16(serial));
  r.set_ldapcertdata(std::string("\x00\x01\x02", 3));
  r.set_certificate(std::string(58, '\x30'));
  r.set_crl(2);
  r.set_tstamp(stamp);
  r.set_version(u16(u"4.4"));
  r.set_crc(7);
  return r;
}

inline proto::ZPHOSTokenRecord osTokenRecord(const std::u16string& id, int32_t autoId,
                                             int64_t stamp) {
  proto::ZPHOSTokenRecord r;
  r.set_autoid(autoId);
  r.set_directoryid(u16(id));
  r.set_wrappedkeys("os keys");
  r.set_tstamp(stamp);
  r.set_version(u16(u"4.4"));
  r.set_crc(8);
  return r;
}

inline proto::ZPHKeyAssignmentsRecord assignmentRecord(const std::u16string& id, int32_t autoId,
                                                       const std::u16string& guid, int32_t type) {
  proto::ZPHKeyAssignmentsRecord r;
  r.set_autoid(autoId);
  r.set_directoryid(u16(id));
  r.set_keyguid(u16(guid));
  r.set_tokentype(type);
  r.set_tokenmake(1);
  return r;
}

// Identifiers of 28 units and more: their Base64 carries a CR LF.
inline const std::u16string kAlice = u"{0A1B2C3D-0000-4000-8000-00000000A11C}";
inline const std::u16string kBob = u"{0A1B2C3D-0000-4000-8000-000000000B0B}";

class ServiceDb : public DbRoot {
 protected:
  void SetUp() override {
    DbRoot::SetUp();
    context = std::make_shared<vyr::zph::base::Context>();
    context->getSettings().databasePath = dbPath;
    service = std::make_unique<vyr::zph::user::UserService>(context);
    db = service->getConnection();
  }
  void TearDown() override {
    db.reset();
    service.reset();
    context.reset();
    DbRoot::TearDown();
  }
  // The single value a statement answers, or "<n rows>".
  std::string one(const std::string& sql) {
    auto rows = db->exec(sql);
    return rows->size() == 1 ? rows->getColumn(0, rows->next())
                             : "<" + std::to_string(rows->size()) + " rows>";
  }
  int64_t count(const std::string& table, const std::string& where = "") {
    return std::stoll(
        one("SELECT count(*) FROM " + table + (where.empty() ? "" : " WHERE " + where) + ";"));
  }
  static std::string b64(const std::u16string& text) { return vyr::zph::user::base64Encode(text); }
  static std::string whereId(const std::u16string& id) { return "DirectoryId = '" + b64(id) + "'"; }

  void update(const proto::ZPHUserSyncRecordList& list) { service->updateUsers(list); }

  zph::platform::ScopedFakeClock clock;
  std::shared_ptr<vyr::zph::base::Context> context;
  std::unique_ptr<vyr::zph::user::UserService> service;
  std::shared_ptr<vyr::zph::db::DbConnection> db;
};

}  // namespace usersvc
