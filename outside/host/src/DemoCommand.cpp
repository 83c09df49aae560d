#include "DemoCommand.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "ChildProcess.h"
#include "DemoPassword.h"
#include "DemoRoot.h"
#include "DemoSetup.h"
#include "HostScenario.h"
#include "platform/settings.h"

namespace zph::host {

namespace {

constexpr int kDaemonReadyMs = 10000;
constexpr int kScriptedWaitMs = 60000;
constexpr int kTerminalWaitMs = 300000;
// The screen-lock time-out is whole minutes; the vault's locked-access time cuts it short.
constexpr int kLockMinutes = 1;
constexpr int kLockedAccessMs = 2000;

void on_stop_signal(int number) {
  ChildProcess::terminate_all_from_signal();
  signal(number, SIG_DFL);
  raise(number);
}

std::string executable_folder() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length <= 0) return ".";
  const std::string text(path, static_cast<size_t>(length));
  return text.substr(0, text.find_last_of('/'));
}

DemoUser demo_user() {
  DemoUser user;
  user.sid = "S-1-5-21-3623811015-3361044348-30300820-1013";
  user.domain = "ZPHDEMO";
  user.account = "demo";
  user.id = "demo-user-0001";
  user.key_ids = {"{6B29FC40-CA47-1067-B31D-00DD010662DA}",
                  "{0F8FAD5B-D9CB-469F-A165-70867728950E}"};
  user.key_names = {"Demo project files", "Demo personal key"};
  return user;
}

class Printer {
 public:
  explicit Printer(std::ostream& out) : out_(out) {}
  bool step(const std::string& what, bool passed, const std::string& detail) {
    out_ << "demo: " << ++number_ << ". " << what << ": " << (passed ? "" : "FAILED: ") << detail
         << std::endl;
    return passed;
  }

 private:
  std::ostream& out_;
  int number_ = 0;
};

// Waits until zph-vaultd has written its pid file beside the device socket.
bool vault_ready(ChildProcess& vault, std::string& message) {
  const std::string pid_file = platform::root() + "/devices/VyrQOLMV.pid";
  for (int waited = 0; waited < kDaemonReadyMs; waited += 20) {
    if (access(pid_file.c_str(), R_OK) == 0) {
      message = "pid " + std::to_string(vault.pid());
      return true;
    }
    if (!vault.running()) {
      message = "zph-vaultd " + vault.stop() + " before it served the device";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  message = "zph-vaultd did not serve the device within " + std::to_string(kDaemonReadyMs) + " ms";
  return false;
}

bool server_ready(ChildProcess& server, std::string& message) {
  std::string line;
  if (server.read_line(line, kDaemonReadyMs) && line == "ready") {
    message = "pid " + std::to_string(server.pid());
    return true;
  }
  message = "zph-serverd did not report ready: " + server.stop();
  return false;
}

}  // namespace

std::string DemoCommand::scenario(const std::string& key_id, size_t key_count, int limit_ms) {
  const std::string count = std::to_string(key_count);
  const std::string limit = std::to_string(limit_ms);
  return "start --system\n"
         "start\n"
         "notify <notification type=\"user_logon\"/>\n"
         "get_information <constraints><keys><key id=\"" +
         key_id +
         "\"/></keys></constraints>\n"
         "keys_in_vault " +
         count + " " + limit +
         "\n"
         "vault\n"
         "locked_access " +
         std::to_string(kLockedAccessMs) +
         "\n"
         "notify <notification type=\"screen_lock\"/>\n"
         "keys_in_vault 0 " +
         std::to_string(kLockMinutes * 60000 + 30000) +
         "\n"
         "notify <notification type=\"screen_unlock\"/>\n"
         "keys_in_vault " +
         count + " " + limit +
         "\n"
         "notify <notification type=\"user_logoff\"/>\n"
         "keys_in_vault 0 " +
         limit + "\n";
}

int DemoCommand::run(const std::vector<std::string>& arguments, std::ostream& out) {
  std::string answers;
  bool keep_root = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == "--answers" && i + 1 < arguments.size()) {
      answers = arguments[++i];
    } else if (arguments[i] == "--keep-root") {
      keep_root = true;
    } else {
      std::cerr << "usage: zph-host demo [--answers FILE] [--keep-root]\n";
      return 2;
    }
  }
  const bool terminal = answers.empty();
  signal(SIGINT, on_stop_signal);
  signal(SIGTERM, on_stop_signal);
  signal(SIGHUP, on_stop_signal);

  Printer print(out);
  std::string message;
  DemoRoot root;
  if (!print.step("fresh root", root.make(message), message)) return 1;
  if (keep_root) root.keep();
  DemoSetup setup(executable_folder(), demo_user());
  std::string password;
  const bool have_password = terminal ? DemoPassword::from_terminal(password, message)
                                      : DemoPassword::from_answers(answers, password, message);
  if (!print.step(
          "the demo user's password", have_password,
          have_password ? (terminal ? "chosen on the terminal" : "from " + answers) : message))
    return 1;
  const bool set_up =
      print.step("crypto module", setup.install_crypto_module(message), message) &&
      print.step("credential settings", setup.write_credential_settings(message), message) &&
      print.step("policies", setup.write_policies(kLockMinutes, message), message) &&
      print.step("platform settings", setup.write_platform_settings(terminal, answers, message),
                 message);
  if (!set_up) {
    DemoPassword::wipe(password);
    return 1;
  }

  int status = 1;
  {
    // Declared here so both daemons are ended, by pid, on every way out of this block.
    ChildProcess vault;
    ChildProcess server;
    const std::string tools = executable_folder();
    const bool daemons =
        print.step("zph-vaultd",
                   vault.start(tools + "/zph-vaultd", {"--foreground"}, false, message) &&
                       vault_ready(vault, message),
                   message) &&
        print.step("zph-serverd",
                   server.start(tools + "/zph-serverd", {}, true, message) &&
                       server_ready(server, message),
                   message);
    const bool provisioned = daemons && print.step("provision the demo user",
                                                   setup.provision(password, message), message);
    DemoPassword::wipe(password);
    if (provisioned) {
      out << "demo: the provider's road (each step, then what it answered):" << std::endl;
      std::istringstream steps(scenario(setup.user().key_ids.front(), setup.user().key_ids.size(),
                                        terminal ? kTerminalWaitMs : kScriptedWaitMs));
      HostScenario provider(operations_);
      const bool road = provider.run(steps, out, true) == 0;
      print.step("the provider's road", road,
                 road ? "keys loaded, unloaded at the lock time-out, loaded again, unloaded at "
                        "logoff"
                      : "the step above did not give what the demo needs; the provider's road "
                        "(finding the user, authenticating, loading keys) is not complete in this "
                        "build");
      status = road ? 0 : 1;
    }
    for (auto [name, daemon] :
         {std::pair<const char*, ChildProcess*>{"zph-serverd", &server}, {"zph-vaultd", &vault}}) {
      if (daemon->pid() <= 0) continue;
      const std::string what =
          std::string("stop ") + name + " (pid " + std::to_string(daemon->pid()) + ")";
      print.step(what, true, daemon->stop());
    }
  }
  if (keep_root) print.step("root kept", true, root.path());
  out << (status == 0 ? "demo: passed" : "demo: FAILED") << std::endl;
  return status;
}

}  // namespace zph::host
