/*
 * Carries out single scenario steps that let concurrent processes meet and that control the
 * server's answers. run() picks the function for a command; each one checks its argument, does its
 * work and leaves one line of text in output, with false for a refusal or a failure. Marks are
 * files below the root, so processes sharing that root see each other's. Both timed steps wait
 * through poll_until(). Between calls nothing is kept except the events that release() has set.
 */
#include "HandoverSteps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "HostText.h"
#include "platform/codepage.h"
#include "platform/settings.h"
#include "platform/synch.h"
#include "server/ServerLink.h"

namespace zph::host {

namespace {

constexpr int kPollMs = 20;
constexpr char kMarksFolder[] = "scenario-marks";

// Accepts 1 to 64 characters: a name of 64 passes, one of 65 is refused. As '/' and '.' are not
// allowed, a valid name is a single file directly in the marks folder.
bool valid_name(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

std::string mark_path(const std::string& name) {
  return platform::root_subdir(kMarksFolder) + "/" + name;
}

// Polls until ready() holds or limit_ms pass; the time it took in took_ms.
template <typename Ready>
bool poll_until(unsigned long limit_ms, long long& took_ms, Ready ready) {
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + std::chrono::milliseconds(limit_ms);
  for (;;) {
    // The condition is tested before the time, so a limit of 0 still tests it once. The last test
    // may come up to one sleep after the deadline: with a limit of 50 the tests fall at about 0,
    // 20, 40 and 60 ms, and a condition that came true at 55 ms still counts, with took_ms near
    // 60.
    const bool held = ready();
    took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - started)
                  .count();
    if (held) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
}

}  // namespace

bool HandoverSteps::handles(const std::string& command) {
  return command == "mark" || command == "await_mark" || command == "server_answer" ||
         command == "server_answers_pending" || command == "release";
}

// Call it only for a command that handles() accepts: whatever matches none of the comparisons
// falls through to server_answers_pending().
bool HandoverSteps::run(const std::string& command, const std::string& argument,
                        std::string& output) {
  if (command == "mark") return mark(argument, output);
  if (command == "await_mark") return await_mark(argument, output);
  if (command == "server_answer") return server_answer(argument, output);
  if (command == "release") return release(argument, output);
  return server_answers_pending(argument, output);
}

bool HandoverSteps::mark(const std::string& argument, std::string& output) {
  if (!valid_name(argument)) {
    output = "mark: give a name of letters, digits, '-' and '_'";
    return false;
  }
  // The file stays empty, since its existence is the whole message. Without O_EXCL, leaving the
  // same mark twice succeeds both times.
  const int fd = open(mark_path(argument).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    output = "mark: " + argument + " cannot be left";
    return false;
  }
  close(fd);
  output = "mark: " + argument;
  return true;
}

bool HandoverSteps::await_mark(const std::string& argument, std::string& output) {
  std::istringstream words(argument);
  std::string name;
  std::string limit_text;
  std::string extra;
  unsigned long limit_ms = 0;
  // Exactly two words are accepted; a third one read into extra refuses the step. The name is
  // checked as in mark(), so a wait cannot be started for a mark that could not be left.
  if (!(words >> name >> limit_text) || (words >> extra) || !valid_name(name) ||
      !parse_step_number(limit_text, limit_ms)) {
    output = "await_mark: give a mark's name and a time limit in ms";
    return false;
  }
  const std::string path = mark_path(name);
  long long took = 0;
  if (!poll_until(limit_ms, took, [&path] { return access(path.c_str(), F_OK) == 0; })) {
    output = "await_mark: FAILED: after " + limit_text + " ms no mark " + name;
    return false;
  }
  output = "await_mark: " + name + " (after " + std::to_string(took) + " ms)";
  return true;
}

bool HandoverSteps::server_answer(const std::string& argument, std::string& output) {
  if (argument != "never") {
    output = "server_answer: the one answer mode here is never";
    return false;
  }
  server::ServerLink link;
  const int32_t status = link.push_answer_mode(server::AnswerMode::Never);
  output = "server_answer: " + std::string(status == server::kLinkOk ? "never" : "FAILED");
  return status == server::kLinkOk;
}

bool HandoverSteps::server_answers_pending(const std::string& argument, std::string& output) {
  std::istringstream words(argument);
  std::string count_text;
  std::string limit_text;
  std::string extra;
  unsigned long wanted = 0;
  unsigned long limit_ms = 0;
  if (!(words >> count_text >> limit_text) || (words >> extra) ||
      !parse_step_number(count_text, wanted) || !parse_step_number(limit_text, limit_ms)) {
    output = "server_answers_pending: give a count and a time limit in ms";
    return false;
  }
  int64_t pending = -1;
  int32_t status = server::kLinkOk;
  long long took = 0;
  // The poll also ends when the server cannot be asked, instead of using up the limit. The count
  // must match exactly: with 1 wanted, a drop from 2 to 0 between two polls is not taken as
  // reached. Each poll uses a link of its own.
  const bool reached = poll_until(limit_ms, took, [&] {
    server::ServerLink link;
    status = link.pending_modes(pending);
    return status != server::kLinkOk || pending == static_cast<int64_t>(wanted);
  });
  // Must come before the test of reached, because a failed link also makes poll_until() return
  // true.
  if (status != server::kLinkOk) {
    output = "server_answers_pending: FAILED: the server cannot be asked";
    return false;
  }
  if (!reached) {
    output = "server_answers_pending: FAILED: after " + limit_text + " ms " +
             std::to_string(pending) + " pending, wanted " + count_text;
    return false;
  }
  output = "server_answers_pending: " + count_text + " (after " + std::to_string(took) + " ms)";
  return true;
}

bool HandoverSteps::release(const std::string& argument, std::string& output) {
  // Only emptiness is refused here; valid_name() would reject the backslash in an event name such
  // as Local\name.
  const std::string name = trimmed(argument);
  if (name.empty()) {
    output = "release: give the event's name";
    return false;
  }
  // Kept open for the process's life: a waiter that opens the event late still finds it set.
  static std::mutex lock;
  static std::vector<std::unique_ptr<void, BOOL (*)(HANDLE)>> events;
  // A manual-reset event, created unset: once set it lets every waiter through and stays set. If a
  // waiter has already created the name, CreateEventW opens that same event. On failure the handle
  // is closed when the function returns.
  std::unique_ptr<void, BOOL (*)(HANDLE)> event(
      CreateEventW(nullptr, TRUE, FALSE, platform::utf8_to_utf16(name).c_str()), CloseHandle);
  if (!event || !SetEvent(event.get())) {
    output = "release: the event " + name + " cannot be set";
    return false;
  }
  std::lock_guard<std::mutex> guard(lock);
  events.push_back(std::move(event));
  output = "release: " + name + " set";
  return true;
}

}  // namespace zph::host
