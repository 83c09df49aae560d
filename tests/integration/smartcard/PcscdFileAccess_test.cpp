// SELECT and READ BINARY with GET RESPONSE on the real pcscd: the simulator plays the card of
// its PKCS #15 description file in the virtual reader driver's first slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "integration/readers/PcscdCardWait.h"
#include "VirtualCard.h"
#include "auth/Readers/ReaderPcsc.h"
#include "auth/Smartcard/TokenScIso7816.h"
#include "base/Context.h"
#include "platform/winscard.h"

namespace {

using readers_test::waitForCard;

using vyr::zph::auth::ReaderPcsc;
using vyr::zph::auth::TokenScIso7816;
using vyr::zph::base::SecureBuffer;
using zph::cards::Bytes;
using zph::cards::CardDescription;
using zph::cards::VirtualCard;

const std::u16string kSlot0 = u"Virtual PCD 00 00";
const Bytes kAid{0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35};

SecureBuffer bufferOf(const Bytes& bytes) { return SecureBuffer(bytes.data(), bytes.size()); }

// An empty buffer becomes empty Bytes without its data pointer being used.
Bytes toBytes(const SecureBuffer& buffer) {
  return buffer.isEmpty() ? Bytes{} : Bytes(buffer.data(), buffer.data() + buffer.size());
}

class PcscdFileAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(CardDescription::load(ZPH_CARDS_DIR "/pkcs15.card", m_description, error)) << error;
    // The slot must be empty first, so that the wait after the insertion sees this test's card and
    // not one left from an earlier test.
    ASSERT_TRUE(waitForCard(kSlot0, false)) << "pcscd is not serving Virtual PCD 00 00";
    m_card = std::make_unique<VirtualCard>(m_description);
    ASSERT_TRUE(m_card->insert(zph::cards::kVpcdPort, error)) << error;
    ASSERT_TRUE(waitForCard(kSlot0, true));
  }
  void TearDown() override {
    // GoogleTest runs this even when SetUp stopped at a failed assertion, so the pointer may still
    // be null, which reset allows. The card goes before the wait, which gives the next test an
    // empty slot.
    m_card.reset();
    waitForCard(kSlot0, false);
  }
  // The reference points into m_description, or to a static empty value when no path matches, so
  // it stays valid after the return.
  const Bytes& contentOf(std::vector<uint16_t> path) {
    for (const zph::cards::CardFile& file : m_description.files)
      if (file.path == path) return file.content;
    ADD_FAILURE() << "the description has no such file";
    static const Bytes none;
    return none;
  }

  CardDescription m_description;
  std::unique_ptr<VirtualCard> m_card;
};

TEST_F(PcscdFileAccess, SelectAndReadBinaryThroughGetResponse) {
  const Bytes& directory = contentOf({0x3F00, 0x5015, 0x4401});
  // Longer than the card's 32 bytes a reply: the rest waits behind 61xx.
  ASSERT_EQ(directory.size(), 44u);
  ASSERT_EQ(m_description.chunk, 32u);

  vyr::zph::base::Context context;
  ReaderPcsc reader(kSlot0.c_str());
  ASSERT_EQ(reader.beginTransaction(), 0);
  TokenScIso7816 files(&reader, &context);
  SecureBuffer fci;
  // P1 0x04 selects by application identifier; below, 0x00 selects by file identifier and 0x08 by
  // path.
  ASSERT_EQ(files.select(bufferOf(kAid), 0x04, 0x00, fci), 0x9000);
  // The application's control information names it.
  const Bytes aidFci = toBytes(fci);
  EXPECT_NE(std::search(aidFci.begin(), aidFci.end(), kAid.begin(), kAid.end()), aidFci.end());

  ASSERT_EQ(files.select(bufferOf({0x44, 0x01}), 0x00, 0x00, fci), 0x9000);
  // The 0x0B (11) bytes inside 6F are the size 0x002C (44), the descriptor 01 and the identifier
  // 4401.
  EXPECT_EQ(toBytes(fci),
            (Bytes{0x6F, 0x0B, 0x80, 0x02, 0x00, 0x2C, 0x82, 0x01, 0x01, 0x83, 0x02, 0x44, 0x01}));
  SecureBuffer out;
  // The status is that of the first reply: 44 - 32 leaves 12 bytes, hence 61 0C, while the buffer
  // already holds all 44.
  EXPECT_EQ(files.readBinary(0, 44, out), 0x610C);
  EXPECT_EQ(toBytes(out), directory);

  // By path from the master file, and a read inside one reply.
  ASSERT_EQ(files.select(bufferOf({0x50, 0x15, 0x44, 0x01}), 0x08, 0x00, fci), 0x9000);
  // Offset 40 plus 4 ends exactly at byte 44, and 4 bytes fit in one reply, so no 61xx comes.
  EXPECT_EQ(files.readBinary(40, 4, out), 0x9000);
  EXPECT_EQ(toBytes(out), Bytes(directory.end() - 4, directory.end()));

  EXPECT_EQ(files.select(bufferOf({0x44, 0x02}), 0x00, 0x00, fci), 0x6A82);
  // The same buffer served the earlier selects, so this shows that a failed one leaves no old
  // control information in it.
  EXPECT_TRUE(fci.isEmpty());
  reader.endTransaction();
}

}  // namespace
