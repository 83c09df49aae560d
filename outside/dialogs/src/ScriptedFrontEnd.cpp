#include "ScriptedFrontEnd.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "platform/codepage.h"
#include "platform/handles.h"
#include "platform/synch.h"

namespace vyr::zph::ui {
namespace {

const ScriptAnswer kCancelled;

std::string trimmed(const std::string& line) {
  const auto first = line.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const auto last = line.find_last_not_of(" \t\r");
  return line.substr(first, last - first + 1);
}

int parseInt(const std::string& text, int lineNumber) {
  std::size_t used = 0;
  int value = 0;
  try {
    value = std::stoi(text, &used, 0);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size()) {
    throw std::runtime_error("dialog script line " + std::to_string(lineNumber) +
                             ": not a number: " + text);
  }
  return value;
}

}  // namespace

ScriptAnswer::~ScriptAnswer() {
  for (auto& [name, text] : texts) wipe(text);
}

std::map<std::string, std::vector<ScriptAnswer>> ScriptedFrontEnd::parse(const std::string& text) {
  std::map<std::string, std::vector<ScriptAnswer>> answers;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  std::string dialog;
  ScriptAnswer* current = nullptr;
  auto fail = [&number](const std::string& why) {
    throw std::runtime_error("dialog script line " + std::to_string(number) + ": " + why);
  };
  while (std::getline(lines, line)) {
    ++number;
    const std::string content = trimmed(line);
    if (content.empty() || content[0] == '#') continue;
    const auto space = content.find(' ');
    const std::string word = content.substr(0, space);
    const std::string rest =
        space == std::string::npos ? std::string() : trimmed(content.substr(space + 1));
    if (word == "dialog") {
      if (current != nullptr) fail("dialog inside a dialog");
      if (rest.empty()) fail("dialog without a name");
      dialog = rest;
      current = &answers[dialog].emplace_back();
      continue;
    }
    if (current == nullptr) fail("outside a dialog block: " + word);
    if (word == "end") {
      current = nullptr;
    } else if (word == "call") {
      current->call = parseInt(rest, number);
    } else if (word == "done") {
      current->done = parseInt(rest, number);
    } else if (word == "never") {
      current->never = true;
    } else if (word == "hold") {
      if (rest.empty()) fail("hold without an event name");
      current->hold = rest;
    } else if (word == "repeat") {
      current->repeat = true;
    } else if (word == "int" || word == "text") {
      const auto split = rest.find(' ');
      const std::string name = rest.substr(0, split);
      if (name.empty()) fail(word + " without a name");
      // A text keeps its inner spaces; only the one separator after the name goes.
      const std::string value = split == std::string::npos ? std::string() : rest.substr(split + 1);
      if (word == "int") {
        current->ints.emplace_back(name, parseInt(value, number));
      } else {
        current->texts.emplace_back(name, value);
      }
    } else {
      fail("unknown word: " + word);
    }
  }
  if (current != nullptr) fail("dialog " + dialog + " has no end");
  return answers;
}

ScriptedFrontEnd::ScriptedFrontEnd(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return;  // no script: every dialog is cancelled
  std::ostringstream text;
  text << file.rdbuf();
  std::string content = text.str();
  m_answers = parse(content);
  wipe(content);
}

int ScriptedFrontEnd::prepare(DialogRequest& request) {
  const ScriptAnswer* answer = &kCancelled;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    answer = plan(request);
  }
  // Held outside the lock: other calls go on meanwhile.
  if (!answer->hold.empty()) waitReleased(answer->hold);
  return answer->call.value_or(defaultCallAnswer(request));
}

void ScriptedFrontEnd::waitReleased(const std::string& eventName) {
  // Made when missing, so the test may set it before or after the call comes.
  const std::u16string name = ::zph::platform::utf8_to_utf16(eventName);
  std::unique_ptr<void, BOOL (*)(HANDLE)> event(CreateEventW(nullptr, TRUE, FALSE, name.c_str()),
                                                CloseHandle);
  if (!event) {
    std::fprintf(stderr, "dialog script: cannot open the event %s; the call is not held\n",
                 eventName.c_str());
    return;
  }
  WaitForSingleObject(event.get(), INFINITE);
}

const ScriptAnswer* ScriptedFrontEnd::plan(DialogRequest& request) {
  const ScriptAnswer* answer = &kCancelled;
  auto found = m_answers.find(request.kind);
  if (found != m_answers.end() && !found->second.empty()) {
    std::size_t& used = m_used[request.kind];
    if (used < found->second.size()) {
      answer = &found->second[used++];
    } else if (found->second.back().repeat) {
      answer = &found->second.back();
    }
  }
  request.plan = static_cast<int>(m_plans.size());
  m_plans.push_back(answer);
  return answer;
}

std::optional<DialogOutcome> ScriptedFrontEnd::run(const DialogRequest& request,
                                                   const CloseSignal& close) {
  const ScriptAnswer* answer = &kCancelled;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (request.plan >= 0 && static_cast<std::size_t>(request.plan) < m_plans.size())
      answer = m_plans[request.plan];
  }
  if (answer->never) {
    close.waitClosed();
    return std::nullopt;
  }
  DialogOutcome outcome;
  outcome.done = answer->done;
  for (const auto& [name, value] : answer->ints)
    outcome.ints.emplace_back(::zph::platform::utf8_to_utf16(name), value);
  for (const auto& [name, value] : answer->texts) {
    outcome.texts.emplace_back(::zph::platform::utf8_to_utf16(name),
                               ::zph::platform::utf8_to_utf16(value));
  }
  return outcome;
}

}  // namespace vyr::zph::ui
