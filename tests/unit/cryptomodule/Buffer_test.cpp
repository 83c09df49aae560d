#include "CryptoModuleFixture.h"

namespace zph::cryptomodule::test {
namespace {

using BufferTest = CryptoModuleTest;

TEST_F(BufferTest, SetReplacesAndNullWithZeroEmpties) {
  ModuleRef<TRVi_buffer> b = buffer({1, 2, 3});
  EXPECT_EQ(bytes_of(b.get()), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(b->set(nullptr, 0));
  EXPECT_EQ(b->size(), 0u);
  EXPECT_EQ(b->data(), nullptr);
  EXPECT_FALSE(b->set(nullptr, 4));
}

TEST_F(BufferTest, SetAndAppendFromTheBuffersOwnBytes) {
  ModuleRef<TRVi_buffer> b = buffer({1, 2, 3, 4});
  EXPECT_TRUE(b->append(b->data(), b->size()));
  EXPECT_EQ(bytes_of(b.get()), (std::vector<uint8_t>{1, 2, 3, 4, 1, 2, 3, 4}));
  EXPECT_TRUE(b->set(b->data() + 2, 3));
  EXPECT_EQ(bytes_of(b.get()), (std::vector<uint8_t>{3, 4, 1}));
  EXPECT_TRUE(b->assign(b.get()));
  EXPECT_EQ(bytes_of(b.get()), (std::vector<uint8_t>{3, 4, 1}));
}

TEST_F(BufferTest, ResizeKeepsThePrefixAndZeroFills) {
  ModuleRef<TRVi_buffer> b = buffer({9, 8, 7});
  EXPECT_TRUE(b->resize(5));
  EXPECT_EQ(bytes_of(b.get()), (std::vector<uint8_t>{9, 8, 7, 0, 0}));
  EXPECT_TRUE(b->resize(1));
  EXPECT_EQ(bytes_of(b.get()), (std::vector<uint8_t>{9}));
  b->clear();
  EXPECT_EQ(b->size(), 0u);
}

TEST_F(BufferTest, CopyToNeedsRoomForEveryByte) {
  ModuleRef<TRVi_buffer> b = buffer({5, 6, 7});
  uint8_t out[3] = {};
  EXPECT_FALSE(b->copy_to(out, 2));
  EXPECT_TRUE(b->copy_to(out, 3));
  EXPECT_EQ(out[2], 7);
  ModuleRef<TRVi_buffer> other = get<TRVi_buffer>();
  EXPECT_TRUE(other->assign(b.get()));
  EXPECT_EQ(bytes_of(other.get()), bytes_of(b.get()));
  EXPECT_FALSE(other->assign(nullptr));
}

}  // namespace
}  // namespace zph::cryptomodule::test
