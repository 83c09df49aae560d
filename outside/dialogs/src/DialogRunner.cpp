#include "DialogRunner.h"

#include "DialogJournalStore.h"

namespace vyr::zph::ui {
namespace {

std::mutex g_instanceMutex;
std::unique_ptr<DialogRunner> g_instance;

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
  journalStore().add(request.journalLine());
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
  std::optional<DialogOutcome> outcome = m_frontEnd->run(job->request, job->close);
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

void DialogRunner::closeAll() {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto& job : m_jobs) job->close.close();
}

}  // namespace vyr::zph::ui
