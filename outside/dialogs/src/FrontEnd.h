// How the dialogs are answered: scripted (tests, CI) or on the terminal (demo).
#pragma once

#include <memory>
#include <optional>

#include "CloseSignal.h"
#include "DialogRequest.h"

namespace vyr::zph::ui {

class FrontEnd {
 public:
  virtual ~FrontEnd() = default;
  // What the call itself answers; made on the caller's thread before the dialog starts. The
  // front end may note its plan for the dialog in request.plan.
  virtual int prepare(DialogRequest& request) = 0;
  // Runs the dialog on the library's thread; nothing when the dialog was closed.
  virtual std::optional<DialogOutcome> run(const DialogRequest& request,
                                           const CloseSignal& close) = 0;
  // How the answers are given, for the journal of outcomes ("script", "terminal").
  virtual const char* name() const = 0;
  // The dialog is held by a lock-out for seconds more; called again as the time goes by.
  virtual void held(const DialogRequest& request, unsigned seconds, const CloseSignal& close) {
    (void)request;
    (void)seconds;
    (void)close;
  }
};

// The front end that the setting "dialogs.frontend" names: "terminal", or the scripted
// answers otherwise.
std::unique_ptr<FrontEnd> makeFrontEnd();

// Message calls answer nonzero when shown, dialog calls 0 when started.
int defaultCallAnswer(const DialogRequest& request);

}  // namespace vyr::zph::ui
