#pragma once

#include "dispatcher/Event.h"

namespace System {

// Scope lock over an event that serves as a lock (set = free). The constructor waits while the
// event is not set, then clears it; the destructor sets it again. Throws InterruptedException from
// the constructor when interrupted while waiting (the lock is then not held). Same dispatcher
// thread only; not copyable.
class EventLock {
public:
  explicit EventLock(Event& event);
  ~EventLock();
  EventLock(const EventLock&) = delete;
  EventLock& operator=(const EventLock&) = delete;

private:
  Event& event;
};

}  // namespace System
