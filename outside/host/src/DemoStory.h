// The demo's own road, told as it happens: a system and a user instance of the provider,
// the logon, a key request, the sign-in dialog and its answer, the keys in the vault, a
// screen lock and the keys unloaded, a second logon, the logoff and the empty vault. Every
// line comes from what the host observed: the provider's answers, the dialog library's
// journals, the vault's listing, the core-service calls it served and the audit log.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CoreOperations.h"
#include "ProviderSession.h"
#include "StepPrinter.h"
#include "VaultListing.h"

namespace zph::host {

class DemoStory {
 public:
  struct Road {
    std::string key_id;           // the key requested
    std::string key_name;         // its name on the server
    size_t key_count = 0;         // the keys the user has
    int wait_ms = 60000;          // the longest wait for the vault
    int lock_wait_ms = 90000;     // the longest wait for the screen lock's unload
    // After the password road: a logon with the simulated card, its removal and a PIN
    // change; when false, why the part is skipped (one line of the story).
    bool smartcard = false;
    std::string smartcard_skipped;
  };
  enum class Result { kPassed, kFailed, kInterrupted };

  DemoStory(CoreOperations& operations, StepPrinter& print, Road road)
      : operations_(operations),
        print_(print),
        road_(std::move(road)),
        system_(std::make_unique<ProviderSession>()),
        user_(std::make_unique<ProviderSession>()) {}
  ~DemoStory() { end(); }
  DemoStory(const DemoStory&) = delete;
  DemoStory& operator=(const DemoStory&) = delete;

  Result run();
  // Ends both instances (the user's first), as the core does before the drivers.
  void end();
  // A sign-in dialog came and has no answer yet.
  bool dialog_open() const { return dialog_open_; }

 private:
  bool start(ProviderSession& session, bool system);
  bool notify(const std::string& type, const std::string& told);
  bool request_key();
  // The smartcard part of the road, or the line that says why it is skipped.
  bool smartcard_road();
  bool card(bool insert);
  // Waits until the vault holds count keys (key_id among them when count > 0), printing
  // what happens meanwhile; an empty vault only once the provider has closed its dialogs
  // since the last notification, as it does when it logs the user off.
  bool await_vault(size_t count, int limit_ms, const std::string& what);
  // Prints what is new in the journals, the served calls, the audit log and the vault.
  void observe();
  void observe_call(const std::string& line);
  void observe_outcome(const std::string& line);
  // " (N s after <the last notification or request>)", or nothing before the first.
  std::string since() const;
  // Once per notification: the keys the logoff unloaded are gone.
  void tell_unloaded();
  bool interrupted();

  CoreOperations& operations_;
  StepPrinter& print_;
  Road road_;
  std::unique_ptr<ProviderSession> system_;
  std::unique_ptr<ProviderSession> user_;
  Result result_ = Result::kPassed;
  size_t dialogs_seen_ = 0;
  size_t served_seen_ = 0;
  size_t audit_seen_ = 0;
  std::vector<std::string> functions_told_;
  bool vault_known_ = false;
  bool dialogs_closed_ = false;
  bool unload_told_ = false;
  std::vector<ListedKey> vault_seen_;
  std::string since_;         // what the current wait follows ("the screen lock")
  double since_at_ = 0;       // when it happened
  bool dialog_open_ = false;  // a sign-in dialog came and has no answer yet
};

}  // namespace zph::host
