#pragma once

#include "dispatcher/Dispatcher.h"

namespace System {

// A flag on one dispatcher that contexts can wait for. Starts cleared. Not copyable; movable only
// while no context waits on it. All calls on the dispatcher's thread.
//
// set and wait are inline: every call level between a waiting loop and the context switch costs a
// mispredicted return after each switch, so a hand-over through an event stays close to a bare
// switch.
class Event {
public:
  Event();  // unbound; only assignment from a bound event makes it usable
  explicit Event(Dispatcher& dispatcher);
  Event(const Event&) = delete;
  Event(Event&& other) noexcept;
  // REQUIRES: no context waits on the event.
  ~Event();
  Event& operator=(const Event&) = delete;
  Event& operator=(Event&& other) noexcept;

  bool get() const { return state; }
  void clear() { state = false; }

  // Sets the flag and makes every waiter runnable in the order they began waiting; no switch.
  void set() {
    state = true;
    Waiter* waiter = first;
    first = nullptr;
    last = nullptr;
    while (waiter != nullptr) {
      Waiter* next = waiter->next;
      dispatcher->completeWait(waiter->context);
      waiter = next;
    }
  }

  // Returns at once when set (without clearing it); otherwise suspends the caller until set.
  // Throws InterruptedException when the caller is interrupted before or while it waits.
  void wait() {
    NativeContext* context = dispatcher->getCurrentContext();
    if (context->interruptPending) {
      consumeInterrupt(context);
    }
    if (state) {
      return;
    }
    Waiter waiter{context, last, nullptr, false, this};
    // The waiter leaves the list (set, or its interrupt procedure) before this frame ends.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
    if (last == nullptr) {
      first = &waiter;
    } else {
      last->next = &waiter;
    }
    last = &waiter;
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif
    context->interruptProcedure = &Waiter::interrupt;
    context->interruptArgument = &waiter;
    dispatcher->dispatch();
    context->interruptProcedure = nullptr;
    if (waiter.interrupted) {
      throwInterrupted();
    }
  }

private:
  struct Waiter {
    NativeContext* context;
    Waiter* previous;
    Waiter* next;
    bool interrupted;
    Event* event;

    // Runs when the waiting context is interrupted; set() removes it when it wakes the waiter.
    static void interrupt(void* argument);
  };

  [[noreturn]] static void consumeInterrupt(NativeContext* context);
  [[noreturn]] static void throwInterrupted();

  Dispatcher* dispatcher;
  bool state = false;
  Waiter* first = nullptr;
  Waiter* last = nullptr;
};

}  // namespace System
