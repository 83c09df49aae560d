// Threads tracing at once: every line reaches the file whole, once, with its own prefix.
#include <map>
#include <sstream>
#include <thread>

#include "TraceFixture.h"
#include "framework/QL_trace.h"
#include "platform/threads.h"

namespace {

using TraceConcurrency = TraceFixture;

std::u16string from_bytes(const std::string& bytes) {
  std::u16string text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                         (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  return text;
}

std::string narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

TEST_F(TraceConcurrency, LinesOfManyThreadsStayWhole) {
  enable_tracing();
  constexpr int kThreads = 6;
  constexpr int kLines = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        // Two whole lines per round, from two builders.
        QL_trace_message(u"vyr::zph::test::worker", u"thread %d line %d\n", t, i);
        QL_trace_addref(u"QL_com::AddRef", nullptr, i);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  const std::string file = trace_file();
  ASSERT_GE(file.size(), 2u);
  ASSERT_EQ(file.substr(0, 2), "\xFF\xFE");
  std::istringstream lines(narrow(from_bytes(file.substr(2))));
  std::map<int, int> next_line;
  int addrefs = 0;
  std::string line;
  const std::string start = narrow(prefix()) + "P:1234,T:5678 ";
  while (std::getline(lines, line)) {
    ASSERT_EQ(line.compare(0, start.size(), start), 0) << line;
    const std::string rest = line.substr(start.size());
    int t = -1, i = -1;
    if (sscanf(rest.c_str(), "vyr::zph::test::worker: thread %d line %d", &t, &i) == 2) {
      EXPECT_EQ(i, next_line[t]++) << line;  // each thread's own lines in order
    } else {
      ASSERT_EQ(rest.compare(0, 22, "QL_com::AddRef[0000000"), 0) << line;
      ++addrefs;
    }
  }
  EXPECT_EQ(addrefs, kThreads * kLines);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next_line[t], kLines) << t;
}

}  // namespace
