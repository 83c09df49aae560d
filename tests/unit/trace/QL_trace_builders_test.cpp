// The builders' lines as they reach the file: error traces, names that hold '%', reference
// counts, and the caller's last error.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <sstream>

#include "TraceFixture.h"
#include "framework/QL_trace.h"
#include "platform/com.h"
#include "platform/threads.h"

namespace {

using TraceBuilders = TraceFixture;

TEST_F(TraceBuilders, ErrorTraces) {
  struct Case {
    DWORD code;
    const char16_t* line;
  };
  const Case cases[] = {
      {0x80070005u, u"n::f: Error: 0x80070005 ==> Access is denied.\r\n"},
      // The bits 0x0ff00000 mark a special code: the text is that of the code without them.
      {0x8ff70005u, u"n::f: SpecialError: 0x8ff70005 ==> Access is denied.\r\n"},
      // 0x80000005 has no system text, so the line ends without one.
      {0x8ff00005u, u"n::f: SpecialError: 0x8ff00005\n"},
      {0x80004002u, u"n::f: Error: 0x80004002 ==> No such interface supported\r\n"},
      {0x12345678u, u"n::f: SpecialError: 0x12345678\n"},
  };
  std::vector<std::u16string> lines;
  enable_tracing();
  for (const Case& c : cases) {
    QL_trace_error(u"n::f", static_cast<int>(c.code));
    lines.push_back(c.line);
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  QL_trace_last_error(u"n::g");
  lines.push_back(u"n::g: Error: 0x00000002 ==> The system cannot find the file specified.\r\n");
  std::string expected("\xFF\xFE");
  for (const std::u16string& line : lines) expected += bytes(prefix() + line);
  EXPECT_EQ(trace_file(), expected);
}

TEST_F(TraceBuilders, PercentInANameIsPrintedAsItStands) {
  enable_tracing();
  QL_trace_message(u"n::f%s%n%d", u"value %d\n", 5);
  QL_trace_message(u"plain%S%x", u"value %d\n", 6);
  QL_trace(u"n::g%s", 0);
  QL_trace(u"n::h%s", 0, u"%d", 7);
  QL_trace_interface(u"n::i%s", 0, &IID_IUnknown);
  QL_trace_addref(u"Cls%s::AddRef", nullptr, 1);
  EXPECT_EQ(trace_file(),
            file_of({
                u"P:1234,T:5678 n::f%s%n%d: value 5\n",
                u"P:1234,T:5678 trace_tests!plain%S%x: value 6\n",
                u"P:1234,T:5678 n::g%s[0]\n",
                u"P:1234,T:5678 n::h%s[0](7)\n",
                u"P:1234,T:5678 n::i%s[0]({00000000-0000-0000-C000-000000000046})\r\n",
                u"P:1234,T:5678 Cls%s::AddRef[0000000000000000](1)  \r\n",
            }));
}

TEST_F(TraceBuilders, CountLinesTakeTheClassPartOfTheName) {
  enable_tracing();
  QL_trace_addref(u"AuthProvider::AddRef", nullptr, 0);
  QL_trace_release(u"NoColon", nullptr, -1);
  EXPECT_EQ(trace_file(),
            file_of({u"P:1234,T:5678 AuthProvider::AddRef[0000000000000000](0) Dead! \r\n",
                     u"P:1234,T:5678 NoColon::Release[0000000000000000](-1)  \r\n"}));
}

TEST_F(TraceBuilders, EveryBuilderLeavesTheLastErrorAsItFoundIt) {
  const std::vector<std::function<void()>> builders = {
      [] { QL_trace(u"DllCanUnloadNow", 0); },
      [] { QL_trace(u"n::f", 0, u"%d", 1); },
      [] { QL_trace_message(u"DllGetClassObject", u"%d\n", 1); },
      [] { QL_trace_error(u"n::f", static_cast<int>(0x80070005u)); },
      [] { QL_trace_last_error(u"n::f"); },
      [] { QL_trace_interface(u"n::f", 0, &IID_IUnknown); },
      [] { QL_trace_addref(u"n::AddRef", nullptr, 1); },
      [] { QL_trace_release(u"n::Release", nullptr, 0); },
      [] { QL_trace_write(u"text\n"); },
  };
  for (bool on : {false, true}) {
    if (on) {
      enable_tracing();
      clock_->advance(3000);  // past the cached "off"
    }
    for (size_t i = 0; i < builders.size(); ++i) {
      SetLastError(ERROR_MORE_DATA);
      builders[i]();
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA))
          << "builder " << i << (on ? " on" : " off");
    }
  }
  EXPECT_TRUE(trace_file_exists());
}

// The process id of each line of the file, from the " [pid] " prefix and from "P:pid,"; the
// two must agree.
std::vector<int> line_pids(const std::string& file) {
  std::string narrow;
  for (size_t i = 2; i + 1 < file.size(); i += 2) narrow += file[i];
  std::vector<int> pids;
  std::istringstream lines(narrow);
  std::string line;
  while (std::getline(lines, line)) {
    int prefix_pid = 0;
    int line_pid = 0;
    char time[9] = {};
    if (std::sscanf(line.c_str(), "%8s [%d] P:%d,", time, &prefix_pid, &line_pid) != 3 ||
        prefix_pid != line_pid)
      return {};
    pids.push_back(line_pid);
  }
  return pids;
}

TEST_F(TraceBuilders, AForkedChildsLinesCarryItsOwnProcessId) {
  zph::platform::set_reported_ids(0, 0);
  enable_tracing();
  // A plain name, so that the module's name is looked up before the fork.
  QL_trace(u"DllCanUnloadNow", 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    QL_trace(u"DllCanUnloadNow", 0);
    QL_trace_message(u"n::f", u"child\n");
    std::_Exit(0);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  QL_trace(u"DllCanUnloadNow", 0);
  const int parent = static_cast<int>(getpid());
  const std::vector<int> expected = {parent, static_cast<int>(child), static_cast<int>(child),
                                     parent};
  const std::string file = trace_file();
  EXPECT_EQ(line_pids(file), expected) << file.size() << " bytes";
}

}  // namespace
