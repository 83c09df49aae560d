/*
 * Reads a scenario line by line, carries out its steps and turns the outcome into an exit code.
 * run() splits each line into a command and an argument and passes them to step(), which works on
 * a provider session, calls the core service, looks at the dialog journal or hands over to one of
 * the other step classes. A step leaves its text in output and returns whether it passed. run()
 * keeps that text so that the expect lines after it can be compared with it, and a matching expect
 * excuses a failed step.
 */
#include "HostScenario.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include "AdminStep.h"
#include "AuditLog.h"
#include "CardSteps.h"
#include "CoreRequest.h"
#include "HandoverSteps.h"
#include "HostText.h"
#include "VaultSteps.h"
#include "clients/QL_scramble_text.h"
#include "dialogs/DialogJournal.h"
#include "host/core_service_interface.h"
#include "platform/codepage.h"
#include "platform/threads.h"

namespace zph::host {

namespace {

// Lets a unique_ptr own a BSTR, which has to be freed with SysFreeString rather than delete.
struct FreeBstr {
  void operator()(OLECHAR* text) const { SysFreeString(text); }
};
using BstrPtr = std::unique_ptr<OLECHAR, FreeBstr>;

std::string hex(HRESULT hr) {
  char text[16];
  snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// A reply as one line; a key pair is described, never shown.
std::string describe_reply(const std::string& function, BSTR reply) {
  if (reply == nullptr) return "no reply";
  // This reply is taken as raw bytes, so it is measured before any unscrambling. SysStringByteLen
  // gives the length in bytes, not in characters.
  if (function == "get_random_number")
    return std::to_string(SysStringByteLen(reply)) + " raw bytes";
  BSTR plain = nullptr;
  if (FAILED(QL_unscramble_text(reply, &plain))) return "a reply that does not unscramble";
  BstrPtr owner(plain);
  Wiped<std::string> text(platform::utf16_to_utf8(plain));
  if (function == "generate_asym_keypair") {
    // Both elements must be present; a reply with just one of them is reported as lacking a key
    // pair, and its text is not shown either.
    const bool both = text.get().find("<publicKey value=\"") != std::string::npos &&
                      text.get().find("<privateKey value=\"") != std::string::npos;
    return both ? "a key pair" : "a reply without a key pair";
  }
  std::string line;
  // Line breaks are dropped, not replaced, so "<a>", CR, LF, "<b>" becomes "<a><b>" and the reply
  // stays on one line of the scenario's output.
  for (char c : text.get())
    if (c != '\r' && c != '\n') line += c;
  return line;
}

}  // namespace

bool HostScenario::core_call(const std::string& argument, std::string& output) {
  std::istringstream words(argument);
  std::string function;
  words >> function;
  std::vector<std::pair<std::u16string, std::u16string>> parameters;
  for (std::string word; words >> word;) {
    // The first '=' separates name and value, so "a=b=c" gives the name "a" and the value "b=c".
    // Words are split at white space, so a value cannot contain a space.
    const size_t equals = word.find('=');
    if (equals == std::string::npos) {
      output = "core: a parameter must be name=value: " + word;
      return false;
    }
    parameters.emplace_back(platform::utf8_to_utf16(word.substr(0, equals)),
                            platform::utf8_to_utf16(word.substr(equals + 1)));
  }
  JX_core_service_disp_i* core = nullptr;
  HRESULT hr = CoCreateInstance(core::kServiceClassId, nullptr, CLSCTX_ALL,
                                core::kServiceInterfaceId, reinterpret_cast<void**>(&core));
  if (FAILED(hr)) {
    output = "core: the service cannot be created: " + hex(hr);
    return false;
  }
  BSTR request = nullptr;
  hr = QL_scramble_text(core_request_text(platform::utf8_to_utf16(function), parameters).c_str(),
                        &request);
  BstrPtr request_owner(request);
  BSTR reply = nullptr;
  LONG result = 0;
  // Skipped when the request could not be scrambled; hr then carries that error to the test below.
  // Otherwise hr tells whether the call went through, and result is the function's own answer.
  if (SUCCEEDED(hr)) hr = core->call_function(request, &reply, &result);
  BstrPtr reply_owner(reply);
  // Released before hr is tested, so the failure path gives the reference back too. The owners
  // above free both strings on either path.
  core->Release();
  if (FAILED(hr)) {
    output = "core " + function + ": the call failed: " + hex(hr);
    return false;
  }
  output = "core " + function + ": result " + hex(result) + ": " + describe_reply(function, reply);
  // A negative result fails the step, yet the reply is still described in output, where an expect
  // can match it.
  return result >= 0;
}

bool HostScenario::dialog_calls(std::string& output) {
  const std::vector<std::string> calls = vyr::zph::ui::journal::calls();
  output = "dialogs:";
  for (const std::string& call : calls) {
    // The operation is the text up to the first space; a call without a space is taken whole.
    const std::string operation = call.substr(0, call.find(' '));
    // Errors and the lock-out in full; other calls' arguments are the user's texts.
    const bool whole = operation == "LockoutUser" || operation == "ShowError";
    output += " " + (whole ? call : operation) + ";";
  }
  if (calls.empty()) output += " none";
  return true;
}

bool HostScenario::wait_for_dialogs(const std::string& argument, std::string& output) {
  std::istringstream words(argument);
  std::string operation;
  std::string limit_text;
  std::string count_text;
  std::string rest;
  unsigned long limit_ms = 0;
  unsigned long wanted = 1;
  // The count is optional and stays 1 when left out. A count of 0 is refused, as is a fourth word.
  if (!(words >> operation >> limit_text) || !parse_step_number(limit_text, limit_ms) ||
      (words >> count_text && (!parse_step_number(count_text, wanted) || wanted == 0)) ||
      words >> rest) {
    output = "dialogs: give a dialog operation and a time limit in ms (and a count), or nothing";
    return false;
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  // The journal only grows: a call once recorded stays, however late it came.
  for (;;) {
    const std::vector<std::string> calls = vyr::zph::ui::journal::calls();
    // Counts over the whole journal, so calls recorded before this step began are included. A wait
    // for 2 passes at once if both are already there.
    unsigned long seen = 0;
    for (const std::string& call : calls)
      if (call.substr(0, call.find(' ')) == operation) ++seen;
    if (seen >= wanted) return dialog_calls(output);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Waits for one call more than the snapshot above held, so a call recorded since then already
    // counts. Any operation ends the wait, which is why the loop counts the wanted ones again.
    vyr::zph::ui::journal::waitForCount(calls.size() + 1, static_cast<unsigned>(left.count()));
  }
  // The list of calls is built first and then placed behind the failure text. From "dialogs: none"
  // the part after the first colon, " none", is kept, which gives for instance "dialogs: FAILED:
  // after 500 ms no ShowError call: none".
  dialog_calls(output);
  output = "dialogs: FAILED: after " + limit_text + " ms " +
           (wanted == 1 ? "no " + operation + " call"
                        : "fewer than " + count_text + " " + operation + " calls") +
           ":" + output.substr(output.find(':') + 1);
  return false;
}

bool HostScenario::step(const std::string& command, const std::string& argument,
                        std::string& output) {
  if (command == "start") {
    const bool system = argument == "--system";
    if (!system && !argument.empty()) {
      output = "start: unknown option " + argument;
      return false;
    }
    std::string message;
    const bool started = (system ? system_ : user_).start(system, message);
    output = "start: " + message;
    return started;
  }
  if (command == "notify" || command == "get_information") {
    // Both commands need an earlier start. A missing one is an ordinary failed step with a text
    // that an expect can match.
    ProviderSession& provider = target();
    if (!provider.started()) {
      output = command + ": no provider is started";
      return false;
    }
    std::string document;
    const std::u16string text = platform::utf8_to_utf16(argument);
    const HRESULT hr = command == "notify" ? provider.notify(text, document)
                                           : provider.get_information(text, document);
    output = command + ": " + hex(hr) + " " + document;
    // The document is put into output whether or not the call succeeded, so an expect can look at
    // the status and the document alike.
    return SUCCEEDED(hr);
  }
  if (command == "core") return core_call(argument, output);
  if (command == "admin") return AdminStep::run(argument, output);
  if (VaultSteps::handles(command)) return VaultSteps::run(command, argument, output);
  if (HandoverSteps::handles(command)) return HandoverSteps::run(command, argument, output);
  if (CardSteps::handles(command)) return CardSteps::run(command, argument, output);
  if (command == "agent_guid_changed") {
    operations_.agent_identity().arm();
    output = "agent_guid_changed: armed";
    return true;
  }
  if (command == "audit") {
    const std::vector<std::string> lines = AuditLog::lines();
    // Shows the last line of the log only, and fails when the log is empty.
    output = "audit: " + (lines.empty() ? std::string("no events") : lines.back());
    return !lines.empty();
  }
  if (command == "dialogs")
    return argument.empty() ? dialog_calls(output) : wait_for_dialogs(argument, output);
  if (command == "wait") {
    // Text that is not a number is read as 0 and gives no pause, as strtoul reports no error here.
    Sleep(static_cast<DWORD>(std::strtoul(argument.c_str(), nullptr, 10)));
    output = "wait: " + argument + " ms";
    return true;
  }
  output = "unknown step: " + command;
  return false;
}

int HostScenario::run(std::istream& steps, std::ostream& out, bool walk_through) {
  bool failed = false;
  bool unexpected = false;  // the previous step failed and no expect has matched it yet
  std::string previous;
  for (std::string line; std::getline(steps, line);) {
    line = trimmed(line);
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.find_first_of(" \t");
    const std::string command = line.substr(0, space);
    const std::string argument = space == std::string::npos ? "" : trimmed(line.substr(space));
    if (command == "expect") {
      // Compares with the latest step's text, which an expect leaves unchanged, so several expects
      // in a row all test the same step. A mismatch fails the run for good; a later match clears
      // only the pending failure.
      const bool matched = previous.find(argument) != std::string::npos;
      out << (matched ? "expect: ok: " : "expect: FAILED: wanted ") << argument << "\n";
      if (matched)
        unexpected = false;
      else
        failed = true;
      continue;
    }
    // A failed step is judged only when the next step arrives, since expects in between may still
    // excuse it. For example, a failing notify followed by a matching expect leaves the run
    // passed, while the same notify followed directly by another step fails it.
    if (unexpected) failed = true;
    // A walk-through stops before the next step once something has failed; a normal run carries on
    // to the end and still returns 1.
    if (failed && walk_through) break;
    // Flushed with endl so the line is visible while a step that waits is still at work.
    if (walk_through) out << "> " << line << std::endl;
    const bool passed = step(command, argument, previous);
    out << previous << "\n";
    unexpected = !passed;
  }
  // The last step has no successor to judge it, so its unexcused failure is counted here.
  if (unexpected) failed = true;
  out.flush();
  return failed ? 1 : 0;
}

}  // namespace zph::host
