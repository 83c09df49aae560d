// Runs one dialog of the terminal front end and reports through its exit status whether the
// answer arrived: used by the terminal test under a pseudo-terminal.
//   dialogs_tty_peer ldap EXPECTED     directory password dialog; 0 when Password == EXPECTED
//   dialogs_tty_peer auth EXPECTED     authentication dialog (password, change asked)
//   dialogs_tty_peer ldap-watch EXPECTED
//                                      the directory password dialog under a freed-memory
//                                      watch for the password's first 20 bytes (what the read
//                                      buffer held as it grew); prints "HOLDING n"
//   dialogs_tty_peer error ID SECOND VALUE
//                                      an error message (id form); 0 when it was seen
//   dialogs_tty_peer toaster ID        a toaster; 0 when it was shown
//   dialogs_tty_peer lockout SECONDS   a lock-out, then an authentication dialog; a line
//                                      "logoff" typed meanwhile closes the running dialogs;
//                                      0 when the dialog ended cancelled without a password
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "dialogs/UIinterface.h"
#include "platform/codepage.h"
#include "platform/settings.h"
#include "unit/base/FreedMemoryWatch.h"

namespace {

class Answers : public vyr::zph::ui::UiCallback {
 public:
  void SetString(const char16_t* name, const char16_t* value) override {
    std::lock_guard<std::mutex> lock(mutex);
    strings[name] = value;
  }
  int GetString(const char16_t*, char16_t* buffer, int size) override {
    if (buffer != nullptr && size > 0) buffer[0] = 0;
    return 0;
  }
  void SetInt(const char16_t* name, int value) override {
    std::lock_guard<std::mutex> lock(mutex);
    ints[name] = value;
  }
  int GetInt(const char16_t*) override { return 0; }
  void Done(int value, unsigned) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = value;
    }
    changed.notify_all();
  }
  int wait() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return done >= 0; });
    return done;
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::u16string, std::u16string> strings;
  std::map<std::u16string, int> ints;
  int done = -1;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  zph::platform::set_setting("dialogs.frontend", "terminal");
  const std::string mode = argv[1];
  const std::u16string expected = zph::platform::utf8_to_utf16(argv[2]);
  Answers answers;
  int status = 1;
  if (mode == "ldap-watch") {
    const std::string typed = argv[2];
    zph::test::FreedMemoryWatch watch(typed.data(), typed.size() < 20 ? typed.size() : 20);
    {
      vyr::zph::ui::UIinterface dialogs;
      if (dialogs.GetLDAPpassword(4, u"EXAMPLE\\bob", u"Init", 0, &answers) != 0) return 3;
      const int done = answers.wait();
      status = done == 0 && answers.strings[u"Password"] == expected ? 0 : 1;
    }
    vyr::zph::ui::UIinterface::freeStatics();
    std::printf("\nHOLDING %zu\n", watch.blocksHoldingPattern());
  }
  {
    vyr::zph::ui::UIinterface dialogs;
    if (mode == "ldap") {
      if (dialogs.GetLDAPpassword(4, u"EXAMPLE\\bob", u"Init", 0, &answers) != 0) return 3;
      const int done = answers.wait();
      status = done == 0 && answers.strings[u"Password"] == expected ? 0 : 1;
    } else if (mode == "auth") {
      vyr::zph::ui::Credentials credentials;
      credentials.flags = 3;
      if (dialogs.Authenticate(4, u"EXAMPLE\\bob", credentials, vyr::zph::ui::CREDENTIAL_PASSWORD,
                               u"", 0, 0, 1, 0, 0, &answers) != 0) {
        return 3;
      }
      const int done = answers.wait();
      status = done == 0 && answers.ints[u"Credential"] == 1 &&
                       answers.ints[u"NewPasswordRequired"] == 1 &&
                       answers.strings[u"Password"] == expected
                   ? 0
                   : 1;
    } else if (mode == "error" && argc == 5) {
      const int called = dialogs.ShowError(1, static_cast<unsigned>(std::atoi(argv[2])),
                                           static_cast<unsigned>(std::atoi(argv[3])),
                                           std::atoi(argv[4]), &answers);
      status = called != 0 && answers.wait() == 0 ? 0 : 1;
    } else if (mode == "toaster") {
      vyr::zph::ui::UIinterface* shared = vyr::zph::ui::UIinterface::get();
      shared->toasterReady = true;
      const int called =
          shared->ShowToaster(10, u"Title", static_cast<unsigned>(std::atoi(argv[2])), &answers);
      status = called != 0 && answers.wait() == 0 ? 0 : 1;
    } else if (mode == "lockout") {
      dialogs.LockoutUser(static_cast<unsigned>(std::atoi(argv[2])), 0);
      vyr::zph::ui::Credentials credentials;
      credentials.flags = 1;
      if (dialogs.Authenticate(4, u"EXAMPLE\\bob", credentials, vyr::zph::ui::CREDENTIAL_PASSWORD,
                               u"", 0, 0, 0, 0, 0, &answers) != 0) {
        return 3;
      }
      // The held dialog does not read the terminal: the logoff line reaches this thread.
      std::string line;
      for (char c = 0; read(STDIN_FILENO, &c, 1) == 1 && c != '\n';) line.push_back(c);
      if (line == "logoff") dialogs.CloseRunningDialogs();
      const int done = answers.wait();
      status = done == 1 && answers.strings.count(u"Password") == 0 ? 0 : 1;
    }
  }
  vyr::zph::ui::UIinterface::freeStatics();
  std::printf("\nPEER-END %d\n", status);
  return status;
}
