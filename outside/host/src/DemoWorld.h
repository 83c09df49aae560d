// Everything the provider's road needs outside the provider, in a fresh root: the crypto
// module, settings, policies, zph-vaultd, zph-serverd and the demo user on the server. The
// daemons are ended by their process ids when the world ends (or at stop()).
#pragma once

#include <cstdint>
#include <string>

#include "ChildProcess.h"
#include "DemoRoot.h"
#include "DemoSetup.h"
#include "StepPrinter.h"

namespace zph::host {

struct DemoOptions {
  std::string answers;   // the dialogs' script; empty: dialogs on the terminal
  std::string password;  // the demo user's password
  DemoPolicy policy;
  bool keep_root = false;
  // zph-vaultd's controls (seeding keys, queueing faults) are for tests, never the demo.
  bool vault_test_controls = false;
  uint32_t locked_access_ms = 0;  // how long the vault keeps a locked user's keys
  // The demo user also gets a simulated card with this PIN and a smartcard token sealed to it
  // (the caller holds the readers of pcscd).
  bool smartcard = false;
  std::string pin;
};

class DemoWorld {
 public:
  // tools: the folder of zph-vaultd, zph-serverd and zph-admin.
  explicit DemoWorld(const std::string& tools);
  ~DemoWorld();
  DemoWorld(const DemoWorld&) = delete;
  DemoWorld& operator=(const DemoWorld&) = delete;

  // Each part a printed step; false at the first that fails.
  bool make(const DemoOptions& options, StepPrinter& print);
  // Ends the daemons by pid, each a printed step.
  void stop(StepPrinter& print);

  DemoSetup& setup() { return setup_; }
  const std::string& root() const { return root_.path(); }
  pid_t vault_pid() const { return vault_.pid(); }
  pid_t server_pid() const { return server_.pid(); }
  // Ends zph-serverd alone, as a server that cannot be reached; says how it ended.
  std::string stop_server() { return server_.stop(); }

 private:
  bool start_vault(const DemoOptions& options, std::string& message);
  bool start_server(std::string& message);

  std::string tools_;
  DemoRoot root_;
  DemoSetup setup_;
  // After the root, so they end before it is removed.
  ChildProcess vault_;
  ChildProcess server_;
};

}  // namespace zph::host
