// The controller's queue: refuses an event equal to one already queued and hands out the
// event to handle next: the first KILL, else the newest LOGOFF, else the oldest event.
// Every operation holds the queue's mutex; the controller thread alone takes and removes.
#pragma once

#include <deque>
#include <memory>

#include "authprovider/AuthEvent.h"
#include "framework/QL_mutex.h"

namespace vyr::zph::authprovider {

class EventQueue {
 public:
  EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;
  virtual ~EventQueue();

  // False when an equal event is queued (the event being handled stays queued, so an equal
  // one arriving meanwhile is refused too).
  bool addEvent(const AuthEventPtr& event);
  // Not removed; null when the queue is empty.
  AuthEventPtr next();
  // Removes the entry holding this very object, not an equal one.
  void removeEvent(const AuthEventPtr& event);
  void clear();
  bool isEmpty();

 private:
  std::deque<AuthEventPtr> m_events;
  std::unique_ptr<QL_mutex> m_lock;
};

}  // namespace vyr::zph::authprovider
