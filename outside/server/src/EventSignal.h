// Signals the global event that a data-channel request named, and counts the signals sent.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace zph::server {

class EventSignal {
 public:
  // Sets "Global\" + name; false when the event does not exist (nobody is waiting on it).
  // An empty name signals nothing.
  bool signal(const std::u16string& name);
  // How many times signal(name) succeeded.
  int64_t count(const std::u16string& name);

 private:
  std::mutex mutex_;
  std::map<std::u16string, int64_t> counts_;
};

}  // namespace zph::server
