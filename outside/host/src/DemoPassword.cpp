/*
 * Gets the demo user's password or card PIN into a string of the caller, from a scripted answers
 * file or by asking at the terminal. The file readers go through the lines once, remember whether
 * they are inside an Authenticate dialog, and stop at the first match. The terminal path asks
 * twice through read_hidden until both lines agree, at most three times. On success the secret
 * stays in the caller's string, so wiping it is up to the caller.
 */
#include "DemoPassword.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "HostText.h"

namespace zph::host {

namespace {

// One line from the terminal with echo off; false at end of input or when a signal came.
// Echo goes off before the prompt shows: a line typed at the prompt is never echoed, and the
// flush that comes with the change cannot drop it.
bool read_hidden(int fd, const char* prompt, std::string& line) {
  termios saved{};
  // tcgetattr fails when fd is no terminal; the echo is then left alone, on the way in and on the
  // way out.
  const bool is_tty = tcgetattr(fd, &saved) == 0;
  if (is_tty) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  ssize_t ignored = write(fd, prompt, std::char_traits<char>::length(prompt));
  line.clear();
  char c = 0;
  bool got = false;
  for (;;) {
    const ssize_t n = read(fd, &c, 1);
    // An end of input after some characters still yields them as a line; with nothing typed before
    // it, got is still false.
    if (n != 1) {
      if (n < 0) got = false;  // interrupted: what was typed so far is no password
      break;
    }
    got = true;
    if (c == '\n') break;
    line.push_back(c);
  }
  if (is_tty) tcsetattr(fd, TCSAFLUSH, &saved);
  ignored = write(fd, "\n", 1);
  (void)ignored;
  OPENSSL_cleanse(&c, 1);
  if (!got) wipe(line);
  return got;
}

// Opens the controlling terminal itself, so the questions reach the person even when standard
// input or output is redirected. The destructor closes it on each return of from_terminal.
struct Terminal {
  int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
  ~Terminal() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

bool DemoPassword::from_answers(const std::string& path, std::string& password,
                                std::string& message) {
  std::ifstream in(path);
  if (!in) {
    message = "cannot read the answers file " + path;
    return false;
  }
  bool in_authenticate = false;
  for (std::string line; std::getline(in, line);) {
    line = trimmed(line);
    if (line.rfind("dialog ", 0) == 0) in_authenticate = trimmed(line.substr(7)) == "Authenticate";
    if (line == "end") in_authenticate = false;
    // The prefix is 14 characters long, so "text Password abc" leaves "abc".
    if (in_authenticate && line.rfind("text Password ", 0) == 0) {
      password = line.substr(14);
      wipe(line);
      return !password.empty();
    }
    wipe(line);
  }
  message = path + " gives the Authenticate dialog no password (\"text Password ...\")";
  return false;
}

bool DemoPassword::pin_from_answers(const std::string& path, std::string& pin,
                                    std::string& message) {
  std::ifstream in(path);
  if (!in) {
    message = "cannot read the answers file " + path;
    return false;
  }
  bool in_authenticate = false;
  bool with_card = false;
  std::string secret;
  for (std::string line; std::getline(in, line);) {
    line = trimmed(line);
    if (line.rfind("dialog ", 0) == 0) {
      in_authenticate = trimmed(line.substr(7)) == "Authenticate";
      with_card = false;
      wipe(secret);
    }
    if (in_authenticate && line == "int Credential 2") with_card = true;
    if (in_authenticate && line.rfind("text Password ", 0) == 0) secret = line.substr(14);
    wipe(line);
    // The two lines may come in either order, so the PIN is handed over only once both were seen.
    // A new dialog line forgets both, which keeps halves of two dialogs from being joined.
    if (with_card && !secret.empty()) {
      pin = secret;
      wipe(secret);
      return true;
    }
  }
  wipe(secret);
  message =
      path +
      " gives the Authenticate dialog no PIN (\"int Credential 2\" with \"text Password ...\")";
  return false;
}

bool DemoPassword::from_terminal(std::string& password, std::string& message) {
  Terminal terminal;
  if (terminal.fd < 0) {
    message = "no terminal to ask for a password on; give --answers FILE";
    return false;
  }
  std::string again;
  for (int tries = 0; tries < 3; ++tries) {
    if (!read_hidden(terminal.fd, "Choose a password for the demo user: ", password) ||
        !read_hidden(terminal.fd, "Type it again: ", again)) {
      message = "no password was typed";
      wipe(password);
      wipe(again);
      return false;
    }
    const bool same = !password.empty() && password == again;
    wipe(again);
    if (same) return true;
    wipe(password);
    const char* retry = "The two differ or are empty; again.\n";
    ssize_t ignored = write(terminal.fd, retry, std::char_traits<char>::length(retry));
    (void)ignored;
  }
  message = "no password was chosen";
  return false;
}

}  // namespace zph::host
