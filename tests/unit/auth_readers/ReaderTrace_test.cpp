// Commands carry PINs and replies deciphered keys: with tracing on, a whole card conversation,
// a failed one included, leaves none of their bytes in the trace file.
#include <gtest/gtest.h>

#include "ReaderDoubleFixture.h"
#include "auth/Readers/ReaderPcsc.h"
#include "unit/trace/TraceFileAccess.h"
#include "unit/trace/TraceFixture.h"

namespace {

using namespace readers_test;
using vyr::zph::auth::ReaderPcsc;

const std::u16string kReader = u"Traced Reader";
// VERIFY with the PIN "924617" and a reply holding key bytes.
const Bytes kVerify{0x00, 0x20, 0x00, 0x81, 0x06, 0x39, 0x32, 0x34, 0x36, 0x31, 0x37};
const Bytes kKeyReply{0xC4, 0x7E, 0x5B, 0xA9, 0xD3, 0x18, 0x90, 0x00};

class ReaderTrace : public TraceFixture {
 protected:
  void SetUp() override {
    TraceFixture::SetUp();
    enable_tracing();
    sd::install();
    sd::plugReader(kReader);
  }
  void TearDown() override {
    sd::uninstall();
    TraceFixture::TearDown();
  }
};

TEST_F(ReaderTrace, NoCommandOrReplyByteReachesTheTrace) {
  sd::insertCard(kReader, kAtr, SCARD_PROTOCOL_T1, [](const Bytes&) { return kKeyReply; });
  {
    ReaderPcsc reader(kReader.c_str());
    reader.beginTransaction();
    Bytes reply(256);
    EXPECT_EQ(
        reader.transmit(kVerify.data(), static_cast<unsigned>(kVerify.size()), reply.data(), 256),
        kKeyReply.size());
    EXPECT_THROW(reader.transmitStatus(kVerify.data(), static_cast<unsigned>(kVerify.size())),
                 vyr::zph::base::ExceptionStack);
    reader.endTransaction();
  }
  const std::string trace = trace_file();
  // The reader's own entry lines are there, so tracing was on.
  ASSERT_NE(trace.find(zph::test::utf16leBytes(u"ReaderPcsc::transmit")), std::string::npos);
  const Bytes pin(kVerify.begin() + 5, kVerify.end());
  const Bytes key(kKeyReply.begin(), kKeyReply.end() - 2);
  for (const Bytes* secret : {&pin, &key})
    for (const std::string& r : renditions(*secret)) EXPECT_EQ(trace.find(r), std::string::npos);
}

}  // namespace
