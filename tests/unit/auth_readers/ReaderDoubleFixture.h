// Readers of the in-process double behind the winscard calls, installed for one test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ExceptionStack.h"
#include "platform/scard_double.h"
#include "platform/winscard.h"

namespace readers_test {

namespace sd = zph::platform::scard_double;
using Bytes = std::vector<uint8_t>;

inline const Bytes kAtr{0x3B, 0xD2, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x58, 0xC9, 0x01, 0x14};

class ReaderDoubleTest : public ::testing::Test {
 protected:
  void SetUp() override { sd::install(); }
  void TearDown() override { sd::uninstall(); }

  // A card answering every command with reply.
  static void cardAnswering(const std::u16string& reader, Bytes reply,
                            DWORD protocol = SCARD_PROTOCOL_T1) {
    sd::insertCard(reader, kAtr, protocol, [reply](const Bytes&) { return reply; });
  }
};

struct Raised {
  std::string name;
  uint32_t code;
  std::string message;
  bool operator==(const Raised& o) const {
    return name == o.name && code == o.code && message == o.message;
  }
};

inline std::ostream& operator<<(std::ostream& os, const Raised& r) {
  return os << r.name << " " << r.code << " \"" << r.message << "\"";
}

template <typename F>
Raised raisedBy(F&& f) {
  try {
    f();
  } catch (const vyr::zph::base::ExceptionStack& e) {
    return Raised{e.getName(), e.getErrorCode(), e.what()};
  }
  return Raised{"nothing", 0, ""};
}

}  // namespace readers_test
