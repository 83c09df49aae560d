// Keeps tracing from re-entering itself: the sink uses framework code (the named mutex) that
// traces on entry, and those nested traces are dropped rather than written or recursed into.
#pragma once

class QL_trace_guard {
 public:
  QL_trace_guard();
  ~QL_trace_guard();
  QL_trace_guard(const QL_trace_guard&) = delete;
  QL_trace_guard& operator=(const QL_trace_guard&) = delete;

  // False when this thread was already inside the sink; the caller then does nothing.
  bool entered() const { return m_entered; }
  // True while this thread is inside the sink (builders return at once then).
  static bool busy();

 private:
  bool m_entered;
};
