#pragma once

#include <google/protobuf/message_lite.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace zph::prototest {

// "0a 02 41 00" -> the four bytes; blanks and line breaks are ignored.
std::string bytesFromHex(std::string_view hex);
// The bytes as lower-case hex pairs separated by single blanks.
std::string hexOf(const std::string& bytes);
// The same hex text in hexOf's form, so literals can be laid out freely.
std::string normalisedHex(std::string_view hex);
// The UTF-16LE bytes of a wide text, no terminator.
std::string utf16le(std::u16string_view text);

// A test fixture that fails the test on any message the protobuf runtime logs
// (for example an invalid-UTF-8 complaint or a missing-required-field report),
// unless the test announced it with expectLog.
class ProtoLogGuard : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The next logged message must contain this text.
  void expectLog(std::string fragment);
  const std::vector<std::string>& logged() const;

 private:
  std::vector<std::string> expected_;
};

// One message sample and the bytes it must serialise to.
struct GoldenCase {
  const char* name;
  const char* type_name;
  std::function<std::unique_ptr<google::protobuf::MessageLite>()> build;
  std::string hex;
};

inline void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

inline std::string goldenCaseName(const ::testing::TestParamInfo<GoldenCase>& info) {
  return info.param.name;
}

class GoldenTest : public ProtoLogGuard, public ::testing::WithParamInterface<GoldenCase> {};

// A new T, filled by fill, for a GoldenCase's build.
template <typename T, typename Fill>
std::unique_ptr<google::protobuf::MessageLite> made(Fill fill) {
  auto m = std::make_unique<T>();
  fill(m.get());
  return m;
}

// Serialises the sample, compares with the golden bytes, parses the golden
// bytes into a fresh instance and checks it is initialised and serialises to
// the same bytes again.
void checkGolden(const GoldenCase& c);

}  // namespace zph::prototest
