// The demo command as a user runs it: its story told from what the host observed, without a
// terminal and on one (a pseudo-terminal), and its end on SIGINT or SIGTERM.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace {

constexpr char kAnswers[] = ZPH_SOURCE_DIR "/outside/host/demo/answers.txt";
constexpr char kPassword[] = "Demo-Passw0rd-2026";  // the one answers.txt types

bool alive(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

bool exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// The text after "marker" up to the end of its line.
std::string after(const std::string& output, const std::string& marker) {
  const size_t at = output.find(marker);
  if (at == std::string::npos) return {};
  const size_t start = at + marker.size();
  return output.substr(start, output.find_first_of("\r\n", start) - start);
}

// What a demo left behind must be gone: its daemons and its root.
void expect_nothing_left(const std::string& output) {
  for (const char* daemon : {"zph-vaultd: pid ", "zph-serverd: pid "}) {
    const std::string pid = after(output, daemon);
    ASSERT_FALSE(pid.empty()) << daemon << "\n" << output;
    EXPECT_FALSE(alive(static_cast<pid_t>(std::stol(pid)))) << daemon << pid;
  }
  const std::string root = after(output, "fresh root: ");
  ASSERT_FALSE(root.empty()) << output;
  EXPECT_FALSE(exists(root)) << root;
}

// Each text must come after the one before it.
void expect_in_order(const std::string& output, const std::vector<std::string>& story) {
  size_t at = 0;
  for (const std::string& line : story) {
    const size_t found = output.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << line << "\n"
                                        << output;
    at = found + line.size();
  }
}

std::string dots(size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += "\u2022";
  return text;
}

TEST(DemoStory, WithoutATerminalTellsTheRoadInOrderFromWhatHappened) {
  std::string output;
  const int status =
      zph::host::ChildProcess::run(ZPH_HOST_BINARY, {"demo", "--answers", kAnswers}, "", output);
  ASSERT_EQ(status, 0) << output;
  const std::string password = dots(sizeof kPassword - 1);
  expect_in_order(
      output,
      {"the provider started in the system service (ZPH Auth Provider",
       "the provider started in the user's session (ZPH Auth Provider",
       "the logon was notified to the provider",
       "key request for {6B29FC40-CA47-1067-B31D-00DD010662DA} (\"Demo project files\")",
       // The user was found: the dialog carries its name.
       "the provider found the user ZPHDEMO\\demo and shows its sign-in dialog (password)",
       "the scripted answer was given: credential 1, password " + password + "\n",
       "the vault holds 2 keys: Demo project files, Demo personal key",
       "the screen lock was notified to the provider",
       // However long the unload takes (up to the one-minute policy limit), the keys go.
       "the vault is empty: the keys were unloaded (", " s after the screen lock)",
       "the second logon was notified to the provider",
       "the provider found the user ZPHDEMO\\demo and shows its sign-in dialog (password)",
       "the vault holds 2 keys: Demo project files, Demo personal key",
       "the logoff was notified to the provider", "the vault is empty: the keys were unloaded (",
       " s after the logoff)",
       // Without the readers of pcscd the smartcard part says why it is not there.
       "the smartcard part is skipped: the demo was not given the readers of the smart-card "
       "service (pcscd needs root",
       "the provider ended", "demo: passed"});
  // Every line is a story line; documents, codes and the password itself are not shown.
  EXPECT_EQ(output.find(kPassword), std::string::npos);
  EXPECT_EQ(output.find("<?xml"), std::string::npos) << output;
  EXPECT_EQ(output.find("\xEF\xBB\xBF"), std::string::npos) << output;
  EXPECT_EQ(output.find("0x0000"), std::string::npos) << output;
  // Scenario steps are not story lines; the answers file's own path may hold any word.
  std::string story = output;
  for (size_t at; (at = story.find(kAnswers)) != std::string::npos;)
    story.erase(at, sizeof kAnswers - 1);
  EXPECT_EQ(story.find("road"), std::string::npos) << output;
  expect_nothing_left(output);
}

// The demo reading its output as it goes, so a signal can come in the middle.
class DemoInterrupted : public ::testing::TestWithParam<int> {};

TEST_P(DemoInterrupted, EndsTheProviderTheDaemonsAndTheRootThenExits128PlusTheSignal) {
  zph::host::ChildProcess demo;
  std::string message;
  ASSERT_TRUE(demo.start(ZPH_HOST_BINARY, {"demo", "--answers", kAnswers}, true, message))
      << message;
  std::string output;
  // In the middle: the keys are in and the screen is locked.
  for (std::string line; output.find("the screen lock was notified") == std::string::npos;) {
    ASSERT_TRUE(demo.read_line(line, 30000)) << output;
    output += line + "\n";
  }
  ASSERT_EQ(kill(demo.pid(), GetParam()), 0);
  for (std::string line; demo.read_line(line, 30000);) output += line + "\n";
  EXPECT_EQ(demo.stop(), "exited " + std::to_string(128 + GetParam())) << output;
  const std::string name = GetParam() == SIGINT ? "SIGINT" : "SIGTERM";
  expect_in_order(output, {"the provider ended", "stop zph-serverd", "stop zph-vaultd",
                           "interrupted by " + name +
                               ": the provider ended, the daemons stopped, "
                               "the root "});
  EXPECT_NE(output.find(" removed\n"), std::string::npos) << output;
  EXPECT_EQ(output.find("demo: passed"), std::string::npos) << output;
  expect_nothing_left(output);
}

INSTANTIATE_TEST_SUITE_P(Signals, DemoInterrupted, ::testing::Values(SIGINT, SIGTERM));

// On a terminal: the password is chosen and typed there; Ctrl-C while the sign-in dialog
// waits for it aborts the dialog and leaves nothing behind.
class DemoOnATerminal : public ::testing::Test {
 protected:
  void TearDown() override {
    if (master_ >= 0) close(master_);
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool read_until(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (output_.find(text, scanned_) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{master_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[512];
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) return false;
      output_.append(buffer, static_cast<size_t>(n));
    }
    scanned_ = output_.find(text, scanned_) + text.size();
    return true;
  }
  void type(const std::string& text) {
    ASSERT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string output_;
  size_t scanned_ = 0;
};

TEST_F(DemoOnATerminal, CtrlCDuringThePasswordDialogAbortsItAndLeavesNothing) {
  pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
  ASSERT_GE(pid_, 0);
  if (pid_ == 0) {
    execl(ZPH_HOST_BINARY, ZPH_HOST_BINARY, "demo", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_TRUE(read_until("Choose a password for the demo user: ")) << output_;
  type("Tty-pass-1\n");
  ASSERT_TRUE(read_until("Type it again: ")) << output_;
  type("Tty-pass-1\n");
  ASSERT_TRUE(read_until("Credential ( 1 password, u change user, r recover, x cancel) [1]: "))
      << output_;
  // The story's line and the dialog's prompt come in either order.
  scanned_ = 0;
  ASSERT_TRUE(read_until("shows its sign-in dialog (password)")) << output_;
  type("\x03");  // Ctrl-C: the terminal sends SIGINT to the demo's process group
  ASSERT_TRUE(read_until("interrupted by SIGINT")) << output_;
  read_until("removed");
  int status = 0;
  ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
  reaped_ = true;
  ASSERT_TRUE(WIFEXITED(status)) << output_;
  EXPECT_EQ(WEXITSTATUS(status), 130) << output_;
  EXPECT_NE(output_.find("the provider ended (its open sign-in dialog aborted)"), std::string::npos)
      << output_;
  EXPECT_EQ(output_.find("Tty-pass-1"), std::string::npos) << output_;
  expect_nothing_left(output_);
}

}  // namespace
