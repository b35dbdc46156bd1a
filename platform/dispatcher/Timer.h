#pragma once

#include <chrono>

namespace System {

class Dispatcher;

// Sleeps the calling context on one dispatcher. One sleep at a time per timer. Not copyable;
// movable while no context sleeps on it. All calls on the dispatcher's thread.
class Timer {
public:
  Timer();  // unbound
  explicit Timer(Dispatcher& dispatcher);
  Timer(const Timer&) = delete;
  Timer(Timer&& other) noexcept;
  // REQUIRES: no context sleeps on the timer.
  ~Timer();
  Timer& operator=(const Timer&) = delete;
  Timer& operator=(Timer&& other) noexcept;

  // Suspends the caller for at least `duration` (other contexts run meanwhile). Throws
  // InterruptedException when the caller is interrupted before or during the sleep, or when
  // stop() cuts it.
  void sleep(std::chrono::nanoseconds duration);
  // Cuts a sleep in progress on this timer (it throws InterruptedException); no effect otherwise.
  void stop();

  struct Sleep;

private:
  Dispatcher* dispatcher;
  Sleep* current = nullptr;
};

}  // namespace System
