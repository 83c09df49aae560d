// The store behind the exported journal.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace vyr::zph::ui {

class DialogJournalStore {
 public:
  void add(std::string line);
  std::vector<std::string> lines();
  void clear();
  bool waitForCount(std::size_t count, unsigned milliseconds);

 private:
  std::mutex m_mutex;
  std::condition_variable m_added;
  std::vector<std::string> m_lines;
};

DialogJournalStore& journalStore();
DialogJournalStore& outcomeStore();
DialogJournalStore& historyStore();

}  // namespace vyr::zph::ui
