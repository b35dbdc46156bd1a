// Timer bounds and ordering.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <vector>

#include "System/ContextGroup.h"
#include "System/InterruptedException.h"
#include "dispatcher/Dispatcher.h"
#include "dispatcher/Event.h"
#include "dispatcher/Timer.h"

using namespace System;
using namespace std::chrono;

namespace {
int64_t millisecondsSince(steady_clock::time_point start) {
  return duration_cast<milliseconds>(steady_clock::now() - start).count();
}
}  // namespace

TEST(DispatcherTimer, SleepOf100MsEndsWithin150Ms) {
  Dispatcher dispatcher;
  auto start = steady_clock::now();
  Timer(dispatcher).sleep(milliseconds(100));
  int64_t elapsed = millisecondsSince(start);
  EXPECT_GE(elapsed, 100);
  EXPECT_LT(elapsed, 150);
}

TEST(DispatcherTimer, SleepOf200MsInterruptedAt100MsEndsBetween50And150Ms) {
  Dispatcher dispatcher;
  ContextGroup group(dispatcher);
  int64_t elapsed = -1;
  bool interrupted = false;
  auto start = steady_clock::now();
  group.spawn([&] {
    try {
      Timer(dispatcher).sleep(milliseconds(200));
    } catch (const InterruptedException&) {
      interrupted = true;
    }
    elapsed = millisecondsSince(start);
  });
  Timer(dispatcher).sleep(milliseconds(100));
  group.interrupt();
  group.wait();
  EXPECT_TRUE(interrupted);
  EXPECT_GT(elapsed, 50);
  EXPECT_LT(elapsed, 150);
}

TEST(DispatcherTimer, SleepsEndInDeadlineOrderWhateverTheStartOrder) {
  Dispatcher dispatcher;
  std::vector<int> order;
  ContextGroup group(dispatcher);
  for (int ms : {30, 10, 20, 0}) {
    group.spawn([&, ms] {
      Timer(dispatcher).sleep(milliseconds(ms));
      order.push_back(ms);
    });
  }
  group.wait();
  EXPECT_EQ((std::vector<int>{0, 10, 20, 30}), order);
}

TEST(DispatcherTimer, EndlessSleepWaitsUntilInterrupted) {
  Dispatcher dispatcher;
  bool interrupted = false;
  ContextGroup group(dispatcher);
  group.spawn([&] {
    try {
      Timer(dispatcher).sleep(nanoseconds::max());
    } catch (const InterruptedException&) {
      interrupted = true;
    }
  });
  Timer(dispatcher).sleep(milliseconds(20));
  EXPECT_FALSE(interrupted);
  group.interrupt();
  group.wait();
  EXPECT_TRUE(interrupted);
}

TEST(DispatcherTimer, StopCutsASleepInProgressOnly) {
  Dispatcher dispatcher;
  Timer timer(dispatcher);
  timer.stop();  // nothing sleeps: no effect
  bool cut = false;
  ContextGroup group(dispatcher);
  group.spawn([&] {
    try {
      timer.sleep(seconds(10));
    } catch (const InterruptedException&) {
      cut = true;
    }
  });
  dispatcher.yield();
  timer.stop();
  group.wait();
  EXPECT_TRUE(cut);
  timer.sleep(milliseconds(1));  // usable again
}

TEST(DispatcherTimer, ThreadBlockedLongerThanAPendingTimerDoesNotHang) {
  Dispatcher dispatcher;
  Event event(dispatcher);
  ContextGroup group(dispatcher);
  group.spawn([&] { Timer(dispatcher).sleep(milliseconds(20)); });
  group.spawn([&] {
    timespec blocked{0, 100 * 1000 * 1000};
    nanosleep(&blocked, nullptr);
    event.set();
    dispatcher.yield();
  });
  event.wait();
  group.wait();
}
