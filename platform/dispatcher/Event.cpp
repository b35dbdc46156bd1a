/*
 * Out-of-line parts of an event: moving it, and ending a wait by interruption, which unlinks the
 * waiter record on the suspended stack so that wait throws once resumed.
 */
#include "dispatcher/Event.h"

#include <cassert>

#include "System/InterruptedException.h"

namespace System {

void Event::Waiter::interrupt(void* argument) {
  auto* waiter = static_cast<Waiter*>(argument);
  // A repeated call stops here, since the record has left the list and its stale links would
  // corrupt it.
  if (waiter->interrupted) {
    return;
  }
  Event* event = waiter->event;
  if (waiter->previous != nullptr) {
    waiter->previous->next = waiter->next;
  } else {
    event->first = waiter->next;
  }
  if (waiter->next != nullptr) {
    waiter->next->previous = waiter->previous;
  } else {
    event->last = waiter->previous;
  }
  waiter->interrupted = true;
  event->dispatcher->pushContext(waiter->context);
}

Event::Event() : dispatcher(nullptr) {}

Event::Event(Dispatcher& dispatcher) : dispatcher(&dispatcher) {}

Event::Event(Event&& other) noexcept : dispatcher(other.dispatcher), state(other.state) {
  // Waiters point back to their event and are not carried over, so none may exist.
  assert(other.first == nullptr);
  other.dispatcher = nullptr;
}

Event::~Event() {
  assert(first == nullptr);
}

Event& Event::operator=(Event&& other) noexcept {
  assert(first == nullptr && other.first == nullptr);
  dispatcher = other.dispatcher;
  state = other.state;
  other.dispatcher = nullptr;
  return *this;
}

void Event::consumeInterrupt(NativeContext* context) {
  // Cleared before the throw, so one pending interrupt ends only one wait.
  context->interruptPending = false;
  throw InterruptedException();
}

void Event::throwInterrupted() {
  throw InterruptedException();
}

}  // namespace System
