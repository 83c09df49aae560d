#include "dialogs/DialogJournal.h"

#include <chrono>

#include "DialogJournalStore.h"

namespace vyr::zph::ui {

void DialogJournalStore::add(std::string line) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back(std::move(line));
  }
  m_added.notify_all();
}

std::vector<std::string> DialogJournalStore::lines() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lines;
}

void DialogJournalStore::clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_lines.clear();
}

bool DialogJournalStore::waitForCount(std::size_t count, unsigned milliseconds) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_added.wait_for(lock, std::chrono::milliseconds(milliseconds),
                          [&] { return m_lines.size() >= count; });
}

DialogJournalStore& journalStore() {
  static DialogJournalStore store;
  return store;
}

DialogJournalStore& outcomeStore() {
  static DialogJournalStore store;
  return store;
}

DialogJournalStore& historyStore() {
  static DialogJournalStore store;
  return store;
}

namespace journal {

std::vector<std::string> calls() { return journalStore().lines(); }
void clear() {
  journalStore().clear();
  outcomeStore().clear();
  historyStore().clear();
}
bool waitForCount(std::size_t count, unsigned milliseconds) {
  return journalStore().waitForCount(count, milliseconds);
}

std::vector<std::string> outcomes() { return outcomeStore().lines(); }
std::vector<std::string> history() { return historyStore().lines(); }
bool waitForOutcomes(std::size_t count, unsigned milliseconds) {
  return outcomeStore().waitForCount(count, milliseconds);
}

}  // namespace journal
}  // namespace vyr::zph::ui
