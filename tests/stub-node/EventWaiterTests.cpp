#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "unit-support/EventWaiter.h"

namespace {

using namespace std::chrono;

TEST(EventWaiter, aNotifyBeforeTheWaitIsKeptAndConsumedOnce) {
  EventWaiter waiter;
  waiter.notify();
  waiter.notify();  // two signals before a wait count as one

  const auto start = steady_clock::now();
  EXPECT_TRUE(waiter.wait_for(milliseconds(5000)));
  EXPECT_LT(steady_clock::now() - start, milliseconds(1000));

  // The signal is gone: the next wait runs its full time-out.
  const auto second = steady_clock::now();
  EXPECT_FALSE(waiter.wait_for(milliseconds(50)));
  EXPECT_GE(steady_clock::now() - second, milliseconds(50));
}

TEST(EventWaiter, oneNotifyReleasesExactlyOneWait) {
  EventWaiter waiter;
  waiter.notify();
  waiter.notify();
  waiter.wait();  // returns at once

  std::atomic<bool> released(false);
  std::thread second([&] {
    waiter.wait();
    released = true;
  });
  // The waiting thread cannot pass before the next notify; nothing here depends on how
  // long it has waited.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(released.load());
  waiter.notify();
  second.join();
  EXPECT_TRUE(released.load());
  EXPECT_FALSE(waiter.wait_for(milliseconds(0))) << "the notify was consumed by that wait";
}

TEST(EventWaiter, notifyFromAnotherThreadEndsATimedWait) {
  EventWaiter waiter;
  std::thread notifier([&] {
    std::this_thread::sleep_for(milliseconds(10));
    waiter.notify();
  });
  EXPECT_TRUE(waiter.wait_for(milliseconds(10000)));
  notifier.join();
}

}  // namespace
