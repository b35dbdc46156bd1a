#include "dispatcher/Event.h"

#include <cassert>

#include "System/InterruptedException.h"
#include "dispatcher/Dispatcher.h"

namespace System {

struct Event::Waiter {
  NativeContext* context;
  Waiter* previous;
  Waiter* next;
  bool interrupted;
};

Event::Event() : dispatcher(nullptr) {}

Event::Event(Dispatcher& dispatcher) : dispatcher(&dispatcher) {}

Event::Event(Event&& other) noexcept : dispatcher(other.dispatcher), state(other.state) {
  assert(other.first == nullptr);
  other.dispatcher = nullptr;
}

Event::~Event() { assert(first == nullptr); }

Event& Event::operator=(Event&& other) noexcept {
  assert(first == nullptr && other.first == nullptr);
  dispatcher = other.dispatcher;
  state = other.state;
  other.dispatcher = nullptr;
  return *this;
}

void Event::set() {
  state = true;
  Waiter* waiter = first;
  first = nullptr;
  last = nullptr;
  while (waiter != nullptr) {
    Waiter* next = waiter->next;
    waiter->previous = nullptr;
    waiter->next = nullptr;
    dispatcher->completeWait(waiter->context);
    waiter = next;
  }
}

void Event::wait() {
  NativeContext* context = dispatcher->getCurrentContext();
  if (context->interruptPending) {
    context->interruptPending = false;
    throw InterruptedException();
  }
  if (state) {
    return;
  }
  Waiter waiter{context, last, nullptr, false};
  if (last == nullptr) {
    first = &waiter;
  } else {
    last->next = &waiter;
  }
  last = &waiter;
  context->onInterrupt = [this, &waiter] {
    if (waiter.interrupted) {
      return;
    }
    // Still waiting (set() drops this procedure when it wakes us): leave the list.
    if (waiter.previous != nullptr) {
      waiter.previous->next = waiter.next;
    } else {
      first = waiter.next;
    }
    if (waiter.next != nullptr) {
      waiter.next->previous = waiter.previous;
    } else {
      last = waiter.previous;
    }
    waiter.interrupted = true;
    dispatcher->pushContext(waiter.context);
  };
  dispatcher->dispatch();
  context->onInterrupt = nullptr;
  if (waiter.interrupted) {
    throw InterruptedException();
  }
}

}  // namespace System
