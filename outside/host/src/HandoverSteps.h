// The scenario steps by which host processes that run at the same time hand over to each
// other, and by which a test holds the management server's answers:
//   mark <name>                   leave the mark <name> under the root; it stays there
//   await_mark <name> <ms>        wait at most ms until the mark <name> is there
//   server_answer never           the next request the server answers gets no answer
//   server_answers_pending <n> <ms>
//                                 wait at most ms until n pushed answer modes are left,
//                                 so a request made silent is known to have arrived
//   release <event>               set the named event (for instance Local\\name) that a
//                                 dialog script's "hold" waits on; it stays set
// A mark stays until the root goes, so a mark left before its waiter looks is still seen:
// the hand-over never depends on one process watching another's transient state. Names
// are letters, digits, '-' and '_'.
#pragma once

#include <string>

namespace zph::host {

class HandoverSteps {
 public:
  static bool handles(const std::string& command);
  static bool run(const std::string& command, const std::string& argument, std::string& output);

 private:
  static bool mark(const std::string& argument, std::string& output);
  static bool await_mark(const std::string& argument, std::string& output);
  static bool server_answer(const std::string& argument, std::string& output);
  static bool server_answers_pending(const std::string& argument, std::string& output);
  static bool release(const std::string& argument, std::string& output);
};

}  // namespace zph::host
