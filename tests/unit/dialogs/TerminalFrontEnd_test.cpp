// The terminal front end under a pseudo-terminal: it prompts on the controlling terminal and
// reads passwords without echo.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "DialogTestSupport.h"

namespace {

class TerminalFrontEndTest : public dialogs_test::DialogRoot {
 protected:
  void start(const char* mode, const char* expected, const char* more = nullptr,
             const char* last = nullptr) {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      execl(DIALOGS_TTY_PEER, DIALOGS_TTY_PEER, mode, expected, more, last,
            static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  void TearDown() override {
    if (master_ >= 0) close(master_);
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    DialogRoot::TearDown();
  }
  // Reads the terminal until the text shows (or the peer ends); false after the watchdog.
  bool readUntil(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + dialogs_test::kWatchdog;
    while (output_.find(text, scanned_) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{master_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[256];
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) return false;  // the peer closed the terminal
      output_.append(buffer, static_cast<std::size_t>(n));
    }
    scanned_ = output_.find(text, scanned_) + text.size();
    return true;
  }
  void type(const std::string& line) {
    ASSERT_EQ(write(master_, line.data(), line.size()), ssize_t(line.size()));
  }
  int exitStatus() {
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string output_;
  std::size_t scanned_ = 0;
};

TEST_F(TerminalFrontEndTest, DirectoryPasswordIsReadWithoutEcho) {
  start("ldap", "s3cret-Pw");
  ASSERT_TRUE(readUntil("Directory password for EXAMPLE\\bob: ")) << output_;
  type("s3cret-Pw\n");
  ASSERT_TRUE(readUntil("PEER-END")) << output_;
  EXPECT_EQ(exitStatus(), 0) << output_;
  EXPECT_EQ(output_.find("s3cret-Pw"), std::string::npos) << output_;
  EXPECT_NE(output_.find("Init"), std::string::npos);
}

TEST_F(TerminalFrontEndTest, AuthenticationOffersTheCredentialsAndHidesThePassword) {
  start("auth", "pa55 word");
  ASSERT_TRUE(readUntil("1 password, 2 smartcard PIN,")) << output_;
  ASSERT_TRUE(readUntil("[1]: ")) << output_;
  type("\n");
  ASSERT_TRUE(readUntil("Password: ")) << output_;
  type("pa55 word\n");
  ASSERT_TRUE(readUntil("[y/N]: ")) << output_;
  type("y\n");
  ASSERT_TRUE(readUntil("PEER-END")) << output_;
  EXPECT_EQ(exitStatus(), 0) << output_;
  EXPECT_EQ(output_.find("pa55 word"), std::string::npos) << output_;
}

// A long password grows the read buffer several times: no block it left holds the password.
TEST_F(TerminalFrontEndTest, ATypedPasswordLeavesNoCopyInFreedMemory) {
  const char* typed = "Long-typed-directory-passw0rd-0123456789-abcdefghij";
  start("ldap-watch", typed);
  ASSERT_TRUE(readUntil("Directory password for EXAMPLE\\bob: ")) << output_;
  type(std::string(typed) + "\n");
  ASSERT_TRUE(readUntil("PEER-END")) << output_;
  EXPECT_EQ(exitStatus(), 0) << output_;
  EXPECT_NE(output_.find("HOLDING 0\r\n"), std::string::npos) << output_;
}

TEST_F(TerminalFrontEndTest, EndOfInputCancelsTheDialog) {
  start("ldap", "x");
  ASSERT_TRUE(readUntil("Directory password")) << output_;
  type("\x04");  // end of input on an empty line
  ASSERT_TRUE(readUntil("PEER-END")) << output_;
  EXPECT_EQ(exitStatus(), 1);
}

// What a wrong password shows: the library's own texts, the attempts left filled in.
TEST_F(TerminalFrontEndTest, AWrongPasswordShowsItsTextAndTheAttemptsLeft) {
  start("error", "3071", "3083", "2");
  ASSERT_TRUE(readUntil("Authentication failed. Attempts left: 2. [Enter] ")) << output_;
  type("\n");
  ASSERT_TRUE(readUntil("PEER-END")) << output_;
  EXPECT_EQ(exitStatus(), 0) << output_;
}

TEST_F(TerminalFrontEndTest, MessagesShowTheirTextsAndAnIdWithoutOneSaysSo) {
  struct Case {
    const char* id;
    const char* shown;
  };
  for (const Case& c : {Case{"3046",
                             "[Title] You are signed in with your password; your keys are "
                             "loaded.\r\n"},
                        Case{"4242", "[Title] (message 4242 has no text)\r\n"}}) {
    SCOPED_TRACE(c.id);
    output_.clear();
    scanned_ = 0;
    start("toaster", c.id);
    ASSERT_TRUE(readUntil(c.shown)) << output_;
    ASSERT_TRUE(readUntil("PEER-END")) << output_;
    EXPECT_EQ(exitStatus(), 0) << output_;
    close(master_);
    master_ = -1;
    reaped_ = false;
  }
}

// The lock-out holds the next sign-in, shows the time left and asks for nothing; a logoff
// meanwhile ends the held dialog as cancelled.
TEST_F(TerminalFrontEndTest, ALockoutHoldsTheNextSignInUntilALogoffEndsIt) {
  start("lockout", "600");
  ASSERT_TRUE(readUntil("Signing in as EXAMPLE\\bob is locked: 600 s left. ")) << output_;
  type("logoff\n");
  ASSERT_TRUE(readUntil("PEER-END")) << output_;
  EXPECT_EQ(exitStatus(), 0) << output_;
  EXPECT_EQ(output_.find("Password: "), std::string::npos) << output_;
}

}  // namespace
