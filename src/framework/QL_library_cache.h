// The resource libraries loaded so far, one per location, each kept loaded until the module
// unloads. Libraries are opened as data files only: their code never runs.
#pragma once

#include <mutex>
#include <vector>

#include "framework/QL_path.h"
#include "platform/win32.h"

class QL_library_cache {
 public:
  QL_library_cache() = default;
  QL_library_cache(const QL_library_cache&) = delete;
  QL_library_cache& operator=(const QL_library_cache&) = delete;
  ~QL_library_cache();

  // The process-wide cache, emptied when the module unloads.
  static QL_library_cache& instance();

  // The library at the path's location, loaded on first use; null when it cannot be loaded
  // (nothing is cached then, so a later call tries again).
  HMODULE load(const QL_path& path);
  // Frees every library and forgets them.
  void clear();

 private:
  std::mutex m_lock;  // lookups run on any thread
  QL_paths m_paths;
  std::vector<HMODULE> m_modules;  // in the order of m_paths
};
