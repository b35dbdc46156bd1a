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

// How late timers fire is a figure of dispatcher-bench (a loaded machine stretches it); here a
// sleep never ends early, and ends by its own timer: with nothing else to wake the dispatcher, a
// lost wake-up would not end it at all, and a wrongly armed timer (another unit, relative for
// absolute) would end it far from its deadline.
TEST(DispatcherTimer, SleepOf100MsEndsByItsTimerNotBefore) {
  Dispatcher dispatcher;
  auto start = steady_clock::now();
  Timer(dispatcher).sleep(milliseconds(100));
  int64_t elapsed = millisecondsSince(start);
  EXPECT_GE(elapsed, 100);
  EXPECT_LT(elapsed, 5000);
}

// An interrupt, not the clock, ends a pending sleep: it goes on through turns of the dispatcher
// until interrupted, and then ends in the next turn with InterruptedException.
TEST(DispatcherTimer, InterruptEndsAPendingSleepInTheNextTurn) {
  Dispatcher dispatcher;
  ContextGroup group(dispatcher);
  bool interrupted = false;
  bool ended = false;
  group.spawn([&] {
    try {
      Timer(dispatcher).sleep(seconds(30));
    } catch (const InterruptedException&) {
      interrupted = true;
    }
    ended = true;
  });
  for (int turn = 0; turn < 100; ++turn) {
    dispatcher.yield();  // also polls the timers now and then
  }
  EXPECT_FALSE(ended) << "a 30 s sleep ended without an interrupt";
  group.interrupt();
  dispatcher.yield();
  EXPECT_TRUE(ended) << "the interrupted sleep did not end in the next turn";
  EXPECT_TRUE(interrupted);
  group.wait();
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
