// The module's door to the OS-token answer: the bytes it copies for the request code go back
// to the heap wiped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "module/ModuleAdapters.h"
#include "proto/NkZqDCBuffer.pb.h"
#include "unit/base/FreedMemoryWatch.h"
#include "unit/platform_system/fresh_root.h"

namespace {

using vyr::zph::authprovider::ModuleServerRequests;

class ModuleServerRequestsTest : public FreshRoot {};

TEST_F(ModuleServerRequestsTest, TheCopiedAnswerIsWipedBeforeItIsFreed) {
  const std::string secret = "protected OS key bytes that must not linger in the heap";
  struct Case {
    const char* name;
    std::string type;
  };
  // Both are refused before any store is opened; the answer is copied either way.
  const Case cases[] = {{"another type", "GetUserListRsp"}, {"no type", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NkZqProtoBuf envelope;
    envelope.set_data_type(c.type);
    envelope.set_version("1");
    envelope.set_pb_load(secret);
    envelope.set_serial_number(0);
    const std::string bytes = envelope.SerializeAsString();
    const std::vector<uint8_t> answer(bytes.begin(), bytes.end());
    ModuleServerRequests requests;
    zph::test::FreedMemoryWatch watch(secret.data(), secret.size());
    EXPECT_FALSE(requests.server_receive_ost(answer, nullptr));
    EXPECT_GT(watch.blocksFreed(), 0u);
    EXPECT_EQ(watch.blocksHoldingPattern(), 0u);
  }
}

}  // namespace
