// The vault stand-in served in-process, driven with hand-built request buffers through
// DeviceIoControl exactly as the system's client sends them.
#include "VaultDevice.h"

#include <gtest/gtest.h>

#include "VaultControlClient.h"
#include "VaultProtocol.h"
#include "VaultTestSupport.h"
#include "VaultWire.h"
#include "platform/fake_clock.h"
#include "platform/handles.h"

namespace zph::vault::test {
namespace {

const char kSidA[] = "S-1-5-21-1-2-3-1001";
const char kSidB[] = "S-1-5-21-1-2-3-1002";

class VaultDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zph::platform::register_device(kDeviceName,
                                   std::make_shared<VaultDevice>(store_, TestControls::kOpen));
    act_as(kSidA);
    device_ = open_vault();
    ASSERT_NE(device_, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    CloseHandle(device_);
    zph::platform::unregister_device(kDeviceName);
  }
  static void act_as(const char* sid) { zph::platform::set_setting("identity_sid", sid); }

  Reply send(const Bytes& body, DWORD room = 1024) { return call(device_, body, room); }
  // A successful reply's body; fails the test for anything else.
  Bytes ok_body(const Bytes& body) {
    Reply r = send(body);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.magic(), kMagic);
    EXPECT_EQ(r.status(), 0u);
    EXPECT_EQ(r.length() + 16, r.returned);
    return r.returned >= 16 ? r.body() : Bytes();
  }
  // What operation 11 answers for a SID (the caller's when null); 0xFFFFFFFF for no answer.
  uint32_t locked_access(const char* sid) {
    Bytes request = {0x08, 0x0B};
    if (sid != nullptr) request = cat({request, ld(0x4A, text(sid))});
    const Bytes body = ok_body(request);
    uint32_t value = 0;
    if (WireReader(body.data(), body.size()).find_varint(kFieldLockedAccess, &value) !=
        WireResult::kFound)
      return 0xFFFFFFFF;
    return value;
  }

  TempRoot root_;
  std::shared_ptr<VaultStore> store_ = std::make_shared<VaultStore>();
  HANDLE device_ = INVALID_HANDLE_VALUE;
};

const Bytes kAlreadyHeld = {0x00, 0xAB, 0x84, 0x80, 0x80, 0x0C};  // field 0 = 0xC000022B

TEST_F(VaultDeviceTest, LoadAnswersWithoutStatusThenAlreadyHeldInFieldZero) {
  EXPECT_EQ(ok_body(load_body(1)), Bytes());
  EXPECT_EQ(ok_body(load_body(1, "2")), kAlreadyHeld);
  EXPECT_EQ(ok_body({0x08, 0x07, 0x18, 0x01, 0x42, 0x01, 0x09, 0x12, 0x10, 0x2B, 0xBF, 0x70, 0x96,
                     0xB0, 0xDA, 0x98, 0x41, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x01}),
            kAlreadyHeld);  // operation 7 refuses the same GUID too
}

TEST_F(VaultDeviceTest, ExplicitSuccessWritesStatusZeroInFieldZero) {
  VaultControlClient control;
  ASSERT_EQ(control.set_explicit_success(true), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(ok_body(load_body(1)), (Bytes{0x00, 0x00}));
  EXPECT_EQ(ok_body({0x08, 0x0A}), (Bytes{0x00, 0x00, 0x60, 0x01}));
}

TEST_F(VaultDeviceTest, ListingLargerThanTheRoomAnswersHeaderOnlyUntilTheRoomFits) {
  for (uint8_t i = 0; i < 40; ++i) ok_body(load_body(i));
  Reply first = send({0x08, 0x08});
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.returned, 16u);
  EXPECT_EQ(first.magic(), kMagic);
  uint32_t length = first.length();
  ASSERT_GT(length, 1024u);

  Reply second = send({0x08, 0x08}, length);
  ASSERT_TRUE(second.ok);
  ASSERT_EQ(second.returned, length + 16);
  Bytes record = cat({ld(0x12, guid_of(0)),
                      {0x18, 0x1F},
                      ld(0x22, text("ZPH Auth Provider")),
                      ld(0x2A, text("1")),
                      ld(0x32, text("Key")),
                      {0x38, 0x01},
                      ld(0x42, {1, 2, 3, 4})});
  Bytes body = second.body();
  ASSERT_EQ(body.size(), 40 * (record.size() + 2));
  EXPECT_EQ(Bytes(body.begin(), body.begin() + record.size() + 2), ld(0x12, record));
  EXPECT_EQ(body[(record.size() + 2) * 39 + 2 + 17], 39) << "keys listed in loading order";
}

TEST_F(VaultDeviceTest, RoomSmallerThanTheHeaderFailsTheCall) {
  Reply r = call_raw(device_, cat({{0xEF, 0xBE, 0xFE, 0xCA}, Bytes(12, 0), {0x08, 0x05}}), 15);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(r.returned, 0u);
}

TEST_F(VaultDeviceTest, CountsAndUnloadsPerSid) {
  VaultControlClient control;
  VaultKey foreign;
  foreign.guid[0] = 0xEE;
  foreign.algorithm = 1;
  foreign.provider_id = "Other Provider";
  foreign.secret = {9};
  foreign.owner_sid = u"S-1-5-21-1-2-3-1001";
  ASSERT_EQ(control.seed_key(foreign), static_cast<DWORD>(ERROR_SUCCESS));
  ok_body(load_body(1));
  ok_body(load_body(2));
  act_as(kSidB);
  ok_body(load_body(3));

  Bytes sid_a = ld(0x4A, text(kSidA)), sid_b = ld(0x4A, text(kSidB));
  EXPECT_EQ(ok_body(cat({{0x08, 0x0A}, sid_a})), (Bytes{0x60, 0x03}));
  EXPECT_EQ(ok_body(cat({{0x08, 0x0A}, sid_b})), (Bytes{0x60, 0x01}));
  EXPECT_EQ(ok_body({0x08, 0x0A}), (Bytes{0x60, 0x01})) << "no SID: the caller's own";
  EXPECT_EQ(ok_body(cat({{0x08, 0x0A}, ld(0x4A, text("S-1-5-21-9"))})), (Bytes{0x60, 0x00}));

  act_as(kSidA);
  EXPECT_EQ(ok_body({0x08, 0x09}), Bytes());
  EXPECT_EQ(ok_body(cat({{0x08, 0x0A}, sid_a})), (Bytes{0x60, 0x01}))
      << "another component's key stays";
  EXPECT_EQ(ok_body(cat({{0x08, 0x0A}, sid_b})), (Bytes{0x60, 0x01})) << "another user's key stays";
  EXPECT_EQ(ok_body(cat({{0x08, 0x09}, sid_b})), Bytes());
  VaultState state;
  ASSERT_EQ(control.query(&state), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(state.keys, 1u);
}

TEST_F(VaultDeviceTest, SidSentAsLatin1InUtf8MatchesTheCallerSid) {
  act_as("S-1-5-21-\xC3\xA9");  // the identity setting is UTF-8
  ok_body(load_body(1));
  EXPECT_EQ(ok_body(cat({{0x08, 0x0A}, ld(0x4A, cat({text("S-1-5-21-"), {0xC3, 0xA9}}))})),
            (Bytes{0x60, 0x01}));
  EXPECT_EQ(ok_body(cat({{0x08, 0x0A}, ld(0x4A, cat({text("s-1-5-21-"), {0xC3, 0xA9}}))})),
            (Bytes{0x60, 0x01}));
}

TEST_F(VaultDeviceTest, UnloadsOneKeyById) {
  ok_body(load_body(1));
  ok_body(load_body(2));
  Bytes unload = cat({{0x08, 0x06}, ld(0x12, guid_of(1))});
  EXPECT_EQ(ok_body(unload), Bytes());
  EXPECT_EQ(ok_body(unload), (Bytes{0x00, 0xA5, 0x84, 0x80, 0x80, 0x0C})) << "0xC0000225: not held";
  EXPECT_EQ(ok_body({0x08, 0x0A}), (Bytes{0x60, 0x01}));
}

TEST_F(VaultDeviceTest, RecordsTheLockedStateAndAnswersLockedAccessValues) {
  VaultControlClient control;
  EXPECT_EQ(ok_body({0x08, 0x0C, 0x70, 0x01}), Bytes());
  VaultState state;
  ASSERT_EQ(control.query(&state), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(state.locked_state, 1u);
  EXPECT_EQ(ok_body({0x08, 0x0C, 0x70, 0x02}), (Bytes{0x00, 0x8D, 0x80, 0x80, 0x80, 0x0C}));
  EXPECT_EQ(ok_body({0x08, 0x0C}), (Bytes{0x00, 0x8D, 0x80, 0x80, 0x80, 0x0C}));
  EXPECT_EQ(ok_body({0x08, 0x0C, 0x70, 0x00}), Bytes());
  ASSERT_EQ(control.query(&state), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(state.locked_state, 0u);

  EXPECT_EQ(ok_body({0x08, 0x0B}), (Bytes{0x68, 0x00}));
  ASSERT_EQ(control.set_locked_access(std::u16string(u"S-1-5-21-1-2-3-1002"), 1234),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(control.set_locked_access(std::nullopt, 7), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(ok_body(cat({{0x08, 0x0B}, ld(0x4A, text(kSidB))})), (Bytes{0x68, 0xD2, 0x09}));
  EXPECT_EQ(ok_body({0x08, 0x0B}), (Bytes{0x68, 0x07}));
}

TEST_F(VaultDeviceTest, LockedAccessIsTheTimeLeftSinceTheScreenWasLocked) {
  zph::platform::ScopedFakeClock clock;
  VaultControlClient control;
  ASSERT_EQ(control.set_locked_access(std::nullopt, 3000), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(control.set_locked_access(std::u16string(u"S-1-5-21-1-2-3-1002"), 5000),
            static_cast<DWORD>(ERROR_SUCCESS));
  const Bytes lock = {0x08, 0x0C, 0x70, 0x01};
  const Bytes unlock = {0x08, 0x0C, 0x70, 0x00};
  struct Step {
    const char* what;
    uint64_t advance_ms;
    const Bytes* request;  // sent after the clock moved, or null
    uint32_t own_left;     // the caller's SID (the default time)
    uint32_t other_left;   // kSidB's own time
  };
  const Step steps[] = {
      {"unlocked, time passing", 10000, nullptr, 3000, 5000},
      {"locked", 0, &lock, 3000, 5000},
      {"a second after", 1000, nullptr, 2000, 4000},
      {"locked again: the first lock counts", 500, &lock, 1500, 3500},
      {"the default time has run out", 1500, nullptr, 0, 2000},
      {"long after: no wrap", 600000, nullptr, 0, 0},
      {"unlocked", 0, &unlock, 3000, 5000},
      {"locked anew", 100, &lock, 3000, 5000},
      {"counting from the new lock", 2999, nullptr, 1, 2001},
  };
  for (const Step& step : steps) {
    clock->advance(step.advance_ms);
    if (step.request != nullptr) {
      EXPECT_EQ(ok_body(*step.request), Bytes()) << step.what;
    }
    EXPECT_EQ(locked_access(nullptr), step.own_left) << step.what;
    EXPECT_EQ(locked_access(kSidB), step.other_left) << step.what;
  }
}

TEST_F(VaultDeviceTest, HandsOverAndDiscardsTheCallersSingleSignOnRecord) {
  const Bytes kNone = {0x00, 0xA5, 0x84, 0x80, 0x80, 0x0C};
  EXPECT_EQ(ok_body({0x08, 0x0E}), kNone);

  VaultControlClient control;
  SsoRecord record;
  record.sid = u"S-1-5-21-1-2-3-1001";
  const char* texts[] = {"pin", "CONTOSO", "alice", "card", "x"};
  for (size_t i = 0; i < 5; ++i) record.fields[i].emplace(texts[i], texts[i] + strlen(texts[i]));
  ASSERT_EQ(control.seed_sso(record), static_cast<DWORD>(ERROR_SUCCESS));
  Bytes full = cat({{0x8A, 0x01, 0x03},
                    text("pin"),
                    {0x92, 0x01, 0x07},
                    text("CONTOSO"),
                    {0x9A, 0x01, 0x05},
                    text("alice"),
                    {0xA2, 0x01, 0x04},
                    text("card"),
                    {0xAA, 0x01, 0x01},
                    text("x")});
  EXPECT_EQ(ok_body({0x08, 0x0E}), cat({{0x82, 0x01, static_cast<uint8_t>(full.size())}, full}));

  act_as(kSidB);
  EXPECT_EQ(ok_body({0x08, 0x0E}), kNone) << "another user's record is not handed over";
  act_as(kSidA);

  record.fields[4].reset();  // a record without field 21
  ASSERT_EQ(control.seed_sso(record), static_cast<DWORD>(ERROR_SUCCESS));
  Bytes partial(full.begin(), full.end() - 4);
  EXPECT_EQ(ok_body({0x08, 0x0E}),
            cat({{0x82, 0x01, static_cast<uint8_t>(partial.size())}, partial}));

  EXPECT_EQ(ok_body({0x08, 0x0F}), Bytes());
  EXPECT_EQ(ok_body({0x08, 0x0E}), kNone);
  EXPECT_EQ(ok_body({0x08, 0x0F}), Bytes()) << "discarding nothing succeeds";
}

struct FaultCase {
  const char* name;
  FaultKind kind;
  uint32_t value;
  uint32_t operation;
  Bytes body;
  // Expected raw reply of operation 5 (ping) under the fault.
  Bytes expected;
};

TEST_F(VaultDeviceTest, QueuedFaultsShapeTheNextMatchingReply) {
  const Bytes magic = {0xEF, 0xBE, 0xFE, 0xCA}, zero4 = {0, 0, 0, 0};
  const FaultCase cases[] = {
      {"header status",
       FaultKind::kHeaderStatus,
       0xC000022B,
       0,
       {},
       cat({magic, zero4, {0x2B, 0x02, 0x00, 0xC0}, zero4})},
      {"reply status",
       FaultKind::kReplyStatus,
       0xC000022B,
       5,
       {},
       cat({magic, zero4, zero4, {6, 0, 0, 0}, kAlreadyHeld})},
      {"reply status zero",
       FaultKind::kReplyStatus,
       0,
       0,
       {},
       cat({magic, zero4, zero4, {2, 0, 0, 0}, {0, 0}})},
      {"truncated", FaultKind::kTruncate, 10, 0, {}, cat({magic, zero4, {0, 0}})},
      {"bad magic",
       FaultKind::kBadMagic,
       0,
       0,
       {},
       cat({{0xEF, 0xBE, 0xAD, 0xDE}, zero4, zero4, zero4})},
      {"length over",
       FaultKind::kLengthDelta,
       3000,
       0,
       {},
       cat({magic, zero4, zero4, {0xB8, 0x0B, 0, 0}})},
      {"body",
       FaultKind::kReplaceBody,
       0,
       5,
       {0x12, 0x01, 0x00},
       cat({magic, zero4, zero4, {3, 0, 0, 0}, {0x12, 0x01, 0x00}})},
  };
  VaultControlClient control;
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    VaultFault fault;
    fault.kind = c.kind;
    fault.value = c.value;
    fault.operation = c.operation;
    fault.body.assign(c.body.begin(), c.body.end());
    ASSERT_EQ(control.push_fault(fault), static_cast<DWORD>(ERROR_SUCCESS));
    Reply r = send({0x08, 0x05});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.out, c.expected);
    EXPECT_EQ(send({0x08, 0x05}).out, cat({magic, zero4, zero4, zero4})) << "one reply only";
  }
}

TEST_F(VaultDeviceTest, FaultForOneOperationWaitsForIt) {
  VaultControlClient control;
  VaultFault fault;
  fault.kind = FaultKind::kReplyStatus;
  fault.value = 0xC0000001;
  fault.operation = kOpLoadKey;
  ASSERT_EQ(control.push_fault(fault), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(ok_body({0x08, 0x0A}), (Bytes{0x60, 0x00}));
  EXPECT_EQ(ok_body(load_body(1)), (Bytes{0x00, 0x81, 0x80, 0x80, 0x80, 0x0C}));
  EXPECT_EQ(ok_body({0x08, 0x0A}), (Bytes{0x60, 0x00})) << "the failed load loaded nothing";
  EXPECT_EQ(ok_body(load_body(1)), Bytes());
}

TEST_F(VaultDeviceTest, LengthOverTheRoomThenMismatchGivesWhatTheRetryNeeds) {
  // First reply claims 3000 bytes within a 1024 room; the retry with 3000 sees a length that
  // still differs from what came back, not above the room.
  VaultControlClient control;
  VaultFault over;
  over.kind = FaultKind::kLengthDelta;
  over.value = 3000;
  VaultFault off_by_five = over;
  off_by_five.value = 5;
  ASSERT_EQ(control.push_fault(over), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(control.push_fault(off_by_five), static_cast<DWORD>(ERROR_SUCCESS));
  Reply first = send({0x08, 0x05});
  EXPECT_EQ(first.length(), 3000u);
  EXPECT_EQ(first.returned, 16u);
  Reply second = send({0x08, 0x05}, 3000);
  EXPECT_EQ(second.length(), 5u);
  EXPECT_EQ(second.returned, 16u);
}

struct BadRequest {
  const char* name;
  Bytes input;  // raw, with its own framing
  uint32_t header_status;
  Bytes body;
};

TEST_F(VaultDeviceTest, RefusesBadRequests) {
  const Bytes head = cat({{0xEF, 0xBE, 0xFE, 0xCA}, Bytes(12, 0)});
  const Bytes invalid = {0x00, 0x8D, 0x80, 0x80, 0x80, 0x0C};  // 0xC000000D
  const BadRequest cases[] = {
      {"shorter than the header", {0xEF, 0xBE, 0xFE, 0xCA, 0, 0}, 0xC000000D, {}},
      {"wrong magic", cat({{0xEE, 0xBE, 0xFE, 0xCA}, Bytes(12, 0), {0x08, 0x05}}), 0xC000000D, {}},
      {"no operation", cat({head, {0x10, 0x05}}), 0, invalid},
      {"unknown operation", cat({head, {0x08, 0x0D}}), 0, {0x00, 0x90, 0x80, 0x80, 0x80, 0x0C}},
      {"GUID of 15 bytes",
       cat({head, {0x08, 0x04, 0x18, 0x1F, 0x42, 0x01, 0x01}, ld(0x12, Bytes(15, 0x2B))}), 0,
       invalid},
      {"no secret", cat({head, {0x08, 0x04, 0x18, 0x1F}, ld(0x12, guid_of(1))}), 0, invalid},
      {"algorithm above a byte",
       cat({head, {0x08, 0x04, 0x18, 0x80, 0x02, 0x42, 0x01, 0x01}, ld(0x12, guid_of(1))}), 0,
       invalid},
      {"wire type 5", cat({head, {0x08, 0x0A, 0x4D, 1, 2, 3, 4}}), 0, invalid},
      {"length past the end", cat({head, {0x08, 0x0A, 0x4A, 0x05, 0x53}}), 0, invalid},
      {"four-byte UTF-8 in a SID", cat({head, {0x08, 0x0A, 0x4A, 0x04, 0xF0, 0x9F, 0x98, 0x80}}), 0,
       invalid},
      {"overlong UTF-8 in a name", cat({head, load_body(1), {0x32, 0x02, 0xC0, 0xAF}}), 0, Bytes()},
  };
  for (const BadRequest& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = call_raw(device_, c.input, 1040);
    ASSERT_TRUE(r.ok);
    ASSERT_GE(r.returned, 16u);
    EXPECT_EQ(r.status(), c.header_status);
    EXPECT_EQ(r.body(), c.body);
  }
  // The overlong name came after a good one: the first field 6 is the one read.
  EXPECT_EQ(ok_body({0x08, 0x0A}), (Bytes{0x60, 0x01}));
}

TEST_F(VaultDeviceTest, TextsComeBackAsTheyWereSent) {
  // U+0800 as three bytes, a lone surrogate as three bytes.
  Bytes provider = {'P', 0xE0, 0xA0, 0x80, 0xED, 0xA0, 0x80};
  Bytes body =
      cat({{0x08, 0x04, 0x18, 0x1F, 0x42, 0x01, 0x07}, ld(0x12, guid_of(9)), ld(0x22, provider)});
  EXPECT_EQ(ok_body(body), Bytes());
  Bytes record = cat({ld(0x12, guid_of(9)), {0x18, 0x1F}, ld(0x22, provider), {0x42, 0x01, 0x07}});
  EXPECT_EQ(ok_body({0x08, 0x08}), ld(0x12, record));
}

TEST_F(VaultDeviceTest, OtherControlCodesAreNotFunctions) {
  Reply r = call_raw(device_, {0xEF, 0xBE, 0xFE, 0xCA}, 64, 0x222EE8);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_INVALID_FUNCTION));
}

}  // namespace
}  // namespace zph::vault::test
