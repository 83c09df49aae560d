// A fresh root with the fake clock (the trace fixture's), tracing switched on, and the trace
// file read back as text.
#pragma once

#include <string>

#include "platform/threads.h"
#include "unit/trace/TraceFixture.h"

class AuthTraceTest : public TraceFixture {
 protected:
  void SetUp() override {
    TraceFixture::SetUp();
    // Real thread ids: the timer's stopAndWait tells its own thread from others by them.
    zph::platform::set_reported_ids(0, 0);
    enable_tracing();
  }
  // Every line traced so far.
  std::u16string traces() const {
    const std::string raw = trace_file();
    std::u16string text;
    for (size_t i = 0; i + 1 < raw.size(); i += 2)
      text.push_back(static_cast<char16_t>(static_cast<unsigned char>(raw[i]) |
                                           (static_cast<unsigned char>(raw[i + 1]) << 8)));
    return text;
  }
  int traceCount(const std::u16string& needle) const {
    const std::u16string text = traces();
    int count = 0;
    for (size_t at = text.find(needle); at != std::u16string::npos; at = text.find(needle, at + 1))
      ++count;
    return count;
  }
};

inline std::string narrow(const std::u16string& text) {
  return std::string(text.begin(), text.end());
}
