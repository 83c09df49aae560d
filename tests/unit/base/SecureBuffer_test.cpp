#include "base/SecureBuffer.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "FreedMemoryWatch.h"
#include "base/Exceptions.h"

namespace {

using vyr::zph::base::ExceptionStack;
using vyr::zph::base::SecureBuffer;

std::vector<uint8_t> bytesOf(const SecureBuffer& b) {
  if (b.isEmpty()) return {};
  return std::vector<uint8_t>(b.data(), b.data() + b.size());
}

SecureBuffer bufferOf(const char* text) { return SecureBuffer(text, std::strlen(text)); }

// Runs f, which must throw an ExceptionStack, and answers its describe() and code.
template <typename F>
std::pair<std::string, uint32_t> failureOf(F f) {
  try {
    f();
  } catch (const ExceptionStack& e) {
    return {e.describe(), e.getErrorCode()};
  }
  return {"no exception", 0};
}

TEST(SecureBuffer, ConstructionForms) {
  EXPECT_TRUE(SecureBuffer().isEmpty());
  EXPECT_EQ(bytesOf(SecureBuffer(std::u16string(u"ab"))), (std::vector<uint8_t>{0x61, 0, 0x62, 0}));
  EXPECT_EQ(bytesOf(SecureBuffer(std::u16string(u"\u20ac\U0001F600"))),
            (std::vector<uint8_t>{0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE}));
  EXPECT_TRUE(SecureBuffer(std::u16string()).isEmpty());
  SecureBuffer original = bufferOf("key");
  SecureBuffer copy(original);
  EXPECT_EQ(copy.toString(), "key");
  EXPECT_TRUE(SecureBuffer(SecureBuffer()).isEmpty());
  SecureBuffer moved(std::move(copy));
  EXPECT_EQ(moved.toString(), "key");
  EXPECT_TRUE(copy.isEmpty());
}

TEST(SecureBuffer, FailuresCarryTheirLinesAndCodes) {
  SecureBuffer empty;
  const SecureBuffer& const_empty = empty;
  SecureBuffer two = bufferOf("ab");
  const SecureBuffer& const_two = two;
  struct Case {
    std::pair<std::string, uint32_t> failure;
    const char* describe;
    uint32_t code;
  };
  const Case cases[] = {
      {failureOf([] { SecureBuffer(nullptr, 3); }),
       "SecureBuffer.cpp(391): BufferInvalidDataException: ", 9202},
      {failureOf([] { SecureBuffer("x", 0); }),
       "SecureBuffer.cpp(391): BufferInvalidDataException: ", 9202},
      {failureOf([&] { two.assign(nullptr, 1); }),
       "SecureBuffer.cpp(391): BufferInvalidDataException: ", 9202},
      {failureOf([&] { two.shrink(3); }),
       "SecureBuffer.cpp(297): BufferInvalidParameterException: shrink to larger size requested",
       9203},
      {failureOf([&] { two.append(nullptr, 0); }),
       "SecureBuffer.cpp(444): BufferInvalidDataException: ", 9202},
      {failureOf([&] { empty.data(); }), "SecureBuffer.cpp(462): BufferNotSetException: ", 9200},
      {failureOf([&] { const_empty.data(); }), "SecureBuffer.cpp(480): BufferNotSetException: ",
       9200},
      {failureOf([&] { empty.toString(); }), "SecureBuffer.cpp(498): BufferNotSetException: ",
       9200},
      {failureOf([&] { const_empty.at(0); }), "SecureBuffer.cpp(523): BufferNotSetException: ",
       9200},
      {failureOf([&] { const_two.at(2); }),
       "SecureBuffer.cpp(527): BufferIndexOutOfBoundsException: ", 9201},
      {failureOf([&] { empty.at(0); }),
       "SecureBuffer.cpp(550): BufferNotSetException: Buffer not set", 9200},
      {failureOf([&] { two.at(2); }),
       "SecureBuffer.cpp(554): BufferIndexOutOfBoundsException: Out of bounds", 9201},
      {failureOf([&] { two.equals(nullptr, 0); }),
       "SecureBuffer.cpp(605): BufferInvalidDataException: Invalid data", 9202},
      {failureOf([&] { empty.equals(nullptr, 2); }),
       "SecureBuffer.cpp(605): BufferInvalidDataException: Invalid data", 9202},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.failure.first, c.describe);
    EXPECT_EQ(c.failure.second, c.code) << c.describe;
  }
  EXPECT_EQ(two.toString(), "ab");  // failed calls changed nothing
}

TEST(SecureBuffer, Equality) {
  SecureBuffer empty;
  SecureBuffer full = bufferOf("abc");
  EXPECT_TRUE(empty.equals(nullptr, 0));
  EXPECT_TRUE(empty.equals(SecureBuffer()));
  EXPECT_FALSE(empty.equals(full));
  EXPECT_FALSE(full.equals(empty));
  EXPECT_TRUE(full == bufferOf("abc"));
  EXPECT_TRUE(full != bufferOf("abd"));
  EXPECT_TRUE(full != bufferOf("ab"));
  EXPECT_FALSE(full.equals("abc", 0));
  EXPECT_TRUE(full.equals("abc", 3));
}

TEST(SecureBuffer, ResizeAndShrink) {
  SecureBuffer b = bufferOf("\x01\x02\x03\x04");
  b.resize(8, false);
  EXPECT_EQ(bytesOf(b), std::vector<uint8_t>(8, 0));

  b.assign("\x01\x02\x03\x04", 4);
  b.resize(8, true);
  EXPECT_EQ(bytesOf(b), (std::vector<uint8_t>{1, 2, 3, 4, 0, 0, 0, 0}));
  b.resize(2, true);
  EXPECT_EQ(bytesOf(b), (std::vector<uint8_t>{1, 2}));
  b.resize(6, true);  // within the storage: the bytes that left must have been wiped
  EXPECT_EQ(bytesOf(b), (std::vector<uint8_t>{1, 2, 0, 0, 0, 0}));
  b.resize(0, true);
  EXPECT_TRUE(b.isEmpty());

  b.assign("abcd", 4);
  b.shrink(4);
  EXPECT_EQ(b.toString(), "abcd");
  b.shrink(1);
  EXPECT_EQ(b.toString(), "a");
  b.resize(4, true);
  EXPECT_EQ(bytesOf(b), (std::vector<uint8_t>{'a', 0, 0, 0}));
  b.clear();
  EXPECT_TRUE(b.isEmpty());
  b.resize(3, true);
  EXPECT_EQ(bytesOf(b), std::vector<uint8_t>(3, 0));
}

TEST(SecureBuffer, AssignAndAppendForms) {
  SecureBuffer b = bufferOf("old contents");
  b.assign(std::string("new"));
  EXPECT_EQ(b.toString(), "new");
  b.assign(std::u16string(u"a"));
  EXPECT_EQ(bytesOf(b), (std::vector<uint8_t>{'a', 0}));
  b.assign(std::string());
  EXPECT_TRUE(b.isEmpty());
  b.assign(bufferOf("xyz"));
  EXPECT_EQ(b.toString(), "xyz");
  b.assign(SecureBuffer());
  EXPECT_TRUE(b.isEmpty());

  b.append(std::string("12"));
  b.append(bufferOf("34"));
  b.append("56", 2);
  EXPECT_EQ(b.toString(), "123456");
  b.append(std::string());
  b.append(SecureBuffer());
  EXPECT_EQ(b.toString(), "123456");

  b.at(0) = '9';
  const SecureBuffer& c = b;
  EXPECT_EQ(c.at(0), '9');
  b.wipe();
  EXPECT_EQ(bytesOf(b), std::vector<uint8_t>(6, 0));
}

TEST(SecureBuffer, SelfAssignmentAndBytesFromItself) {
  SecureBuffer b = bufferOf("secret");
  b.assign(b);
  EXPECT_EQ(b.toString(), "secret");
  SecureBuffer& alias = b;
  b = alias;
  EXPECT_EQ(b.toString(), "secret");

  b.assign(b.data() + 2, 3);  // "cre", taken from inside the old contents
  EXPECT_EQ(b.toString(), "cre");
  b.append(b);
  EXPECT_EQ(b.toString(), "crecre");
  b.append(b.data() + 1, 2);
  EXPECT_EQ(b.toString(), "crecrere");
  b.assign(b.data(), b.size());
  EXPECT_EQ(b.toString(), "crecrere");
}

const char kSecret[] = "K3y-M@terial#1";

TEST(SecureBufferWipe, TheWatchSeesAnUnwipedBlock) {
  zph::test::FreedMemoryWatch watch(kSecret, sizeof(kSecret) - 1);
  zph::test::freeUnwipedCopy(kSecret, sizeof(kSecret));
  EXPECT_EQ(watch.blocksHoldingPattern(), 1u);
}

TEST(SecureBufferWipe, NoFreedBlockHoldsTheSecret) {
  zph::test::FreedMemoryWatch watch(kSecret, sizeof(kSecret) - 1);
  {
    SecureBuffer a(kSecret, sizeof(kSecret) - 1);
    SecureBuffer copy(a);
    SecureBuffer grown(a);
    grown.append("more", 4);  // growth moves to new storage
    grown.resize(200, true);  // and again
    SecureBuffer replaced(a);
    replaced.assign("0123456789abcdefghijklmnopqrstuvwxyz", 36);  // copy-over into new storage
    SecureBuffer assigned;
    assigned = a;
    assigned = SecureBuffer();
    SecureBuffer moved(std::move(copy));
    SecureBuffer self(a);
    self.assign(self.data() + 1, 5);
    self.append(self);
  }
  EXPECT_GT(watch.blocksFreed(), 6u);
  EXPECT_EQ(watch.blocksHoldingPattern(), 0u);
}

TEST(SecureBufferWipe, ShrinkingLeavesNoBytesBehindTheUsedRange) {
  SecureBuffer b(kSecret, sizeof(kSecret) - 1);
  b.shrink(3);
  b.resize(sizeof(kSecret) - 1, true);
  EXPECT_EQ(std::memcmp(b.data(), "K3y", 3), 0);
  for (size_t i = 3; i < b.size(); ++i) EXPECT_EQ(b.at(i), 0) << i;
  b.resize(2, true);
  b.resize(sizeof(kSecret) - 1, true);
  for (size_t i = 2; i < b.size(); ++i) EXPECT_EQ(b.at(i), 0) << i;
}

// The VmFlags of the mapping that holds p, as /proc/self/smaps lists them; empty when none does.
std::string vmFlagsOf(const void* p) {
  const auto address = reinterpret_cast<uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    unsigned long begin = 0;
    unsigned long end = 0;
    char dash = 0;
    std::istringstream header(line);
    if (header >> std::hex >> begin >> dash >> end && dash == '-') {
      inside = begin <= address && address < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line.substr(8) + " ";
    }
  }
  return {};
}

bool pageLockWorks() {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* probe = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (probe == MAP_FAILED) return false;
  const bool locked = syscall(SYS_mlock, probe, page) == 0;  // mlock() is a no-op under ASan
  munmap(probe, page);
  return locked;
}

// Sizes around the pool's slots and chunk, and past it (own pages).
const size_t kStorageSizes[] = {1, 16, 17, 4096, 65536, 65537, 3u << 20};

TEST(SecureBufferStorage, StaysOutOfCoreDumpsWhateverMadeIt) {
  const bool locks = pageLockWorks();
  for (size_t size : kStorageSizes) {
    const std::vector<uint8_t> bytes(size, 0x5A);
    SecureBuffer made(bytes.data(), size);
    SecureBuffer copied(made);
    SecureBuffer grown = bufferOf("k");
    grown.resize(size + 1, true);
    SecureBuffer appended = bufferOf("k");
    appended.append(bytes.data(), size);
    SecureBuffer wide(std::u16string(size, u'w'));
    for (const SecureBuffer* b : {&made, &copied, &grown, &appended, &wide}) {
      const std::string flags = vmFlagsOf(b->data());
      EXPECT_NE(flags.find(" dd "), std::string::npos) << size << ":" << flags;
      if (locks) {
        EXPECT_NE(flags.find(" lo "), std::string::npos) << size << ":" << flags;
      }
    }
    EXPECT_TRUE(made.equals(bytes.data(), size));
    EXPECT_TRUE(copied == made);
    EXPECT_EQ(appended.size(), size + 1);
    EXPECT_EQ(appended.at(size), 0x5A);
  }
}

TEST(SecureBufferStorage, BigBuffersKeepTheirBytesThroughGrowthAndShrinking) {
  const size_t big = 5u << 20;
  std::vector<uint8_t> pattern(big);
  for (size_t i = 0; i < big; ++i) pattern[i] = static_cast<uint8_t>(i * 31 + 7);
  SecureBuffer b(pattern.data(), 100);
  b.append(pattern.data() + 100, big - 100);
  EXPECT_TRUE(b.equals(pattern.data(), big));
  b.resize(2 * big, true);
  EXPECT_EQ(std::memcmp(b.data(), pattern.data(), big), 0);
  for (size_t i = big; i < 2 * big; i += 4093) ASSERT_EQ(b.at(i), 0) << i;
  b.shrink(10);
  b.resize(big, true);  // within the storage: what left the used range was wiped
  EXPECT_EQ(std::memcmp(b.data(), pattern.data(), 10), 0);
  for (size_t i = 10; i < big; i += 4093) ASSERT_EQ(b.at(i), 0) << i;
  SecureBuffer small = bufferOf("small");
  small = b;  // a big copy over a small slot
  EXPECT_TRUE(small == b);
  b = SecureBuffer();
  EXPECT_TRUE(b.isEmpty());
}

}  // namespace
