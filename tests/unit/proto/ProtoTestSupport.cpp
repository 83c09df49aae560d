/*
 * Shared helpers for the message tests: conversion between hex text and bytes, a fixture that
 * captures the protobuf runtime's log, and the golden check in both directions. The log handler is
 * a plain function, so it stores messages in one global list, which SetUp empties and TearDown
 * compares with the fragments given to expectLog.
 */
#include "ProtoTestSupport.h"

#include <google/protobuf/stubs/logging.h>

#include <cctype>
#include <stdexcept>

namespace zph::prototest {

namespace {

std::vector<std::string> g_logged;

void recordLog(google::protobuf::LogLevel, const char* file, int line, const std::string& message) {
  g_logged.push_back(std::string(file) + ":" + std::to_string(line) + ": " + message);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw std::invalid_argument(std::string("not a hex digit: ") + c);
}

}  // namespace

std::string bytesFromHex(std::string_view hex) {
  std::string out;
  // Holds the first digit of a pair, or -1 when none is waiting; 0 would not do, as it is a valid
  // digit. "4b" stores 4, then pushes 4 * 16 + 11.
  int high = -1;
  for (char c : hex) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int d = hexDigit(c);
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<char>(high << 4 | d));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

std::string hexOf(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so that bytes from 80 up do not become negative indexes.
  for (unsigned char b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

std::string normalisedHex(std::string_view hex) { return hexOf(bytesFromHex(hex)); }

// Writes units as they are, low byte first, with no byte order mark or terminator: "E" gives 45
// 00.
std::string utf16le(std::u16string_view text) {
  std::string out;
  for (char16_t unit : text) {
    out.push_back(static_cast<char>(unit & 0xff));
    out.push_back(static_cast<char>(unit >> 8));
  }
  return out;
}

void ProtoLogGuard::SetUp() {
  g_logged.clear();
  google::protobuf::SetLogHandler(&recordLog);
}

void ProtoLogGuard::TearDown() {
  // A null handler makes protobuf drop its messages; it does not bring back the default output.
  google::protobuf::SetLogHandler(nullptr);
  ASSERT_LE(expected_.size(), g_logged.size()) << "an expected runtime log did not appear";
  for (size_t i = 0; i < g_logged.size(); ++i) {
    // Matching goes by position, so expectLog calls must follow the order of the logs. Messages
    // beyond the expected ones fail the test.
    if (i < expected_.size()) {
      EXPECT_NE(g_logged[i].find(expected_[i]), std::string::npos)
          << "expected a log containing \"" << expected_[i] << "\", got " << g_logged[i];
    } else {
      ADD_FAILURE() << "protobuf runtime logged: " << g_logged[i];
    }
  }
}

void ProtoLogGuard::expectLog(std::string fragment) { expected_.push_back(std::move(fragment)); }

const std::vector<std::string>& ProtoLogGuard::logged() const { return g_logged; }

void checkGolden(const GoldenCase& c) {
  const std::unique_ptr<google::protobuf::MessageLite> built = c.build();
  ASSERT_TRUE(built);
  EXPECT_EQ(built->GetTypeName(), c.type_name);
  ASSERT_TRUE(built->IsInitialized()) << built->InitializationErrorString();

  const std::string golden = bytesFromHex(c.hex);
  EXPECT_EQ(hexOf(built->SerializeAsString()), hexOf(golden));

  const std::unique_ptr<google::protobuf::MessageLite> parsed(built->New());
  // Partial, so a missing required field is reported by the next check and not as a runtime log.
  ASSERT_TRUE(parsed->ParsePartialFromString(golden));
  EXPECT_TRUE(parsed->IsInitialized()) << parsed->InitializationErrorString();
  EXPECT_EQ(hexOf(parsed->SerializeAsString()), hexOf(golden));
}

}  // namespace zph::prototest
