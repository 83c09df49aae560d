#include "TerminalFrontEnd.h"

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "dialogs/MessageTexts.h"
#include "platform/codepage.h"

namespace vyr::zph::ui {
namespace {

const char* credentialName(int credential) {
  switch (credential) {
    case CREDENTIAL_PASSWORD:
      return "password";
    case CREDENTIAL_SMARTCARD:
      return "smartcard PIN";
    case CREDENTIAL_OSTOKEN:
      return "OS token";
    case CREDENTIAL_SCPKI_RECOVERY:
      return "smartcard recovery password";
    default:
      return "none";
  }
}

const char* secretPrompt(int credential) {
  switch (credential) {
    case CREDENTIAL_SMARTCARD:
      return "PIN: ";
    case CREDENTIAL_SCPKI_RECOVERY:
      return "Recovery password: ";
    default:
      return "Password: ";
  }
}

DialogOutcome cancelled() { return DialogOutcome(); }

}  // namespace

// The controlling terminal for one dialog. Echo is restored on every path.
class Terminal {
 public:
  Terminal(const CloseSignal& close)
      : m_close(close), m_fd(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
  ~Terminal() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool usable() const { return m_fd >= 0; }
  const CloseSignal& close() const { return m_close; }

  void print(const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
      const ssize_t n = write(m_fd, text.data() + written, text.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      written += static_cast<std::size_t>(n);
    }
  }

  // One line without its end; nothing at end of input or when the dialog is closed. Lines
  // may be secrets, so they are read into wiping storage.
  std::optional<SecretText> readLine(const std::string& prompt, bool echo) {
    // Echo goes off before the prompt shows, so nothing typed after it is echoed.
    termios saved{};
    const bool quiet = !echo && tcgetattr(m_fd, &saved) == 0;
    if (quiet) {
      termios silent = saved;
      silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      silent.c_lflag |= ECHONL;
      tcsetattr(m_fd, TCSAFLUSH, &silent);
    }
    print(prompt);
    std::optional<SecretText> line = readUntilNewline();
    if (quiet) tcsetattr(m_fd, TCSAFLUSH, &saved);
    return line;
  }

 private:
  std::optional<SecretText> readUntilNewline() {
    SecretText line;
    for (;;) {
      pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_close.pollFd(), POLLIN, 0}};
      const int count = m_close.pollFd() >= 0 ? 2 : 1;
      if (poll(fds, count, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (m_close.closed()) break;
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[256];
      const ssize_t n = read(m_fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] == '\n') {
          explicit_bzero(buffer, sizeof buffer);
          return line;
        }
        if (buffer[i] != '\r') line.push_back(buffer[i]);
      }
      explicit_bzero(buffer, sizeof buffer);
    }
    return std::nullopt;
  }

  const CloseSignal& m_close;
  int m_fd;
};

int TerminalFrontEnd::prepare(DialogRequest& request) { return defaultCallAnswer(request); }

std::optional<DialogOutcome> TerminalFrontEnd::run(const DialogRequest& request,
                                                   const CloseSignal& close) {
  if (request.kind == "ShowToaster") {
    Terminal tty(close);
    if (tty.usable())
      tty.print("[" + request.arg("title") + "] " + messageText(request.intArg("id")) + "\n");
    DialogOutcome shown;
    shown.done = 0;
    return shown;
  }
  std::unique_lock<std::mutex> turn(m_terminal);
  if (close.closed()) return std::nullopt;
  Terminal tty(close);
  if (!tty.usable()) return cancelled();
  if (m_heldLine) {
    tty.print("\n");
    m_heldLine = false;
  }
  std::optional<DialogOutcome> outcome;
  const std::string& kind = request.kind;
  if (kind == "GetUsername") {
    if (!request.arg("message").empty()) tty.print(request.arg("message") + "\n");
    const std::string fallback = request.arg("default");
    auto name = tty.readLine("User name [" + fallback + "]: ", true);
    if (!name) return close.closed() ? std::nullopt : std::optional(cancelled());
    outcome.emplace();
    outcome->texts.emplace_back(
        u"Username", toWide(name->empty() ? SecretText(fallback.begin(), fallback.end()) : *name));
    outcome->done = 0;
  } else if (kind == "Authenticate" || kind == "ChooseCredential") {
    outcome = authenticate(tty, request);
  } else if (kind == "GetLDAPpassword") {
    if (!request.arg("message").empty()) tty.print(request.arg("message") + "\n");
    auto secret = tty.readLine("Directory password for " + request.arg("user") + ": ", false);
    if (!secret) return close.closed() ? std::nullopt : std::optional(cancelled());
    outcome.emplace();
    outcome->texts.emplace_back(u"Password", toWide(*secret));
    outcome->done = 0;
  } else if (kind == "NewPassword") {
    outcome = newPassword(tty, request);
  } else if (kind == "RecoverPassword") {
    outcome = recover(tty, request);
  } else if (kind == "RecoveryError") {
    if (!request.arg("text").empty()) tty.print(request.arg("text") + "\n");
    auto answer = tty.readLine("Start recovery? [y/N]: ", true);
    if (!answer) return close.closed() ? std::nullopt : std::optional(cancelled());
    outcome.emplace();
    outcome->done = (*answer == "y" || *answer == "Y") ? 4 : 1;
  } else {
    outcome = message(tty, request);
  }
  if (close.closed()) return std::nullopt;
  return outcome;
}

void TerminalFrontEnd::held(const DialogRequest& request, unsigned seconds,
                            const CloseSignal& close) {
  // Another dialog holding the terminal keeps it; the count-down shows once it is free.
  std::unique_lock<std::mutex> turn(m_terminal, std::try_to_lock);
  if (!turn.owns_lock() || close.closed()) return;
  Terminal tty(close);
  if (!tty.usable()) return;
  tty.print("\rSigning in as " + request.arg("user") + " is locked: " + std::to_string(seconds) +
            " s left. ");
  m_heldLine = true;
}

// Offers the credentials of the flags; the chosen one's secret is read without echo.
std::optional<DialogOutcome> TerminalFrontEnd::authenticate(Terminal& tty,
                                                            const DialogRequest& request) {
  const bool choiceOnly = request.kind == "ChooseCredential";
  if (!choiceOnly) {
    tty.print("Sign in as " + request.arg("user") + "\n");
    if (!request.arg("message").empty()) tty.print(request.arg("message") + "\n");
  }
  std::string offered;
  int first = 0;
  for (int credential :
       {CREDENTIAL_PASSWORD, CREDENTIAL_SMARTCARD, CREDENTIAL_SCPKI_RECOVERY, CREDENTIAL_OSTOKEN}) {
    const uint32_t flag =
        credential == CREDENTIAL_SCPKI_RECOVERY ? 0x200u : static_cast<uint32_t>(credential);
    if ((request.credentialFlags & flag) == 0) continue;
    if (first == 0) first = credential;
    offered += " " + std::to_string(credential) + " " + credentialName(credential) + ",";
  }
  int chosen = (request.credential != 0) ? request.credential : first;
  std::string prompt = "Credential (" + offered + (choiceOnly ? "" : " u change user, r recover,") +
                       " x cancel) [" + std::to_string(chosen) + "]: ";
  auto answer = tty.readLine(prompt, true);
  if (!answer) return tty.close().closed() ? std::nullopt : std::optional(cancelled());
  DialogOutcome outcome;
  if (*answer == "x") return outcome;  // cancelled
  if (!choiceOnly && *answer == "u") {
    outcome.done = 2;
    return outcome;
  }
  if (!answer->empty() && *answer != "r") chosen = std::atoi(answer->c_str());
  outcome.ints.emplace_back(u"Credential", chosen);
  if (!choiceOnly && *answer == "r") {
    outcome.done = 4;
    return outcome;
  }
  if (!choiceOnly && chosen != CREDENTIAL_OSTOKEN) {
    auto secret = tty.readLine(secretPrompt(chosen), false);
    if (!secret) return tty.close().closed() ? std::nullopt : std::optional(cancelled());
    outcome.texts.emplace_back(u"Password", toWide(*secret));
    int change = 0;
    if (request.intArg("allowChange") != 0 && chosen == CREDENTIAL_PASSWORD) {
      auto wants = tty.readLine("Change the password after signing in? [y/N]: ", true);
      change = wants && (*wants == "y" || *wants == "Y") ? 1 : 0;
    }
    outcome.ints.emplace_back(u"NewPasswordRequired", change);
  }
  outcome.done = 0;
  return outcome;
}

std::optional<DialogOutcome> TerminalFrontEnd::newPassword(Terminal& tty,
                                                           const DialogRequest& request) {
  const bool pin = request.credential == CREDENTIAL_SMARTCARD;
  const std::string what = pin ? "PIN" : "password";
  tty.print("New " + what + " for " + request.arg("user"));
  if (request.intArg("minimumLength") > 0)
    tty.print(" (at least " + request.arg("minimumLength") + " characters)");
  tty.print("\n");
  auto first = tty.readLine("New " + what + ": ", false);
  if (!first) return tty.close().closed() ? std::nullopt : std::optional(cancelled());
  auto second = tty.readLine("Confirm the " + what + ": ", false);
  if (!second) {
    return tty.close().closed() ? std::nullopt : std::optional(cancelled());
  }
  DialogOutcome outcome;
  outcome.texts.emplace_back(pin ? u"Newpin" : u"Newpassword", toWide(*first));
  outcome.texts.emplace_back(pin ? u"Confirmpin" : u"Confirmpassword", toWide(*second));
  outcome.done = 0;
  return outcome;
}

std::optional<DialogOutcome> TerminalFrontEnd::recover(Terminal& tty,
                                                       const DialogRequest& request) {
  if (!request.arg("message").empty()) tty.print(request.arg("message") + "\n");
  tty.print("Recovery code: " + request.arg("code") + "\n");
  auto secret = tty.readLine("Recovery password (empty to cancel): ", false);
  if (!secret) return tty.close().closed() ? std::nullopt : std::optional(cancelled());
  DialogOutcome outcome;
  if (secret->empty()) return outcome;
  outcome.ints.emplace_back(u"Credential", request.credential);
  outcome.texts.emplace_back(u"Password", toWide(*secret));
  outcome.done = 0;
  return outcome;
}

std::optional<DialogOutcome> TerminalFrontEnd::message(Terminal& tty,
                                                       const DialogRequest& request) {
  std::string text;
  if (request.kind == "ShowError") {
    text = request.arg("text") != "" ? request.arg("text")
                                     : messageText(request.intArg("id"), request.intArg("value"));
    if (request.intArg("secondId") != 0)
      text += " " + messageText(request.intArg("secondId"), request.intArg("value"));
  } else {
    text = messageText(request.intArg("id"));
  }
  auto seen = tty.readLine(text + " [Enter] ", true);
  if (!seen) return tty.close().closed() ? std::nullopt : std::optional(cancelled());
  DialogOutcome outcome;
  outcome.done = 0;
  return outcome;
}

}  // namespace vyr::zph::ui
