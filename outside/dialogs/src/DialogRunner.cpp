#include "DialogRunner.h"

#include "DialogJournalStore.h"
#include "platform/codepage.h"
#include "platform/threads.h"

namespace vyr::zph::ui {
namespace {

std::mutex g_instanceMutex;
std::unique_ptr<DialogRunner> g_instance;

// A dialog's end for the journal of outcomes; only a user name is shown as typed.
std::string outcomeLine(const DialogRequest& request, const std::optional<DialogOutcome>& outcome,
                        const char* frontEnd) {
  std::string line = (outcome ? "Answered " : "Closed ") + request.kind +
                     " index=" + std::to_string(request.index) +
                     " done=" + std::to_string(outcome ? outcome->done : 1);
  if (!outcome) return line;
  line += std::string(" by=") + frontEnd;
  for (const auto& [name, value] : outcome->ints)
    line += " " + ::zph::platform::utf16_to_utf8(name) + "=" + std::to_string(value);
  for (const auto& [name, value] : outcome->texts) {
    line += " " + ::zph::platform::utf16_to_utf8(name) + "=";
    if (name == u"Username") {
      line += ::zph::platform::utf16_to_utf8(std::u16string(value.data(), value.size()));
    } else {
      for (std::size_t i = 0; i < value.size(); ++i) line += "\u2022";
    }
  }
  return line;
}

}  // namespace

DialogRunner& DialogRunner::instance() {
  std::lock_guard<std::mutex> lock(g_instanceMutex);
  if (!g_instance) g_instance = std::make_unique<DialogRunner>(makeFrontEnd());
  return *g_instance;
}

void DialogRunner::freeStatics() {
  std::unique_ptr<DialogRunner> runner;
  {
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    runner = std::move(g_instance);
  }
  // The destructor closes and joins outside the instance lock: a dialog's Done may start
  // another call.
  runner.reset();
}

DialogRunner::DialogRunner(std::unique_ptr<FrontEnd> frontEnd) : m_frontEnd(std::move(frontEnd)) {}

DialogRunner::~DialogRunner() {
  closeAll();
  std::list<std::unique_ptr<Job>> jobs;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    jobs.swap(m_jobs);
  }
  for (auto& job : jobs) {
    if (job->thread.joinable()) job->thread.join();
  }
}

void DialogRunner::record(const DialogRequest& request) {
  std::string line = request.journalLine();
  // One lock for both, so the history keeps the order of the two journals.
  std::lock_guard<std::mutex> order(m_journalOrder);
  historyStore().add("Called " + line);
  journalStore().add(std::move(line));
}

void DialogRunner::recordOutcome(std::string line) {
  std::lock_guard<std::mutex> order(m_journalOrder);
  historyStore().add(line);
  outcomeStore().add(std::move(line));
}

int DialogRunner::submit(DialogRequest request) {
  record(request);
  const int answer = m_frontEnd->prepare(request);
  auto job = std::make_unique<Job>();
  job->request = std::move(request);
  Job* started = job.get();
  std::lock_guard<std::mutex> lock(m_mutex);
  reapFinished();
  m_jobs.push_back(std::move(job));
  started->thread = std::thread(&DialogRunner::runJob, this, started);
  return answer;
}

void DialogRunner::runJob(Job* job) {
  std::optional<DialogOutcome> outcome;
  if (waitOutLockout(job)) outcome = m_frontEnd->run(job->request, job->close);
  recordOutcome(outcomeLine(job->request, outcome, m_frontEnd->name()));
  UiCallback* callback = job->request.callback;
  const unsigned index = job->request.index;
  if (outcome) {
    for (const auto& [name, value] : outcome->ints) callback->SetInt(name.c_str(), value);
    for (const auto& [name, value] : outcome->texts)
      callback->SetString(name.c_str(), value.c_str());
  }
  const int done = outcome ? outcome->done : 1;
  outcome.reset();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    job->finished = true;
  }
  // The last touch of the callback: its owner may go once Done has returned.
  callback->Done(done, index);
}

void DialogRunner::reapFinished() {
  for (auto it = m_jobs.begin(); it != m_jobs.end();) {
    if ((*it)->finished && (*it)->thread.get_id() != std::this_thread::get_id()) {
      (*it)->thread.join();
      it = m_jobs.erase(it);
    } else {
      ++it;
    }
  }
}

void DialogRunner::lockOut(unsigned seconds) {
  const uint64_t until = GetTickCount64() + uint64_t{seconds} * 1000;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (until > m_lockedUntil) m_lockedUntil = until;
}

bool DialogRunner::waitOutLockout(Job* job) {
  if (job->request.kind != "Authenticate") return true;
  bool recorded = false;
  for (;;) {
    uint64_t until = 0;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      until = m_lockedUntil;
    }
    const uint64_t now = GetTickCount64();
    if (now >= until) return true;
    const uint64_t left = until - now;
    const unsigned seconds = static_cast<unsigned>((left + 999) / 1000);
    if (!recorded) {
      recordOutcome("Held " + job->request.kind + " index=" + std::to_string(job->request.index) +
                    " seconds=" + std::to_string(seconds));
      recorded = true;
    }
    m_frontEnd->held(job->request, seconds, job->close);
    // Woken at each whole second left, so the time shown counts down.
    const unsigned step = left % 1000 == 0 ? 1000u : static_cast<unsigned>(left % 1000);
    if (job->close.waitClosedFor(step)) return false;
  }
}

void DialogRunner::closeAll() {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto& job : m_jobs) job->close.close();
}

}  // namespace vyr::zph::ui
