/*
 * Keeps the signal in a flag under a mutex, so a notify that comes before the wait is not lost.
 */
#include "unit-support/EventWaiter.h"

void EventWaiter::notify() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_available = true;
  m_cv.notify_all();
}

void EventWaiter::wait() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_cv.wait(lock, [this] { return m_available; });
  m_available = false;
}

bool EventWaiter::wait_for(const std::chrono::milliseconds& timeout) {
  // Taken before the lock, so time spent getting the mutex counts against the time-out.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(m_mutex);
  // wait_until on a steady_clock time point waits on the monotonic clock.
  m_cv.wait_until(lock, deadline, [this] { return m_available; });
  const bool signalled = m_available;
  m_available = false;
  return signalled;
}
