#include "authprovider/InFlightCalls.h"

namespace vyr::zph::authprovider {

bool InFlightCalls::enter() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_closed) return false;
  ++m_count;
  return true;
}

void InFlightCalls::leave() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (--m_count == 0) m_idle.notify_all();
}

void InFlightCalls::closeAndWait() {
  std::unique_lock<std::mutex> guard(m_lock);
  m_closed = true;
  m_idle.wait(guard, [this] { return m_count == 0; });
}

}  // namespace vyr::zph::authprovider
