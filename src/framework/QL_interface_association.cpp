#include "framework/QL_interface_association.h"

#include <cstring>
#include <memory>

#include "framework/QL_trace.h"

namespace {
// Constant-initialised, so traces made while other modules' statics start find it ready.
QL_interface_association_list g_interface_names;
}  // namespace

QL_interface_association::QL_interface_association(const GUID& iid, const WCHAR* name,
                                                   QL_interface_association* next)
    : m_iid(iid), m_next(next) {
  if (name != nullptr) {
    std::u16string whole(name);
    m_name = whole.substr(0, kMaxName);
  }
}

QL_interface_association_list::~QL_interface_association_list() {
  QL_interface_association* entry = m_head.exchange(nullptr);
  while (entry != nullptr) {
    QL_interface_association* next = entry->next();
    delete entry;
    entry = next;
  }
}

void QL_interface_association_list::add(const GUID& iid, const WCHAR* name) {
  std::unique_ptr<QL_interface_association> entry(
      new QL_interface_association(iid, name, m_head.load(std::memory_order_relaxed)));
  // A failed exchange stores the newer head in the entry's link; try again in front of it.
  while (!m_head.compare_exchange_weak(entry->m_next, entry.get(), std::memory_order_release,
                                       std::memory_order_relaxed)) {
  }
  entry.release();  // the list owns it now
}

bool QL_interface_association_list::find(const GUID& iid, std::u16string* name) const {
  for (const QL_interface_association* entry = m_head.load(std::memory_order_acquire);
       entry != nullptr; entry = entry->next()) {
    if (std::memcmp(&entry->iid(), &iid, sizeof(GUID)) == 0) {
      *name = entry->name();
      return true;
    }
  }
  return false;
}

QL_interface_association_list& QL_interface_association_list::instance() {
  return g_interface_names;
}

void QL_register_interface_name(const GUID& iid, const WCHAR* name) {
  QL_interface_association_list::instance().add(iid, name);
}
