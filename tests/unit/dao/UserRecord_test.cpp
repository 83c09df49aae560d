// The user record's key-assignment queries and the records' value behaviour.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/Exceptions.h"
#include "proto/KeyProtocolBuffer.pb.h"
#include "user/KeyAssignment.h"
#include "user/User.h"

using namespace vyr::zph::user;
namespace pb = com::varnok::zph::protocolBuffers;

namespace {

// A serialised Keys message with one key per (GUID, userkey) pair; userkey -1 leaves it out.
std::string keysWith(const std::vector<std::pair<std::string, int>>& keys) {
  pb::Keys message;
  message.set_iv("0123456789abcdef");
  int id = 1;
  for (const auto& [guid, userkey] : keys) {
    pb::Key* key = message.add_key();
    key->set_guid(guid);
    key->set_keyid(id);
    key->set_assignmentid(id++);
    key->set_status("active");
    key->mutable_envelope()->set_originalsize(32);
    key->mutable_envelope()->set_algorithm(pb::Envelope::AES);
    key->mutable_envelope()->set_wrappedkey(std::string(48, '\x5a'));
    if (userkey >= 0) key->set_userkey(userkey == 1);
  }
  return message.SerializeAsString();
}

KeyAssignment assignment(int autoId, const std::u16string& guid, int tokenType) {
  KeyAssignment a;
  a.AutoID = autoId;
  a.DirectoryId = u"id";
  a.KeyGUID = guid;
  a.TokenType = tokenType;
  return a;
}

void add(User& user, const KeyAssignment& a) { user.keyAssignments.emplace(a.KeyGUID, a); }

const std::u16string kPersonal = kPersonalKeyGuid;
const std::u16string kGuidA = u"{11111111-2222-3333-4444-555555555555}";
const std::u16string kGuidB = u"{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";

std::vector<int> autoIdsOf(const std::vector<KeyAssignment>& list) {
  std::vector<int> ids;
  for (const auto& a : list) ids.push_back(a.AutoID);
  return ids;
}

TEST(UserRecord, PersonalKeyResolvesThroughTheTokens) {
  struct Case {
    const char* name;
    std::vector<std::string> smartcardKeys;
    std::vector<std::string> passwordKeys;
    std::vector<std::string> osKeys;
    std::vector<int> expected;  // empty: NoSuchKeyAssignment
    const char* message;
  };
  const std::string unbraced = "11111111-2222-3333-4444-555555555555";
  const std::string braced = "{11111111-2222-3333-4444-555555555555}";
  const std::string keyA = keysWith({{unbraced, 1}});
  const std::string keyB = keysWith({{"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE", 1}});
  const std::string noUserKey =
      keysWith({{"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE", 0}, {unbraced, -1}});
  const Case cases[] = {
      {"password token beats smartcards without a user key",
       {noUserKey, ""},
       {keyA},
       {keyB},
       {1},
       ""},
      {"smartcard first", {keyB}, {keyA}, {}, {2}, ""},
      {"unparsable wrapped keys are skipped", {"\x08garbage"}, {"not a message"}, {keyA}, {1}, ""},
      {"a GUID sent braced is not braced again", {}, {keysWith({{braced, 1}})}, {}, {1}, ""},
      {"first user key of a token wins",
       {},
       {keysWith({{"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE", 0},
                  {unbraced, 1},
                  {"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE", 1}})},
       {},
       {1},
       ""},
      {"no user key anywhere", {noUserKey}, {""}, {}, {}, "User Personal key not found"},
      {"resolved key without assignment",
       {},
       {keysWith({{"99999999-2222-3333-4444-555555555555", 1}})},
       {},
       {},
       "Key not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    User user;
    for (const auto& keys : c.smartcardKeys) user.smartcards.emplace_back().WrappedKeys = keys;
    for (const auto& keys : c.passwordKeys) user.passwords.emplace_back().WrappedKeys = keys;
    for (const auto& keys : c.osKeys) user.osTokens.emplace_back().WrappedKeys = keys;
    add(user, assignment(1, kGuidA, 1));
    add(user, assignment(2, kGuidB, 2));
    if (c.expected.empty()) {
      try {
        user.keyAssignmentsFor(kPersonal);
        ADD_FAILURE() << "no exception";
      } catch (const NoSuchKeyAssignment& e) {
        EXPECT_STREQ(e.what(), c.message);
        EXPECT_EQ(e.getErrorCode(), 9902u);
        EXPECT_EQ(e.getName(), "NoSuchKeyAssignment");
      }
    } else {
      EXPECT_EQ(autoIdsOf(user.keyAssignmentsFor(kPersonal)), c.expected);
    }
  }
}

TEST(UserRecord, KeyLookupIsExact) {
  User user;
  user.passwords.emplace_back().WrappedKeys =
      keysWith({{"11111111-2222-3333-4444-555555555555", 1}});
  add(user, assignment(7, kGuidA, 1));
  add(user, assignment(3, kGuidA, 2));  // same key, later: comes second
  add(user, assignment(9, u"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE", 1));
  add(user, assignment(4, u"{ffffffff-ffff-ffff-ffff-ffffffffffff}", 3));

  EXPECT_EQ(autoIdsOf(user.keyAssignmentsFor(kGuidA)), (std::vector<int>{7, 3}));
  // Lower-case digits are an ordinary GUID, not the personal key.
  EXPECT_EQ(autoIdsOf(user.keyAssignmentsFor(u"{ffffffff-ffff-ffff-ffff-ffffffffffff}")),
            std::vector<int>{4});
  // Stored without braces: never matches what callers pass.
  EXPECT_THROW(user.keyAssignmentsFor(kGuidB), NoSuchKeyAssignment);
  EXPECT_THROW(user.keyAssignmentsFor(u"{11111111-2222-3333-4444-555555555555"),
               NoSuchKeyAssignment);
}

TEST(UserRecord, CountsAssignmentsPerTokenType) {
  User user;
  EXPECT_EQ(user.countKeyAssignments(1), 0);
  add(user, assignment(1, kGuidA, 1));
  add(user, assignment(2, kGuidA, 2));
  add(user, assignment(3, kGuidB, 1));
  EXPECT_EQ(user.countKeyAssignments(1), 2);
  EXPECT_EQ(user.countKeyAssignments(2), 1);
  EXPECT_EQ(user.countKeyAssignments(3), 0);
}

TEST(UserRecord, AssignmentsOrderByUtf16CodeUnits) {
  // U+E000 is one unit 0xE000; U+1F600 is the pair D83D DE00, which sorts first in UTF-16
  // (but would sort last by code point).
  User user;
  add(user, assignment(1, u"\uE000", 1));
  add(user, assignment(2, u"\U0001F600", 1));
  add(user, assignment(3, u"A", 1));
  std::vector<int> order;
  for (const auto& entry : user.keyAssignments) order.push_back(entry.second.AutoID);
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
}

TEST(UserRecord, LogonNameAndCopies) {
  User user;
  user.UserInternalNetBiosServerID = u"CORP";
  user.SamAccountName = u"jdoe";
  user.setVersion(u"4.4");
  user.setTStamp(1234);
  user.setCRC(-5);
  user.smartcards.emplace_back().certificate.CertificateDer = "der";
  EXPECT_EQ(user.getLogonName(), u"CORP\\jdoe");

  User copy = user;
  user.SamAccountName = u"other";
  user.smartcards[0].certificate.CertificateDer = "changed";
  EXPECT_EQ(copy.getLogonName(), u"CORP\\jdoe");
  EXPECT_EQ(copy.getVersion(), u"4.4");
  EXPECT_EQ(copy.getTStamp(), 1234);
  EXPECT_EQ(copy.getCRC(), -5);
  EXPECT_EQ(copy.smartcards[0].certificate.CertificateDer, "der");

  User fresh;
  EXPECT_TRUE(fresh.getVersion().empty());
  EXPECT_EQ(fresh.getTStamp(), 0);
  EXPECT_EQ(fresh.getCRC(), 0);
}

TEST(UserRecord, KeyAssignmentHasNoVersionStampOrCrc) {
  KeyAssignment a;
  DAOInstance& record = a;
  std::vector<std::function<void()>> calls = {
      [&] { record.getVersion(); }, [&] { record.setVersion(u"1"); }, [&] { record.getTStamp(); },
      [&] { record.setTStamp(1); }, [&] { record.getCRC(); },         [&] { record.setCRC(1); },
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    try {
      calls[i]();
      ADD_FAILURE() << "no exception";
    } catch (const vyr::zph::base::NotImplemented& e) {
      EXPECT_EQ(e.getErrorCode(), 9001u);
      EXPECT_STREQ(e.what(), "this is not required for key assignment");
    }
  }
}

}  // namespace
