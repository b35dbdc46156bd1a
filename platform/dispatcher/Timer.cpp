/*
 * Sleeps a context by adding a record to the dispatcher's timers and yielding until it is resumed.
 * The record lives on the sleeper's stack, and `current` points to it meanwhile so that stop() can
 * find it. Interrupting the context also runs stop(), so both cut a sleep the same way.
 */
#include "dispatcher/Timer.h"

#include <cassert>

#include "System/InterruptedException.h"
#include "dispatcher/Dispatcher.h"

namespace System {

struct Timer::Sleep {
  Dispatcher::TimerWaiter waiter;
  Dispatcher::TimerMap::iterator position;
  bool interrupted;
};

Timer::Timer() : dispatcher(nullptr) {}

Timer::Timer(Dispatcher& dispatcher) : dispatcher(&dispatcher) {}

Timer::Timer(Timer&& other) noexcept : dispatcher(other.dispatcher) {
  // A sleep in progress has this timer's address as its interrupt argument, so the object must not
  // move then.
  assert(other.current == nullptr);
  other.dispatcher = nullptr;
}

Timer::~Timer() {
  assert(current == nullptr);
}

Timer& Timer::operator=(Timer&& other) noexcept {
  assert(current == nullptr && other.current == nullptr);
  dispatcher = other.dispatcher;
  other.dispatcher = nullptr;
  return *this;
}

void Timer::sleep(std::chrono::nanoseconds duration) {
  assert(current == nullptr);
  NativeContext* context = dispatcher->getCurrentContext();
  if (context->interruptPending) {
    context->interruptPending = false;
    throw InterruptedException();
  }
  // Negative durations count as zero, which still yields through dispatch().
  const uint64_t ns = duration.count() > 0 ? static_cast<uint64_t>(duration.count()) : 0;
  const uint64_t now = Dispatcher::monotonicNow();
  // Durations too long for the clock (nanoseconds::max() as "forever") sleep until the end of time.
  const uint64_t deadline = ns > UINT64_MAX / 2 - now ? UINT64_MAX / 2 : now + ns;
  Sleep sleep{{context, false}, {}, false};
  sleep.position = dispatcher->addTimer(deadline, &sleep.waiter);
  current = &sleep;
  dispatcher->addIoWaiter();
  context->interruptProcedure = [](void* timer) { static_cast<Timer*>(timer)->stop(); };
  context->interruptArgument = this;
  dispatcher->dispatch();
  context->interruptProcedure = nullptr;
  dispatcher->removeIoWaiter();
  current = nullptr;
  if (sleep.interrupted) {
    throw InterruptedException();
  }
}

void Timer::stop() {
  Sleep* sleep = current;
  if (sleep == nullptr || sleep->waiter.done) {
    return;
  }
  dispatcher->removeTimer(sleep->position);
  // Makes a second stop() before the sleeper resumes do nothing, so the context is pushed once.
  sleep->waiter.done = true;
  sleep->interrupted = true;
  dispatcher->pushContext(sleep->waiter.context);
}

}  // namespace System
