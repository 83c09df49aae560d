/*
 * Pins the serialised bytes of the user-record messages, so a changed field number, type or
 * presence rule shows as a byte difference. The fill functions build one sample per sub-record and
 * the hex constants beside them hold its wire form; kGolden pairs the two, and its sync-record row
 * nests them. checkGolden runs over each row, and the later tests cover unknown fields, missing
 * required fields and identifiers that are not valid text. Every test runs under ProtoLogGuard, so
 * an unannounced message from the protobuf runtime fails it too.
 */
#include "proto/UserProtocolBuffer.pb.h"

#include "ProtoTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using namespace zph::prototest;
namespace up = vyr::zph::user::proto;

// Every sub-record sample, with its wire form; the sync record nests them.
void fillUser(up::ZPHUsersRecord* m) {
  // The helper returns a std::string with its own length, so the zero high byte survives: "d"
  // becomes 64 00 and the field 0a 02 64 00. Each text field has a different letter, so swapped
  // fields would show.
  m->set_directoryid(utf16le(u"d"));
  m->set_samaccountname(utf16le(u"s"));
  m->set_userinternalnetbiosserverid(utf16le(u"n"));
  m->set_userdn(utf16le(u"u"));
  m->set_mail(utf16le(u"m"));
  m->set_displayname(utf16le(u"D"));
  m->set_tstamp(1);
  m->set_version(utf16le(u"v"));
  m->set_crc(5);
}
// No tag 0x12: field 2 is not used.
const std::string kUserHex =
    "0a 02 64 00  1a 02 73 00  22 02 6e 00  2a 02 75 00  32 02 6d 00  3a 02 44 00  40 01"
    "  4a 02 76 00  50 05";

void fillCertificate(up::ZPHCertificatesRecord* m) {
  m->set_certid(1);
  m->set_issuer(utf16le(u"i"));
  m->set_serialnumber(utf16le(u"s"));
  m->set_ldapcertdata("\xff");
  // Built from hex because a plain literal would be read as a C string and cut at its zero byte,
  // leaving one byte instead of two.
  m->set_certificate(bytesFromHex("30 00"));
  m->set_crl(2);
  m->set_tstamp(3);
  m->set_version(utf16le(u"v"));
  m->set_crc(4);
}
const std::string kCertificateHex =
    "08 01  12 02 69 00  1a 02 73 00  22 01 ff  2a 02 30 00  30 02  38 03  42 02 76 00  48 04";

void fillKeyAssignment(up::ZPHKeyAssignmentsRecord* m) {
  m->set_autoid(1);
  m->set_directoryid(utf16le(u"d"));
  m->set_keyguid(utf16le(u"{"));
  m->set_tokentype(2);
  // A zero that was set must still be written, as 28 00; a record without this field does not
  // count as initialised.
  m->set_tokenmake(0);
}
const std::string kKeyAssignmentHex = "08 01  12 02 64 00  1a 02 7b 00  20 02  28 00";

void fillSmartcard(up::ZPHSmartcardPKITokenRecord* m) {
  m->set_autoid(1);
  m->set_authdata("\xab");
  m->set_recoverydata("\xcd");
  m->set_failedattempts(2);
  m->set_state(3);
  m->set_timeout(true);
  m->set_timeoutperiod(60);
  m->set_directoryid(utf16le(u"d"));
  m->set_wrappedkeys("\x01");
  m->set_rwrappedkeys("\x02");
  m->set_certid(4);
  m->set_useraction(5);
  m->set_tstamp(6);
  m->set_version(utf16le(u"v"));
  m->set_crc(7);
}
// The last tag, 78, is field 15 as a varint (15 << 3 | 0); a field 16 would need a two-byte tag.
const std::string kSmartcardHex =
    "08 01  12 01 ab  1a 01 cd  20 02  28 03  30 01  38 3c  42 02 64 00  4a 01 01  52 01 02"
    "  58 04  60 05  68 06  72 02 76 00  78 07";

void fillPassword(up::ZPHPasswordTokenRecord* m) {
  m->set_autoid(1);
  m->set_data("\xee");
  // Zeros and false that were set stay on the wire: 18 00, 28 00 and 30 00. Dropping them would
  // shrink the record from 30 bytes to 24.
  m->set_failedattempts(0);
  m->set_state(1);
  m->set_timeout(false);
  m->set_timeoutperiod(0);
  m->set_directoryid(utf16le(u"d"));
  m->set_wrappedkeys("\x01");
  m->set_useraction(2);
  m->set_tstamp(3);
  m->set_version(utf16le(u"v"));
  m->set_crc(4);
}
const std::string kPasswordHex =
    "08 01  12 01 ee  18 00  20 01  28 00  30 00  3a 02 64 00  42 01 01  48 02  50 03"
    "  5a 02 76 00  60 04";

void fillOsToken(up::ZPHOSTokenRecord* m) {
  m->set_autoid(1);
  m->set_directoryid(utf16le(u"d"));
  m->set_wrappedkeys("\x01");
  m->set_tstamp(2);
  m->set_version(utf16le(u"v"));
  m->set_crc(3);
}
const std::string kOsTokenHex = "08 01  12 02 64 00  1a 01 01  20 02  2a 02 76 00  30 03";

// Must stay below the hex constants: its initialiser copies and joins them, and namespace-scope
// objects in one file are initialised in order of definition.
const GoldenCase kGolden[] = {
    {"ZPHUsersRecord", "vyr.zph.user.proto.ZPHUsersRecord", [] { return made<up::ZPHUsersRecord>(fillUser); },
     kUserHex},
    {"ZPHCertificatesRecord", "vyr.zph.user.proto.ZPHCertificatesRecord",
     [] { return made<up::ZPHCertificatesRecord>(fillCertificate); }, kCertificateHex},
    {"ZPHKeyAssignmentsRecord", "vyr.zph.user.proto.ZPHKeyAssignmentsRecord",
     [] { return made<up::ZPHKeyAssignmentsRecord>(fillKeyAssignment); }, kKeyAssignmentHex},
    {"ZPHSmartcardPKITokenRecord", "vyr.zph.user.proto.ZPHSmartcardPKITokenRecord",
     [] { return made<up::ZPHSmartcardPKITokenRecord>(fillSmartcard); }, kSmartcardHex},
    {"ZPHPasswordTokenRecord", "vyr.zph.user.proto.ZPHPasswordTokenRecord",
     [] { return made<up::ZPHPasswordTokenRecord>(fillPassword); }, kPasswordHex},
    {"ZPHOSTokenRecord", "vyr.zph.user.proto.ZPHOSTokenRecord", [] { return made<up::ZPHOSTokenRecord>(fillOsToken); },
     kOsTokenHex},
    {"ZPHUserSyncRecord", "vyr.zph.user.proto.ZPHUserSyncRecord",
     [] {
       // The length prefixes below are written by hand and must match the constants: 0e is the
       // 14-byte key assignment, 20 the 32-byte user, 1b the 27-byte certificate. Lengthening a
       // constant means changing its prefix here.
       return made<up::ZPHUserSyncRecord>([](up::ZPHUserSyncRecord* m) {
         m->set_directoryid(utf16le(u"d"));
         fillKeyAssignment(m->add_keyassignments());
         fillUser(m->mutable_user());
         fillCertificate(m->mutable_certificate());
         fillSmartcard(m->mutable_smartcard());
         fillPassword(m->mutable_password());
         fillOsToken(m->mutable_ostoken());
       });
     },
     "0a 02 64 00  12 0e " + kKeyAssignmentHex + "  1a 20 " + kUserHex + "  22 1b " + kCertificateHex +
         "  2a 26 " + kSmartcardHex + "  32 1e " + kPasswordHex + "  3a 11 " + kOsTokenHex},
    {"ZPHUserSyncRecordList", "vyr.zph.user.proto.ZPHUserSyncRecordList",
     [] {
       return made<up::ZPHUserSyncRecordList>([](up::ZPHUserSyncRecordList* m) {
         m->add_items()->set_directoryid(utf16le(u"d"));
         m->add_items()->set_directoryid(utf16le(u"e"));
       });
     },
     "0a 04 0a 02 64 00  0a 04 0a 02 65 00"},
    // A name hint that matched no local user: empty identifier and a zero stamp, both present.
    {"ZPHUserTimestamps", "vyr.zph.user.proto.ZPHUserTimestamps",
     [] {
       return made<up::ZPHUserTimestamps>([](up::ZPHUserTimestamps* m) {
         m->set_directoryid("");
         m->set_usertstamp(0);
         m->set_certificatetstamp(1);
         m->set_smartcardtstamp(2);
         m->set_passwordtstamp(3);
         // One byte per letter here, unlike the UTF-16LE identifiers: the inner field 0a 03 44 5c
         // 61 is five bytes, hence 32 05.
         m->mutable_searchhints()->set_logonname("D\\a");
         m->set_ostokentstamp(4);
       });
     },
     "0a 00  10 00  18 01  20 02  28 03  32 05 0a 03 44 5c 61  38 04"},
    {"ZPHUserTimestampsList", "vyr.zph.user.proto.ZPHUserTimestampsList",
     [] {
       return made<up::ZPHUserTimestampsList>([](up::ZPHUserTimestampsList* m) {
         up::ZPHUserTimestamps* t = m->add_items();
         t->set_directoryid(utf16le(u"d"));
         t->set_usertstamp(1);
       });
     },
     "0a 06 0a 02 64 00 10 01"},
    {"ZPHUserSearchHints", "vyr.zph.user.proto.ZPHUserSearchHints",
     [] {
       return made<up::ZPHUserSearchHints>([](up::ZPHUserSearchHints* m) {
         m->set_logonname("");
         m->set_userdn("CN=\xc3\xa9");
         m->set_mail("a@b");
       });
     },
     "0a 00  12 05 43 4e 3d c3 a9  1a 03 61 40 62"},
    {"ZPHUserDataRecordsRequest", "vyr.zph.user.proto.ZPHUserDataRecordsRequest",
     [] {
       return made<up::ZPHUserDataRecordsRequest>([](up::ZPHUserDataRecordsRequest* m) {
         m->set_directoryid(utf16le(u"d"));
         m->set_user(true);
         m->set_certificate(false);
         m->set_smartcard(true);
         m->set_password(false);
         m->set_extraflag(true);
       });
     },
     "0a 02 64 00  10 01  18 00  20 01  28 00  30 01"},
    {"ZPHUserDataRecordsRequestList", "vyr.zph.user.proto.ZPHUserDataRecordsRequestList",
     [] {
       return made<up::ZPHUserDataRecordsRequestList>([](up::ZPHUserDataRecordsRequestList* m) {
         up::ZPHUserDataRecordsRequest* r = m->add_items();
         r->set_directoryid(utf16le(u"d"));
         // The four flags before this one stay unset and so leave no bytes; the wire goes from
         // field 1 straight to field 6.
         r->set_extraflag(true);
       });
     },
     "0a 06 0a 02 64 00 30 01"},
    {"ZPHUserDataRecordsResponse", "vyr.zph.user.proto.ZPHUserDataRecordsResponse",
     [] {
       return made<up::ZPHUserDataRecordsResponse>([](up::ZPHUserDataRecordsResponse* m) {
         // Calling the mutable accessor is enough to mark the sub-message present, which gives 0a
         // 00 with no content.
         m->mutable_records();
         m->mutable_requests()->add_items()->set_directoryid(utf16le(u"d"));
         // As a varint, 9800 is 76 * 128 + 72: the low seven bits with the continuation bit give
         // c8, then 4c.
         m->set_errorcode(9800);
         m->set_errortext("no");
       });
     },
     "0a 00  12 06 0a 04 0a 02 64 00  18 c8 4c  22 02 6e 6f"},
    {"ZPHInitSmartcardRequest", "vyr.zph.user.proto.ZPHInitSmartcardRequest",
     [] {
       return made<up::ZPHInitSmartcardRequest>([](up::ZPHInitSmartcardRequest* m) {
         m->set_logonname(utf16le(u"D\\a"));
         m->set_certificate(bytesFromHex("30 03"));
       });
     },
     "0a 06 44 00 5c 00 61 00  12 02 30 03"},
    {"ZPHInitSmartcardResponse", "vyr.zph.user.proto.ZPHInitSmartcardResponse",
     [] {
       return made<up::ZPHInitSmartcardResponse>([](up::ZPHInitSmartcardResponse* m) {
         m->mutable_records()->add_items()->set_directoryid(utf16le(u"d"));
         m->set_errorcode(9000);
         m->set_errortext("e");
       });
     },
     "0a 06 0a 04 0a 02 64 00  10 a8 46  1a 01 65"},
    // A negative int32 takes ten bytes.
    {"SmartcardPKIData", "vyr.zph.user.proto.SmartcardPKIData",
     [] {
       return made<up::SmartcardPKIData>([](up::SmartcardPKIData* m) {
         m->set_tokenvalue(1);
         m->set_headerword1(2);
         m->set_headerword2(3);
         m->set_headerword3(4);
         // The value is sign-extended to 64 bits before being split into groups of seven bits,
         // which is why a small negative number needs ten.
         m->set_headerword4(-2);
         // 0x81 is 129, just past the one-byte varint range, so it is written as 81 01.
         m->set_keyreference(0x81);
         m->set_envelopedata(bytesFromHex("01 02"));
       });
     },
     "08 01  10 02  18 03  20 04  28 fe ff ff ff ff ff ff ff ff 01  30 81 01  3a 02 01 02"},
};

class UserRecordsGolden : public GoldenTest {};

TEST_P(UserRecordsGolden, SerialisesToPinnedBytesAndParsesBack) { checkGolden(GetParam()); }

// The name function labels each instance with its row's name, so rows need unique names that gtest
// accepts: letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(AllTypes, UserRecordsGolden, ::testing::ValuesIn(kGolden), goldenCaseName);

class UserRecords : public ProtoLogGuard {};

// The assertions on base classes fail at compile time, so switching the schema to the full runtime
// stops the build. GetTypeName belongs to MessageLite and needs no descriptor.
TEST_F(UserRecords, LiteClassesCarryNoDescriptors) {
  static_assert(std::is_base_of_v<google::protobuf::MessageLite, up::ZPHUsersRecord>);
  static_assert(!std::is_base_of_v<google::protobuf::Message, up::ZPHUsersRecord>);
  static_assert(!std::is_base_of_v<google::protobuf::Message, up::SmartcardPKIData>);
  EXPECT_EQ(up::ZPHUserSyncRecordList::default_instance().GetTypeName(), "vyr.zph.user.proto.ZPHUserSyncRecordList");
}

// Fields this version does not define (the unused 2, a future 99) come back out unchanged.
TEST_F(UserRecords, UnknownFieldsAreKeptAndSerialisedAgain) {
  // The unknown fields go last because the runtime writes them after the known ones; put in tag
  // order, field 2 would move and the bytes would differ. 9a 06 is the tag of field 99: 99 << 3 |
  // 2 = 794.
  const std::string wire = bytesFromHex(kUserHex + "  12 02 78 00  9a 06 01 7f");
  up::ZPHUsersRecord record;
  ASSERT_TRUE(record.ParseFromString(wire));
  EXPECT_EQ(record.directoryid(), utf16le(u"d"));
  EXPECT_EQ(hexOf(record.SerializeAsString()), hexOf(wire));
}

TEST_F(UserRecords, SyncRecordWithOnlyItsIdentifierIsInitialised) {
  up::ZPHUserSyncRecord record;
  ASSERT_TRUE(record.ParsePartialFromString(bytesFromHex("0a 02 64 00")));
  EXPECT_TRUE(record.IsInitialized());
  EXPECT_FALSE(record.has_user());
  EXPECT_EQ(record.keyassignments_size(), 0);
}

// The partial parse is needed because ParseFromString would return false and log the missing
// fields, which the guard turns into a failure. IsInitialized also descends into sub-records, as
// the last two cases show.
TEST_F(UserRecords, SyncRecordWithIncompleteSubRecordIsNotInitialised) {
  // Each shortened sub-record has its length prefix lowered to match: the user goes from 32 bytes
  // to 30 (1e), the assignment from 14 to 12 (0c).
  struct Case {
    const char* what;
    std::string hex;
  } cases[] = {
      {"no identifier", "1a 20 " + kUserHex},
      // The user record without its TStamp (40 01).
      {"user without TStamp",
       "0a 02 64 00  1a 1e 0a 02 64 00 1a 02 73 00 22 02 6e 00 2a 02 75 00 32 02 6d 00 3a 02 44 00"
       " 4a 02 76 00 50 05"},
      // A key assignment without TokenMake (28 00).
      {"assignment without TokenMake", "0a 02 64 00  12 0c 08 01 12 02 64 00 1a 02 7b 00 20 02"},
  };
  for (const Case& c : cases) {
    up::ZPHUserSyncRecord record;
    ASSERT_TRUE(record.ParsePartialFromString(bytesFromHex(c.hex))) << c.what;
    EXPECT_FALSE(record.IsInitialized()) << c.what;
  }
}

TEST_F(UserRecords, IdentifiersWithZeroBytesAndLoneSurrogatesSurvive) {
  const std::string id = utf16le(u"\u0100A\xd800");  // 00 01 41 00 00 d8
  up::ZPHUserSyncRecordList list;
  up::ZPHUserSyncRecord* r = list.add_items();
  r->set_directoryid(id);
  // Supplies the user's required fields; without them the full parse below would fail before the
  // identifiers were compared.
  fillUser(r->mutable_user());
  r->mutable_user()->set_displayname(id);

  up::ZPHUserSyncRecordList parsed;
  ASSERT_TRUE(parsed.ParseFromString(list.SerializeAsString()));
  EXPECT_EQ(parsed.items(0).directoryid(), id);
  EXPECT_EQ(parsed.items(0).user().displayname(), id);
}

}  // namespace
