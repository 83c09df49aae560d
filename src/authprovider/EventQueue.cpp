#include "authprovider/EventQueue.h"

#include "framework/QL_mutex_lock.h"
#include "framework/QL_trace.h"

namespace vyr::zph::authprovider {

namespace {
constexpr const WCHAR* kQueueMutex = u"{0a4b9a1e-5fee-4352-a2e3-1a5c67e6f92c}";
}  // namespace

EventQueue::EventQueue() : m_lock(std::make_unique<QL_mutex>(kQueueMutex, false, false)) {
  QL_trace(u"vyr::zph::authprovider::EventQueue::EventQueue", 0);
}

EventQueue::~EventQueue() {
  QL_trace(u"vyr::zph::authprovider::EventQueue::~EventQueue", 0);
  clear();
}

bool EventQueue::addEvent(const AuthEventPtr& event) {
  QL_trace(u"vyr::zph::authprovider::EventQueue::addEvent", 0);
  if (!event) return false;
  QL_mutex_lock guard(m_lock.get());
  const std::u16string text = event->toString();
  for (const AuthEventPtr& queued : m_events) {
    if (*queued == *event) {
      QL_trace_message(u"vyr::zph::authprovider::EventQueue::addEvent",
                       u"Discarding duplicate %s event.\n", text.c_str());
      return false;
    }
  }
  QL_trace_message(u"vyr::zph::authprovider::EventQueue::addEvent", u"Adding %s event to queue.\n",
                   text.c_str());
  m_events.push_back(event);
  return true;
}

AuthEventPtr EventQueue::next() {
  QL_trace(u"vyr::zph::authprovider::EventQueue::next", 0);
  QL_mutex_lock guard(m_lock.get());
  AuthEventPtr newestLogoff;
  for (const AuthEventPtr& queued : m_events) {
    if (queued->type() == KILL) return queued;
    if (queued->type() == LOGOFF) newestLogoff = queued;
  }
  if (newestLogoff) return newestLogoff;
  return m_events.empty() ? AuthEventPtr() : m_events.front();
}

void EventQueue::removeEvent(const AuthEventPtr& event) {
  QL_trace(u"vyr::zph::authprovider::EventQueue::removeEvent", 0);
  QL_mutex_lock guard(m_lock.get());
  for (auto it = m_events.begin(); it != m_events.end(); ++it) {
    if (*it != event) continue;
    QL_trace_message(u"vyr::zph::authprovider::EventQueue::removeEvent", u"Removing %s event.\n",
                     event->toString().c_str());
    m_events.erase(it);
    return;
  }
}

void EventQueue::clear() {
  QL_trace(u"vyr::zph::authprovider::EventQueue::clear", 0);
  QL_mutex_lock guard(m_lock.get());
  m_events.clear();
}

bool EventQueue::isEmpty() {
  QL_trace(u"vyr::zph::authprovider::EventQueue::isEmpty", 0);
  QL_mutex_lock guard(m_lock.get());
  return m_events.empty();
}

}  // namespace vyr::zph::authprovider
