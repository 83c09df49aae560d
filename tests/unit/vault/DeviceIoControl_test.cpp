// The platform's device I/O with a handler of the test's own: what reaches the handler and
// what the caller sees for each kind of answer.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "VaultTestSupport.h"
#include "platform/handles.h"

namespace zph::vault::test {
namespace {

class RecordingHandler : public zph::platform::DeviceHandler {
 public:
  DWORD control(const zph::platform::DeviceRequest& request, std::vector<BYTE>& output) override {
    std::lock_guard<std::mutex> guard(lock);
    last = request;
    output = answer;
    return error;
  }
  std::mutex lock;
  zph::platform::DeviceRequest last;
  std::vector<BYTE> answer;
  DWORD error = ERROR_SUCCESS;
};

class DeviceIoControlTest : public ::testing::Test {
 protected:
  void SetUp() override { zph::platform::register_device(u"TestDev", handler_); }
  void TearDown() override { zph::platform::unregister_device(u"TestDev"); }

  TempRoot root_;
  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
};

TEST_F(DeviceIoControlTest, HandsTheRequestAndTheCallersSidToTheHandler) {
  zph::platform::set_setting("identity_sid", "S-1-5-21-7-8-9-1005");
  HANDLE device = zph::platform::open_device(u"testdev");  // names ignore case
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  handler_->answer = {9, 8, 7};
  BYTE buffer[8] = {1, 2, 3, 4, 5};
  DWORD returned = 99;
  ASSERT_TRUE(
      DeviceIoControl(device, 0x222EEC, buffer, 5, buffer, sizeof buffer, &returned, nullptr));
  EXPECT_EQ(returned, 3u);
  EXPECT_EQ(handler_->last.input, (Bytes{1, 2, 3, 4, 5}))
      << "the input is taken before the output is written";
  EXPECT_EQ(handler_->last.code, 0x222EECu);
  EXPECT_EQ(handler_->last.output_room, 8u);
  EXPECT_EQ(handler_->last.caller_sid, u"S-1-5-21-7-8-9-1005");
  EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{9, 8, 7}));
  EXPECT_TRUE(CloseHandle(device));
}

TEST_F(DeviceIoControlTest, AnswerLongerThanTheRoomDeliversTheRoomWithMoreData) {
  HANDLE device = zph::platform::open_device(u"TestDev");
  handler_->answer = {1, 2, 3, 4, 5, 6};
  BYTE out[4] = {};
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(device, 1, nullptr, 0, out, sizeof out, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(returned, 4u);
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{1, 2, 3, 4}));
  CloseHandle(device);
}

TEST_F(DeviceIoControlTest, HandlerErrorsReachTheCallerWithNothingReturned) {
  HANDLE device = zph::platform::open_device(u"TestDev");
  handler_->answer = {1, 2};
  handler_->error = ERROR_GEN_FAILURE;
  BYTE out[4] = {};
  DWORD returned = 7;
  EXPECT_FALSE(DeviceIoControl(device, 1, nullptr, 0, out, sizeof out, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(out[0], 0);
  CloseHandle(device);
}

TEST_F(DeviceIoControlTest, RefusesOverlappedMissingCountsAndBadHandles) {
  HANDLE device = zph::platform::open_device(u"TestDev");
  BYTE out[4];
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(device, 1, nullptr, 0, out, 4, &returned,
                               reinterpret_cast<LPOVERLAPPED>(out)));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(DeviceIoControl(device, 1, nullptr, 0, out, 4, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(DeviceIoControl(device, 1, nullptr, 4, out, 4, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  CloseHandle(device);
  EXPECT_FALSE(DeviceIoControl(device, 1, nullptr, 0, out, 4, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(DeviceIoControlTest, MissingDevicesAreFilesNotFound) {
  // No handler and no socket; a name that would leave the device folder; a socket file
  // whose server is gone.
  std::string folder = zph::platform::root_subdir("devices");
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string stale = folder + "/Stale";
  std::strcpy(address.sun_path, stale.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);
  for (const char16_t* name : {u"VyrQOLMV", u"../VyrQOLMV", u"Stale"}) {
    SetLastError(0);
    EXPECT_EQ(zph::platform::open_device(name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  }
  zph::platform::unregister_device(u"TestDev");
  EXPECT_EQ(zph::platform::open_device(u"TestDev"), INVALID_HANDLE_VALUE);
}

}  // namespace
}  // namespace zph::vault::test
