// The freed-memory watch itself: watches held together each see their own pattern, and
// BSTR blocks, which are not C++ heap blocks, are seen too.
#include "FreedMemoryWatch.h"

#include <gtest/gtest.h>

#include "platform/oleauto.h"

namespace {

const char kFirst[] = "first-secret";
const char kSecond[] = "second-secret";

TEST(FreedMemoryWatch, TwoWatchesEachCountTheirOwnPattern) {
  zph::test::FreedMemoryWatch first(kFirst, sizeof(kFirst) - 1);
  zph::test::FreedMemoryWatch second(kSecond, sizeof(kSecond) - 1);
  zph::test::freeUnwipedCopy(kFirst, sizeof(kFirst));
  EXPECT_EQ(first.blocksHoldingPattern(), 1u);
  EXPECT_EQ(second.blocksHoldingPattern(), 0u);
  zph::test::freeUnwipedCopy(kSecond, sizeof(kSecond));
  zph::test::freeUnwipedCopy(kSecond, sizeof(kSecond));
  EXPECT_EQ(first.blocksHoldingPattern(), 1u);
  EXPECT_EQ(second.blocksHoldingPattern(), 2u);
}

TEST(FreedMemoryWatch, ALaterWatchStartsItsOwnCount) {
  zph::test::FreedMemoryWatch first(kFirst, sizeof(kFirst) - 1);
  zph::test::freeUnwipedCopy(kFirst, sizeof(kFirst));
  zph::test::FreedMemoryWatch later(kFirst, sizeof(kFirst) - 1);
  EXPECT_EQ(later.blocksHoldingPattern(), 0u);
  zph::test::freeUnwipedCopy(kFirst, sizeof(kFirst));
  EXPECT_EQ(first.blocksHoldingPattern(), 2u);
  EXPECT_EQ(later.blocksHoldingPattern(), 1u);
}

TEST(FreedMemoryWatch, SeesBstrBlocksAsTheyAreFreed) {
  BSTR text = SysAllocString(u"first-secret");
  ASSERT_NE(text, nullptr);
  zph::test::FreedMemoryWatch watch(u"first-secret", sizeof(u"first-secret") - 2);
  SysFreeString(text);
  EXPECT_EQ(watch.blocksFreed(), 1u);
  EXPECT_EQ(watch.blocksHoldingPattern(), 0u);  // SysFreeString wiped it
}

}  // namespace
