// Framing, the reply-room retry, the status rules and the text encodings of one driver call,
// against a scripted device.
#include "clients/ProtocolBuffersDriverCall.h"

#include <gtest/gtest.h>

#include "VaultClientTestSupport.h"
#include "base/SecureBuffer.h"
#include "clients/NK_vault_driver_com.h"

namespace zph::vaultclient::test {
namespace {

using Call = ProtocolBuffersDriverCall;

class DriverCallTest : public ::testing::Test {
 protected:
  void SetUp() override { zph::platform::register_device(u"VyrQOLMV", device_); }
  void TearDown() override { zph::platform::unregister_device(u"VyrQOLMV"); }

  TempRoot root_;
  std::shared_ptr<ScriptedDevice> device_ = std::make_shared<ScriptedDevice>();
};

TEST_F(DriverCallTest, FramesTheBodyBehindMagicAndZerosWithTheReplyRoom) {
  device_->push(frame({}));
  NK_vault_driver_com client;
  Call call(client);
  call.writeVarintField(1, 5);
  EXPECT_EQ(call.callUnchecked(), 0);
  auto requests = device_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].input, cat({u32le(0xCAFEBEEF), Bytes(12, 0), {0x08, 0x05}}));
  EXPECT_EQ(requests[0].room, 1024u + 16u);
}

TEST_F(DriverCallTest, LongerReplySendsTheSameRequestAgainWithTheRoomItAsked) {
  device_->push(frame(0, 3000));  // header only: the body did not fit
  device_->push(frame(Bytes(3000, 0x08 /* field 1 varint tags: 08 08 ... */)));
  NK_vault_driver_com client;
  Call call(client);
  call.writeVarintField(1, 8);
  EXPECT_EQ(call.callUnchecked(), 0);
  auto requests = device_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].input, requests[0].input);
  EXPECT_EQ(requests[1].room, 3016u);
}

TEST_F(DriverCallTest, SecondMismatchNotAboveTheRoomIsRefused) {
  device_->push(frame(0, 3000));
  device_->push(frame(0, 2000, Bytes(10, 0)));
  NK_vault_driver_com client;
  Call call(client);
  call.writeVarintField(1, 8);
  EXPECT_EQ(call.callUnchecked(), E_INVALIDARG);
  EXPECT_EQ(device_->requests().size(), 2u);
}

TEST_F(DriverCallTest, RoomGrowsOnlyABoundedNumberOfTimes) {
  for (uint32_t i = 0; i < 10; ++i) device_->push(frame(0, 2000 + 1000 * i));
  NK_vault_driver_com client;
  Call call(client);
  call.writeVarintField(1, 8);
  EXPECT_EQ(call.callUnchecked(), E_INVALIDARG);
  EXPECT_EQ(device_->requests().size(), static_cast<size_t>(Call::kMaxSends));
}

TEST_F(DriverCallTest, HeaderLengthAboveTheCapIsRefusedWithoutResending) {
  device_->push(frame(0, 0x20000001));
  device_->push(frame(0, 0xFFFFFFF0));
  NK_vault_driver_com client;
  for (int i = 0; i < 2; ++i) {
    Call call(client);
    call.writeVarintField(1, 8);
    EXPECT_EQ(call.callUnchecked(), E_INVALIDARG);
  }
  EXPECT_EQ(device_->requests().size(), 2u);
}

struct StatusCase {
  const char* name;
  Bytes reply;
  int32_t send;
  int32_t status;  // readStatus, when the send succeeded
};

TEST_F(DriverCallTest, StatusRules) {
  const int32_t kMalformedStatus = static_cast<int32_t>(0xD000A083u);
  const StatusCase cases[] = {
      {"no field 0", frame({0x60, 0x03}), 0, 0},
      {"status 0 in field 0", frame({0x00, 0x00}), 0, 0x10000000},
      {"already loaded, 5-byte varint", frame({0x00, 0xAB, 0x84, 0x80, 0x80, 0x0C}), 0,
       static_cast<int32_t>(0xD000022Bu)},
      {"already loaded, 10-byte varint",
       frame({0x00, 0xAB, 0x84, 0x80, 0x80, 0xFC, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), 0,
       static_cast<int32_t>(0xD000022Bu)},
      {"field 0 after another field", frame({0x60, 0x03, 0x00, 0x05}), 0, 0x10000005},
      {"field 0 length-delimited", frame({0x02, 0x01, 0x00}), 0, kMalformedStatus},
      {"varint runs past the end", frame({0x60, 0x83}), 0, kMalformedStatus},
      {"length runs past the end", frame({0x12, 0x05, 0x00}), 0, kMalformedStatus},
      {"wire type 1", frame({0x61, 0, 0, 0, 0, 0, 0, 0, 0}), 0, kMalformedStatus},
      {"negative header status", frame(0xC000022B, 0), static_cast<int32_t>(0xD000022Bu), 0},
      {"bad magic", cat({u32le(0xDEADBEEF), Bytes(12, 0)}), E_INVALIDARG, 0},
      {"shorter than a header", Bytes{0xEF, 0xBE, 0xFE, 0xCA}, E_INVALIDARG, 0},
      {"length below the bytes returned", frame(0, 1, {0x00, 0x00}), E_INVALIDARG, 0},
  };
  NK_vault_driver_com client;
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    device_->push(c.reply);
    Call call(client);
    call.writeVarintField(1, 5);
    int32_t send = call.callUnchecked();
    EXPECT_EQ(send, c.send);
    if (send == 0) {
      EXPECT_EQ(call.readStatus(), c.status);
    }
  }
}

TEST(DriverCallNoDevice, DeviceControlErrorBecomesAnHresult) {
  TempRoot root;
  NK_vault_driver_com client;  // nothing serves the vault
  ASSERT_EQ(client.handle(), INVALID_HANDLE_VALUE);
  Call call(client);
  call.writeVarintField(1, 5);
  EXPECT_EQ(call.callUnchecked(), static_cast<int32_t>(0x80070006u));
}

TEST_F(DriverCallTest, RequestBodyIsZeroFilledAfterTheCall) {
  device_->push(frame(0xC0000001, 0));  // a failure, too, leaves nothing behind
  const uint8_t secret[40] = {0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A};
  NK_vault_driver_com client;
  Call call(client);
  call.writeVarintField(1, 4);
  call.writeBytes(8, secret, sizeof(secret));  // grows the buffer past 16 and 32 bytes
  size_t length = call.requestLength();
  ASSERT_EQ(length, 2u + 2u + sizeof(secret));
  EXPECT_EQ(call.requestBytes()[4], 0x5A);
  EXPECT_LT(call.callUnchecked(), 0);
  EXPECT_EQ(Bytes(call.requestBytes(), call.requestBytes() + length), Bytes(length, 0));
  // The device saw the secret intact.
  EXPECT_EQ(device_->requests().at(0).input.at(16 + 4), 0x5A);
}

TEST_F(DriverCallTest, TextsAreWrittenUnitByUnitAsUtf8) {
  device_->push(frame({}));
  NK_vault_driver_com client;
  Call call(client);
  call.writeStringW(4, u"A\u00E9\u0800\U0001F600");  // the pair as two 3-byte units
  call.writeStringA(9, "S-\x80\xFF");                // Latin-1
  call.writeStringW(5, u"");
  ASSERT_EQ(call.callUnchecked(), 0);
  const Bytes input = device_->requests().at(0).input;
  Bytes body(input.begin() + 16, input.end());
  EXPECT_EQ(body,
            cat({{0x22, 12, 'A', 0xC3, 0xA9, 0xE0, 0xA0, 0x80, 0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80},
                 {0x4A, 6, 'S', '-', 0xC2, 0x80, 0xC3, 0xBF},
                 {0x2A, 0}}));
}

TEST(DriverCallUtf8, ReadsOnlyTheOneToThreeByteForms) {
  struct Case {
    Bytes utf8;
    bool ok;
    std::u16string text;
  };
  const Case cases[] = {
      {{'a', 0xC3, 0xA9, 0xE0, 0xA0, 0x80}, true, u"a\u00E9\u0800"},
      {{0xED, 0xA0, 0xBD}, true, std::u16string(1, char16_t(0xD83D))},
      {{}, true, u""},
      {{0xF0, 0x9F, 0x98, 0x80}, false, u""},
      {{0xC3}, false, u""},
      {{0xE0, 0xA0}, false, u""},
      {{0x80}, false, u""},
      {{0xC3, 0x41}, false, u""},
  };
  for (const Case& c : cases) {
    size_t units = 0;
    int32_t r = Call::readUtf8(c.utf8.data(), c.utf8.size(), nullptr, &units);
    EXPECT_EQ(r >= 0, c.ok);
    if (!c.ok) {
      EXPECT_EQ(r, Call::kMalformed);
      continue;
    }
    std::u16string out(units, u'\0');
    ASSERT_EQ(Call::readUtf8(c.utf8.data(), c.utf8.size(), out.data(), &units), 0);
    EXPECT_EQ(out, c.text);
  }
}

TEST_F(DriverCallTest, FieldLengthsAboveTheCapAreMalformed) {
  // The announced length is over the cap, whatever the bytes that follow.
  device_->push(frame({0x12, 0x81, 0x80, 0x80, 0x80, 0x02}));
  NK_vault_driver_com client;
  Call call(client);
  call.writeVarintField(1, 8);
  ASSERT_EQ(call.callUnchecked(), 0);
  ASSERT_EQ(call.findField(2), 0);
  const uint8_t* data = nullptr;
  size_t length = 0;
  EXPECT_EQ(call.readLengthDelimited(&data, &length), Call::kMalformed);
}

}  // namespace
}  // namespace zph::vaultclient::test
