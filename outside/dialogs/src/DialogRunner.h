// The library's static state: the front end, one thread per running dialog and the lock-out.
// Every call that takes a callback gets exactly one Done, also when it is closed;
// freeStatics closes the dialogs still running and joins their threads, so no Done follows
// it. While a lock-out lasts (on the platform clock), an authentication dialog is held back
// before it shows; CloseRunningDialogs still ends it.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "CloseSignal.h"
#include "FrontEnd.h"

namespace vyr::zph::ui {

class DialogRunner {
 public:
  // The shared runner, made on first use (after freeStatics, made again).
  static DialogRunner& instance();
  static void freeStatics();

  // Records the call, asks the front end for the call's answer and starts the dialog.
  int submit(DialogRequest request);
  // A call without a dialog (no callback): recorded only.
  void record(const DialogRequest& request);
  void closeAll();
  // The next authentication dialogs are held until seconds from now have passed.
  void lockOut(unsigned seconds);

  explicit DialogRunner(std::unique_ptr<FrontEnd> frontEnd);
  ~DialogRunner();

 private:
  struct Job {
    DialogRequest request;
    CloseSignal close;
    std::thread thread;
    bool finished = false;
  };
  void runJob(Job* job);
  void reapFinished();
  // False when the dialog was closed while a lock-out held it.
  bool waitOutLockout(Job* job);
  void recordOutcome(std::string line);

  std::unique_ptr<FrontEnd> m_frontEnd;
  std::mutex m_mutex;
  std::mutex m_journalOrder;
  std::list<std::unique_ptr<Job>> m_jobs;
  uint64_t m_lockedUntil = 0;  // tick count; under m_mutex
};

}  // namespace vyr::zph::ui
