#include "framework/QL_trace_guard.h"

namespace {
thread_local bool t_in_sink = false;
}  // namespace

QL_trace_guard::QL_trace_guard() : m_entered(!t_in_sink) { t_in_sink = true; }

QL_trace_guard::~QL_trace_guard() {
  if (m_entered) t_in_sink = false;
}

bool QL_trace_guard::busy() { return t_in_sink; }
