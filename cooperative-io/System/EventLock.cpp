/*
 * Rechecks the event after each wait, and clears it only once set.
 */
#include "System/EventLock.h"

namespace System {

EventLock::EventLock(Event& event) : event(event) {
  while (!event.get()) {
    event.wait();
  }
  event.clear();
}

EventLock::~EventLock() {
  event.set();
}

}  // namespace System
