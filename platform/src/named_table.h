// The named-object table: one memory-mapped file under the root shared by every process,
// guarded by a robust process-shared mutex. Each entry lists the processes that hold a
// handle to it; an entry whose holders are all gone is free again.
#pragma once

#include <string>

#include "sync_core.h"

namespace zph::platform::sync {

class NamedTable;

struct NamedOpen {
  NamedTable* table = nullptr;
  uint32_t index = 0;
  bool existed = false;
  DWORD error = 0;
};

// The table of the current root, mapped on first use.
NamedTable* named_table(DWORD* error);

// Finds `key` or, when `create`, makes it with `init`. Adds this process as a holder.
NamedOpen named_open(NamedTable* table, const std::u16string& key, Kind kind, bool create,
                     void (*init)(ObjectState&, uint32_t flags, const OwnerId& me), uint32_t flags,
                     const char16_t* security_text);

// A handle's reference to an entry; dropping it drops this process's hold.
class NamedObject final : public Waitable {
 public:
  NamedObject(NamedTable* table, uint32_t index) : m_table(table), m_index(index) {}
  ~NamedObject() override;
  Domain& domain() override;
  ObjectState& state() override;
  std::u16string security_text();

 private:
  NamedTable* m_table;
  uint32_t m_index;
};

}  // namespace zph::platform::sync
