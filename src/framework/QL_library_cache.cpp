#include "framework/QL_library_cache.h"

#include "framework/QL_trace.h"
#include "platform/library.h"
#include "platform/resources.h"

QL_library_cache::~QL_library_cache() { clear(); }

QL_library_cache& QL_library_cache::instance() {
  static QL_library_cache cache;
  return cache;
}

HMODULE QL_library_cache::load(const QL_path& path) {
  // Traced before the lock is taken, so that a trace sink that looks strings up cannot
  // deadlock on it.
  QL_trace(u"QL_library_cache::load", 0);
  std::lock_guard<std::mutex> guard(m_lock);
  size_t index = 0;
  for (const QL_path& cached : m_paths) {
    if (cached.same_location(path)) return m_modules[index];
    ++index;
  }
  HMODULE module = LoadLibraryExW(path.wstr(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (module == nullptr) return nullptr;
  m_modules.reserve(m_modules.size() + 1);  // so that the push cannot fail after the add
  m_paths.add(path);
  m_modules.push_back(module);
  return module;
}

void QL_library_cache::clear() {
  std::lock_guard<std::mutex> guard(m_lock);
  for (HMODULE module : m_modules) FreeLibrary(module);
  m_modules.clear();
  m_paths.clear();
}
