#include <set>

#include "CryptoModuleFixture.h"

namespace zph::cryptomodule::test {
namespace {

using RandSourceTest = CryptoModuleTest;

TEST_F(RandSourceTest, FillsExactlyTheAskedBytesWithChangingValues) {
  ModuleRef<TRVi_rand_source> rand = get<TRVi_rand_source>();
  std::vector<uint8_t> first(34, 0), second(34, 0);
  ASSERT_TRUE(rand->generate(32, first.data() + 1));
  ASSERT_TRUE(rand->generate(32, second.data() + 1));
  // The bytes around the asked range stay as they were.
  EXPECT_EQ(first[0], 0);
  EXPECT_EQ(first[33], 0);
  EXPECT_NE(first, second);
  std::set<uint8_t> distinct(first.begin() + 1, first.end() - 1);
  EXPECT_GT(distinct.size(), 8u);
}

TEST_F(RandSourceTest, ZeroLengthIsNothingToDoAndNullIsRefused) {
  ModuleRef<TRVi_rand_source> rand = get<TRVi_rand_source>();
  EXPECT_TRUE(rand->generate(0, nullptr));
  EXPECT_FALSE(rand->generate(16, nullptr));
}

}  // namespace
}  // namespace zph::cryptomodule::test
