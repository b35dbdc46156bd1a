#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// A one-shot event: notify() records a signal, and one wait() or wait_for() consumes it.
// Several notify() calls before a wait count as one. Thread-safe: notify may come from any
// thread while another waits. Neither copied nor moved.
class EventWaiter {
public:
  EventWaiter() = default;
  EventWaiter(const EventWaiter&) = delete;
  EventWaiter& operator=(const EventWaiter&) = delete;

  // Records the signal and wakes every waiter.
  void notify();
  // Blocks until signalled, then clears the signal.
  void wait();
  // Blocks until signalled or until the time-out has passed on the steady clock (a change
  // of the wall clock neither ends nor stretches the wait). Returns whether the signal was
  // there at the end; clears it in either case.
  bool wait_for(const std::chrono::milliseconds& timeout);

private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_available = false;  // guarded by m_mutex
};
