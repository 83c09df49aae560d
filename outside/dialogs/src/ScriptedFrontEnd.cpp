#include "ScriptedFrontEnd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "platform/codepage.h"
#include "platform/handles.h"
#include "platform/synch.h"

namespace vyr::zph::ui {
namespace {

const ScriptAnswer kCancelled;

// The script's lines hold the answers' passwords, so every copy made while parsing is a
// SecretText: none is left behind in freed memory.
SecretText trimmed(const SecretText& line) {
  const auto first = line.find_first_not_of(" \t\r");
  if (first == SecretText::npos) return {};
  const auto last = line.find_last_not_of(" \t\r");
  return SecretText(line.begin() + first, line.begin() + last + 1);
}

// The whole file, read straight into wiping storage (a stream would keep its own copies).
bool readScript(const std::string& path, SecretText& text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  for (;;) {
    const std::size_t used = text.size();
    text.resize(used + 4096);
    const ssize_t n = read(fd, text.data() + used, 4096);
    if (n < 0 && errno == EINTR) {
      text.resize(used);
      continue;
    }
    text.resize(used + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n <= 0) break;
  }
  close(fd);
  return true;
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

std::map<std::string, std::vector<ScriptAnswer>> ScriptedFrontEnd::parse(const SecretText& text) {
  std::map<std::string, std::vector<ScriptAnswer>> answers;
  int number = 0;
  std::string dialog;
  ScriptAnswer* current = nullptr;
  auto fail = [&number](const std::string& why) {
    throw std::runtime_error("dialog script line " + std::to_string(number) + ": " + why);
  };
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == SecretText::npos) end = text.size();
    const SecretText content = trimmed(SecretText(text.begin() + start, text.begin() + end));
    start = end + 1;
    ++number;
    if (content.empty() || content[0] == '#') continue;
    const auto space = content.find(' ');
    const auto wordEnd = space == SecretText::npos ? content.end() : content.begin() + space;
    const std::string word(content.begin(), wordEnd);
    const SecretText rest =
        space == SecretText::npos ? SecretText() : trimmed(SecretText(wordEnd + 1, content.end()));
    if (word == "dialog") {
      if (current != nullptr) fail("dialog inside a dialog");
      if (rest.empty()) fail("dialog without a name");
      dialog.assign(rest.begin(), rest.end());
      current = &answers[dialog].emplace_back();
      continue;
    }
    if (current == nullptr) fail("outside a dialog block: " + word);
    if (word == "end") {
      current = nullptr;
    } else if (word == "call") {
      current->call = parseInt(std::string(rest.begin(), rest.end()), number);
    } else if (word == "done") {
      current->done = parseInt(std::string(rest.begin(), rest.end()), number);
    } else if (word == "never") {
      current->never = true;
    } else if (word == "hold") {
      if (rest.empty()) fail("hold without an event name");
      current->hold.assign(rest.begin(), rest.end());
    } else if (word == "repeat") {
      current->repeat = true;
    } else if (word == "int" || word == "text") {
      const auto split = rest.find(' ');
      const auto nameEnd = split == SecretText::npos ? rest.end() : rest.begin() + split;
      const std::string name(rest.begin(), nameEnd);
      if (name.empty()) fail(word + " without a name");
      // A text keeps its inner spaces; only the one separator after the name goes.
      SecretText value =
          split == SecretText::npos ? SecretText() : SecretText(nameEnd + 1, rest.end());
      if (word == "int") {
        current->ints.emplace_back(name, parseInt(std::string(value.begin(), value.end()), number));
      } else {
        current->texts.emplace_back(name, std::move(value));
      }
    } else {
      fail("unknown word: " + word);
    }
  }
  if (current != nullptr) fail("dialog " + dialog + " has no end");
  return answers;
}

ScriptedFrontEnd::ScriptedFrontEnd(const std::string& path) {
  SecretText content;
  if (!readScript(path, content)) return;  // no script: every dialog is cancelled
  m_answers = parse(content);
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
  for (const auto& [name, value] : answer->texts)
    outcome.texts.emplace_back(::zph::platform::utf8_to_utf16(name), toWide(value));
  return outcome;
}

}  // namespace vyr::zph::ui
