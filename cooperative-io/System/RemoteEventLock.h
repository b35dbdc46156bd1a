#pragma once

#include "dispatcher/Dispatcher.h"
#include "dispatcher/Event.h"

namespace System {

// The event lock of EventLock, taken from a thread other than the dispatcher's: the constructor
// blocks the calling thread until a procedure handed over with remoteSpawn has taken the lock on
// the dispatcher's thread; the destructor hands over the release and returns at once.
// REQUIRES: the dispatcher outlives the lock and keeps running. Not copyable.
class RemoteEventLock {
public:
  RemoteEventLock(Dispatcher& dispatcher, Event& event);
  ~RemoteEventLock();
  RemoteEventLock(const RemoteEventLock&) = delete;
  RemoteEventLock& operator=(const RemoteEventLock&) = delete;

private:
  Dispatcher& dispatcher;
  Event& event;
};

}  // namespace System
