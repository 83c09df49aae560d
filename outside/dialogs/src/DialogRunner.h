// The library's static state: the front end and one thread per running dialog. Every call
// that takes a callback gets exactly one Done, also when it is closed; freeStatics closes the
// dialogs still running and joins their threads, so no Done follows it.
#pragma once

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

  std::unique_ptr<FrontEnd> m_frontEnd;
  std::mutex m_mutex;
  std::list<std::unique_ptr<Job>> m_jobs;
};

}  // namespace vyr::zph::ui
