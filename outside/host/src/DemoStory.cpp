/*
 * Drives the provider through logon, key request, lock, logoff and card steps and tells what
 * happens in plain sentences. run() is one chain that stops at the first false: notify,
 * request_key and card act, and await_vault then polls until the vault holds what the step should
 * lead to. What is seen in between comes through observe(), which reads the dialog journal, the
 * served core calls, the audit log and the vault. The flags dialogs_closed_ and unload_told_ tie
 * an emptied vault to the logoff behind it, so they are reset before a notification or a card
 * removal, not after.
 */
#include "DemoStory.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "AuditLog.h"
#include "CardSteps.h"
#include "StopSignal.h"
#include "VaultSteps.h"
#include "dialogs/DialogJournal.h"
#include "dialogs/MessageTexts.h"
#include "platform/codepage.h"

namespace zph::host {

namespace {

constexpr int kPollMs = 50;
constexpr double kQuietS = 2.0;  // a wait longer than this says what it waits for

// The cast keeps the low 32 bits, so a negative HRESULT shows as its usual eight digits:
// -2147467259 gives 0x80004005.
std::string hex(long value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
  return text;
}

// The value of name=... in a journal line (values run to the next " word=").
std::string field(const std::string& line, const std::string& name) {
  // The space in front keeps a name from matching the end of a longer one; it also means that the
  // first word of a line is not taken for a field.
  const std::string key = " " + name + "=";
  const size_t at = line.find(key);
  if (at == std::string::npos) return {};
  const size_t start = at + key.size();
  size_t end = start;
  // A space ends the value only when the next word has an '=' in it. In "ShowError text=Not found
  // id=7" the space after Not is followed by "found ", so the search goes on; the one after found
  // is followed by "id=", and the value is "Not found".
  for (;;) {
    end = line.find(' ', end);
    if (end == std::string::npos) return line.substr(start);
    const size_t equals = line.find('=', end + 1);
    const size_t space = line.find(' ', end + 1);
    if (equals != std::string::npos && (space == std::string::npos || equals < space))
      return line.substr(start, end - start);
    ++end;
  }
}

// A message id as the user saw it: the dialog library's own text for it, then the id.
std::string shown(const std::string& id, const std::string& value = "0") {
  const unsigned number = static_cast<unsigned>(std::strtoul(id.c_str(), nullptr, 10));
  const int inserted = static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
  return "\"" + vyr::zph::ui::messageText(number, inserted) + "\" (message " + id + ")";
}

std::string kind_of(const std::string& line) { return line.substr(0, line.find(' ')); }

// The text of an element in a document, or "".
std::string element(const std::string& document, const std::string& name) {
  const size_t open = document.find("<" + name + ">");
  if (open == std::string::npos) return {};
  // The 2 stands for the angle brackets: in "<version>2.1</version>" start is 0 + 7 + 2 = 9. A tag
  // with attributes is not found.
  const size_t start = open + name.size() + 2;
  const size_t close = document.find("</" + name + ">", start);
  return close == std::string::npos ? std::string() : document.substr(start, close - start);
}

std::string key_names(const std::vector<ListedKey>& keys) {
  std::string text;
  for (const ListedKey& key : keys)
    text += (text.empty() ? "" : ", ") + (key.name.empty() ? key.guid : key.name);
  return text;
}

// Null means that there is no sentence for the function; observe() then prints its detail line
// alone.
const char* told_of(const std::string& function) {
  if (function == "get_policies") return "the provider read its policies from the core service";
  if (function == "dc_request")
    return "the provider sent a request to the management server through the core service";
  if (function == "get_random_number")
    return "the provider took random bytes from the core service";
  if (function == "generate_asym_keypair")
    return "the provider had the core service make a key pair";
  if (function == "core_has_agent_GUID_changed")
    return "the provider asked the core service whether the agent's identity changed";
  return nullptr;  // send_zq_event is told from the audit log; get_dc_response is a poll
}

}  // namespace

// Steps ask this before they act. A signal leaves its mark in result_, and run() then does not
// turn it into kFailed.
bool DemoStory::interrupted() {
  if (StopSignal::received() == 0) return false;
  result_ = Result::kInterrupted;
  return true;
}

DemoStory::Result DemoStory::run() {
  // && runs the steps from left to right and skips the rest after a false, so the order here is
  // the story. The system instance starts before the user's, and each key request follows a logon.
  const bool passed =
      start(*system_, true) && start(*user_, false) && notify("user_logon", "the logon") &&
      request_key() && await_vault(road_.key_count, road_.wait_ms, "the keys to reach the vault") &&
      notify("screen_lock", "the screen lock") &&
      await_vault(0, road_.lock_wait_ms,
                  "the vault to unload the keys (the screen-lock time-out is a minute; the "
                  "locked-access time cuts it short)") &&
      notify("screen_unlock", "the screen unlock") &&
      // Unlocking alone brings no keys back: the user logs on again.
      notify("user_logon", "the second logon") && request_key() &&
      await_vault(road_.key_count, road_.wait_ms, "the keys to reach the vault") &&
      notify("user_logoff", "the logoff") &&
      await_vault(0, road_.wait_ms, "the vault to unload the keys") && smartcard_road();
  if (!passed && result_ == Result::kPassed) result_ = Result::kFailed;
  return result_;
}

bool DemoStory::smartcard_road() {
  // A skipped part counts as passed, so that the road without a card can still succeed.
  if (!road_.smartcard) {
    print_.say("the smartcard part is skipped: " + road_.smartcard_skipped);
    return true;
  }
  // Pulling the card logs the user off: its unload follows the provider's closing of the
  // dialogs, as a logoff's does.
  const auto removal = [this] {
    // The flags are reset before the card goes out, because card() itself calls observe(), which
    // may already see the dialogs closed and the vault empty. A reset after it would lose that and
    // could leave await_vault waiting until its limit.
    observe();
    dialogs_closed_ = false;
    unload_told_ = false;
    // The unload may be seen as soon as the card is out.
    since_ = "the card's removal";
    since_at_ = print_.elapsed_s();
    if (!card(false)) return false;
    return await_vault(0, road_.wait_ms, "the vault to unload the card's keys");
  };
  // The calls are the same both times; the PIN change in the second round comes from how the
  // dialogs are answered.
  return card(true) && notify("user_logon", "the smartcard logon") && request_key() &&
         await_vault(road_.key_count, road_.wait_ms, "the keys to reach the vault") && removal() &&
         card(true) && notify("user_logon", "the logon that changes the PIN") && request_key() &&
         await_vault(road_.key_count, road_.wait_ms, "the keys to reach the vault") && removal();
}

bool DemoStory::card(bool insert) {
  if (interrupted()) return false;
  std::string output;
  const bool done =
      CardSteps::run(insert ? "card_insert" : "card_remove", insert ? "demo" : "", output);
  print_.detail(output);
  if (!done)
    return print_.step(insert ? "the card into the reader" : "the card out of the reader", false,
                       output);
  print_.say(insert ? "the demo user's simulated card was put into the reader Virtual PCD 00 00"
                    : "the card was taken out of the reader");
  observe();
  return true;
}

// The user's instance goes before the system's, the reverse of their start. run, notify and
// request_key use these pointers unchecked, so they must not be called after this.
void DemoStory::end() {
  user_.reset();
  system_.reset();
}

bool DemoStory::start(ProviderSession& session, bool system) {
  if (interrupted()) return false;
  // On success message holds a document with the provider's name and version; on failure it holds
  // the reason.
  std::string message;
  const bool started = session.start(system, message);
  print_.detail(std::string("start") + (system ? " --system" : "") + ": " + message);
  const std::string where = system ? "the system service" : "the user's session";
  if (!started) return print_.step("the provider in " + where, false, message);
  const std::string name = element(message, "provider_name");
  const std::string version = element(message, "version");
  print_.say("the provider started in " + where + " (" + name + " " + version + ")");
  observe();
  return true;
}

bool DemoStory::notify(const std::string& type, const std::string& told) {
  if (interrupted()) return false;
  // What the dialogs did before this notification is told, and counts for nothing after it.
  observe();
  dialogs_closed_ = false;
  unload_told_ = false;
  std::string document;
  const HRESULT hr =
      user_->notify(platform::utf8_to_utf16("<notification type=\"" + type + "\"/>"), document);
  print_.detail("notify " + type + ": " + hex(hr) + " " + document);
  // FAILED is true for negative results alone, so S_FALSE passes as well as S_OK.
  if (FAILED(hr)) return print_.step(told, false, "the provider answered " + hex(hr));
  print_.say(told + " was notified to the provider");
  // Set before the observe() below, so that a change it sees is timed from this notification.
  since_ = told;
  since_at_ = print_.elapsed_s();
  observe();
  return true;
}

// Success means only that the provider took the request, so an await_vault has to follow to see
// whether the keys arrive.
bool DemoStory::request_key() {
  if (interrupted()) return false;
  std::string document;
  const HRESULT hr =
      user_->get_information(platform::utf8_to_utf16("<constraints><keys><key id=\"" +
                                                     road_.key_id + "\"/></keys></constraints>"),
                             document);
  print_.detail("get_information " + road_.key_id + ": " + hex(hr) + " " + document);
  const std::string what = "key request for " + road_.key_id + " (\"" + road_.key_name + "\")";
  if (FAILED(hr)) return print_.step(what, false, "the provider answered " + hex(hr));
  // S_FALSE: taken; the keys come through the vault, not in this answer.
  print_.say(what + ": the provider took it and works on it in the background");
  since_ = "the key request";
  since_at_ = print_.elapsed_s();
  return true;
}

// Polls until the vault holds count keys or limit_ms has passed. A count of 0 also needs
// dialogs_closed_; another count needs the key road_.key_id among the keys, so the right number of
// wrong keys keeps it waiting. The vault is checked before the time, so a result seen in the last
// poll still passes.
bool DemoStory::await_vault(size_t count, int limit_ms, const std::string& what) {
  // Every unload the story waits for follows a logoff (the time-out's or the user's).
  const bool after_logoff = count == 0;
  const double started = print_.elapsed_s();
  double last_said = started;
  std::string waiting_said;
  for (;;) {
    observe();
    // A reload of the user's keys empties the vault for a moment; the logoff's unload is
    // the one that follows its closing of the dialogs.
    if (vault_known_ && vault_seen_.size() == count && (!after_logoff || dialogs_closed_)) {
      bool has_key = count == 0;
      for (const ListedKey& key : vault_seen_) has_key = has_key || key.guid == road_.key_id;
      if (has_key) {
        if (after_logoff) tell_unloaded();
        return true;
      }
    }
    const double now = print_.elapsed_s();
    if ((now - started) * 1000 >= limit_ms) {
      std::string seen = vault_known_ ? (vault_seen_.empty() ? "it holds no keys"
                                                             : "it holds " + key_names(vault_seen_))
                                      : "it cannot be listed";
      return print_.step("waiting for " + what, false,
                         "after " + std::to_string(limit_ms / 1000) + " s " + seen);
    }
    // A waiting line needs 2 s without one and a text that differs from the last, so a long wait
    // is told once, and again when the sign-in dialog opens or ends. With a limit of 30000 ms and
    // 2.5 s gone it says 27 s more.
    const std::string waiting = dialog_open_ ? "the sign-in dialog to be answered" : what;
    if (now - last_said >= kQuietS && waiting != waiting_said) {
      print_.say("waiting for " + waiting + " (up to " +
                 std::to_string(static_cast<int>(limit_ms / 1000 - (now - started))) + " s more)");
      waiting_said = waiting;
      last_said = now;
    }
    // A signal cuts the pause short; interrupted() then notes it and the answer is false.
    if (StopSignal::wait(kPollMs)) return !interrupted();
  }
}

// The journal is read first and the vault last, so that a closing of the dialogs is already known
// when an empty vault is judged. The three lists are read on from their own counters, so no entry
// is told twice; this needs lists that only grow at the end.
void DemoStory::observe() {
  const std::vector<std::string> history = vyr::zph::ui::journal::history();
  for (; dialogs_seen_ < history.size(); ++dialogs_seen_) {
    const std::string& line = history[dialogs_seen_];
    if (line.rfind("Called ", 0) == 0) {
      observe_call(line.substr(7));
    } else {
      observe_outcome(line);
    }
  }

  const std::vector<CoreOperations::ServedCall> served = operations_.served();
  for (; served_seen_ < served.size(); ++served_seen_) {
    const CoreOperations::ServedCall& call = served[served_seen_];
    print_.detail("core service: " + call.function + " answered " + hex(call.status));
    // Each call gets a detail line, but a function's sentence is told at its first call only.
    bool told = false;
    for (const std::string& function : functions_told_) told = told || function == call.function;
    const char* text = told_of(call.function);
    if (told || text == nullptr) continue;
    functions_told_.push_back(call.function);
    print_.say(text);
  }

  const std::vector<std::string> audit = AuditLog::lines();
  for (; audit_seen_ < audit.size(); ++audit_seen_) {
    const std::string& line = audit[audit_seen_];
    print_.detail("audit: " + line);
    // Fields are parted by tabs, and a name counts only at the start of the line or after a tab.
    // For the last field find gives npos, and npos - start is large enough for substr to take the
    // rest.
    const auto value = [&line](const std::string& name) {
      const size_t at = line.find(name + "=");
      if (at == std::string::npos || (at != 0 && line[at - 1] != '\t')) return std::string();
      const size_t start = at + name.size() + 1;
      return line.substr(start, line.find('\t', start) - start);
    };
    print_.say("audit event " + value("event") + " (" + value("table") +
               ") reached the core service");
  }

  std::vector<ListedKey> keys;
  std::string message;
  // The failure is told when the listing stops working, not at each poll. The next list that can
  // be read then counts as a first one, and is not told if it is empty.
  if (!VaultListing::read(keys, message)) {
    if (vault_known_) print_.say("the vault cannot be listed: " + message);
    vault_known_ = false;
    return;
  }
  // Compared by guid and position: the same keys in another order are told again, a changed name
  // alone is not.
  bool same = vault_known_ && keys.size() == vault_seen_.size();
  for (size_t i = 0; same && i < keys.size(); ++i) same = keys[i].guid == vault_seen_[i].guid;
  const bool first = !vault_known_;
  vault_known_ = true;
  vault_seen_ = keys;
  if (same || (first && keys.empty())) return;
  // When the closing is seen only in a later poll, the empty vault is told by the line below
  // first, and await_vault calls tell_unloaded() afterwards.
  if (keys.empty() && dialogs_closed_) {
    tell_unloaded();
    return;
  }
  // Empty before a logoff is a reload's moment: the keys come back.
  print_.say(keys.empty() ? "the vault is empty" + since()
                          : "the vault holds " + std::to_string(keys.size()) +
                                (keys.size() == 1 ? " key: " : " keys: ") + key_names(keys) +
                                since());
}

// Gives for example " (1.4 s after the logon)", with its leading space, to go straight after a
// sentence; it is empty until a step has set since_.
std::string DemoStory::since() const {
  if (since_.empty()) return "";
  char after[64];
  std::snprintf(after, sizeof after, " (%.1f s after ", print_.elapsed_s() - since_at_);
  return after + since_ + ")";
}

// Both observe() and await_vault() come here for the same unload; unload_told_ keeps it to one
// line until the next notification or card removal.
void DemoStory::tell_unloaded() {
  if (unload_told_) return;
  unload_told_ = true;
  print_.say("the vault is empty: the keys were unloaded" + since());
}

// line comes without its "Called " and so starts with the kind of call. Besides telling, this sets
// dialog_open_, which changes what await_vault says it waits for, and dialogs_closed_, which lets
// it accept an empty vault.
void DemoStory::observe_call(const std::string& line) {
  print_.detail("dialog library call: " + line);
  const std::string kind = kind_of(line);
  if (kind == "Authenticate") {
    dialog_open_ = true;
    // credentials is read as hexadecimal bits: 3 is 1 + 2 and offers "password, smartcard", 5 is 1
    // + 4 and offers "password, OS token".
    const unsigned long flags = std::strtoul(field(line, "credentials").c_str(), nullptr, 16);
    std::string offered;
    for (const auto& [flag, name] :
         {std::pair<unsigned long, const char*>{1, "password"}, {2, "smartcard"}, {4, "OS token"}})
      if ((flags & flag) != 0) offered += (offered.empty() ? "" : ", ") + std::string(name);
    print_.say("the provider found the user " + field(line, "user") +
               " and shows its sign-in dialog (" + (offered.empty() ? "no credential" : offered) +
               ")");
  } else if (kind == "GetUsername") {
    dialog_open_ = true;
    print_.say("the provider asks for the user's name");
  } else if (kind == "ShowError") {
    // An error without an id is told by its own text; a second id of 0 counts as none.
    const std::string id = field(line, "id");
    const std::string second = field(line, "secondId");
    print_.say("the provider shows an error: " +
               (id.empty() ? "\"" + field(line, "text") + "\"" : shown(id, field(line, "value"))) +
               (!second.empty() && second != "0" ? ", with " + shown(second, field(line, "value"))
                                                 : ""));
  } else if (kind == "ShowToaster") {
    print_.say("the provider shows a toaster: " + shown(field(line, "id")));
  } else if (kind == "ShowMessage") {
    print_.say("the provider shows " + shown(field(line, "id")));
  } else if (kind == "NewPassword") {
    dialog_open_ = true;
    print_.say(std::string("the provider asks for a new ") +
               (field(line, "credential") == "2" ? "PIN" : "password"));
  } else if (kind == "LockoutUser") {
    print_.say("the provider locks signing in out for " + field(line, "seconds") + " s");
  } else if (kind == "CloseRunningDialogs") {
    dialogs_closed_ = true;
    print_.say("the provider closes its dialogs");
  } else {
    print_.say("the provider calls the dialog library: " + kind);
  }
}

void DemoStory::observe_outcome(const std::string& line) {
  print_.detail("dialog outcome: " + line);
  const std::string word = kind_of(line);
  // The first word says what happened and the second which dialog: "Closed Authenticate" gives
  // word Closed and kind Authenticate. The line needs more than one word, as substr throws when
  // its start lies past the end.
  const std::string rest = line.substr(word.size() + 1);
  const std::string kind = kind_of(rest);
  if (word == "Held") {
    print_.say("the dialog library holds the next sign-in " + field(line, "seconds") +
               " s (the lock-out)");
    return;
  }
  // Whatever the outcome, these three no longer wait for an answer, so the flag is cleared before
  // the returns for a closed or cancelled dialog.
  if (kind == "Authenticate" || kind == "GetUsername" || kind == "NewPassword")
    dialog_open_ = false;
  if (word == "Closed") {
    print_.say("the " + kind + " dialog was closed");
    return;
  }
  if (kind != "Authenticate" && kind != "GetUsername" && kind != "NewPassword") return;
  // A line without a done field gives "" here and so counts as cancelled too.
  if (field(line, "done") != "0") {
    print_.say("the " + kind + " dialog was cancelled");
    return;
  }
  const bool scripted = field(line, "by") == "script";
  if (kind == "GetUsername") {
    print_.say((scripted ? "the scripted answer gave the user name " : "the user name typed: ") +
               field(line, "Username"));
    return;
  }
  if (kind == "NewPassword") {
    const bool pin = !field(line, "Newpin").empty();
    const std::string what = pin ? "PIN" : "password";
    print_.say((scripted ? "the scripted answer gave the new " + what + " "
                         : "the new " + what + " was typed: ") +
               field(line, pin ? "Newpin" : "Newpassword"));
    return;
  }
  // Credential 2 is the card, so its secret is called a PIN; other values are told as a password.
  const std::string credential = field(line, "Credential");
  const std::string secret = credential == "2" ? "PIN" : "password";
  const bool change = field(line, "NewPasswordRequired") == "1";
  print_.say(
      std::string(scripted ? "the scripted answer was given" : "the " + secret + " was typed") +
      ": credential " + credential + ", " + secret + " " + field(line, "Password") +
      (change ? ", and a change of the " + secret + " asked for" : ""));
}

}  // namespace zph::host
