// A kernel object that lives in this process only: unnamed mutexes, events and timers, and
// threads.
#pragma once

#include "sync_core.h"

namespace zph::platform::sync {

class LocalObject : public Waitable {
 public:
  explicit LocalObject(Kind kind) : m_state{} {
    m_state.kind = kind;
    if (kind == kMutex) register_local_mutex(&m_state);
  }
  ~LocalObject() override {
    if (m_state.kind == kMutex) unregister_local_mutex(&m_state);
  }
  Domain& domain() override { return local_domain(); }
  ObjectState& state() override { return m_state; }

 private:
  ObjectState m_state;
};

}  // namespace zph::platform::sync
