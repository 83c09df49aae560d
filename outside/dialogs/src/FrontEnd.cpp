#include "FrontEnd.h"

#include <cstdio>
#include <stdexcept>

#include "ScriptedFrontEnd.h"
#include "TerminalFrontEnd.h"
#include "platform/settings.h"

namespace vyr::zph::ui {

std::unique_ptr<FrontEnd> makeFrontEnd() {
  if (::zph::platform::setting_or("dialogs.frontend", "script") == "terminal") {
    return std::make_unique<TerminalFrontEnd>();
  }
  const std::string script = ::zph::platform::setting_or("dialogs.script", "dialogs/answers.txt");
  try {
    return std::make_unique<ScriptedFrontEnd>(::zph::platform::root() + "/" + script);
  } catch (const std::runtime_error& error) {
    // A broken script must not reach the caller as an exception: every dialog is cancelled.
    std::fprintf(stderr, "%s; every dialog is answered as cancelled\n", error.what());
    return std::make_unique<ScriptedFrontEnd>(std::string());
  }
}

int defaultCallAnswer(const DialogRequest& request) {
  const bool message =
      request.kind == "ShowError" || request.kind == "ShowMessage" || request.kind == "ShowToaster";
  return message ? 1 : 0;
}

}  // namespace vyr::zph::ui
