// The demo's front end: each dialog prompts on the controlling terminal (/dev/tty), one dialog
// at a time; passwords and PINs are read with echo off. End of input cancels the dialog, and
// CloseRunningDialogs ends a prompt that is waiting.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "FrontEnd.h"

namespace vyr::zph::ui {

class Terminal;

class TerminalFrontEnd : public FrontEnd {
 public:
  int prepare(DialogRequest& request) override;
  std::optional<DialogOutcome> run(const DialogRequest& request, const CloseSignal& close) override;
  const char* name() const override { return "terminal"; }
  void held(const DialogRequest& request, unsigned seconds, const CloseSignal& close) override;

 private:
  std::optional<DialogOutcome> authenticate(Terminal& tty, const DialogRequest& request);
  std::optional<DialogOutcome> newPassword(Terminal& tty, const DialogRequest& request);
  std::optional<DialogOutcome> recover(Terminal& tty, const DialogRequest& request);
  std::optional<DialogOutcome> message(Terminal& tty, const DialogRequest& request);

  std::mutex m_terminal;
  bool m_heldLine =
      false;  // a lock-out count-down is on the terminal's last line; under m_terminal
};

}  // namespace vyr::zph::ui
