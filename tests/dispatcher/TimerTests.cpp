// Timer bounds and ordering.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <thread>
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
// lone sleep never ends early, and ends by its own timer: with nothing else to wake the
// dispatcher, a lost wake-up would not end it at all, and a wrongly armed timer (another unit, a
// later deadline) would end it late. A thread of the check asks the dispatcher, through a remote
// procedure, whether the sleep has ended once its deadline is 50 ms past (a margin for the
// kernel's own timer, not for the machine's load). The dispatcher collects timer completions
// before it starts a remote procedure, and runs the contexts they wake first, so however late
// the dispatcher's thread gets to run, a timer armed for its deadline has ended the sleep by
// then. A sleep still pending is interrupted, so a lost wake-up fails instead of hanging.
TEST(DispatcherTimer, SleepOf100MsEndsByItsTimerNotBefore) {
  Dispatcher dispatcher;
  ContextGroup group(dispatcher);
  bool sleeping = false;
  bool ended = false;
  int64_t elapsed = -1;
  group.spawn([&] {
    auto start = steady_clock::now();
    sleeping = true;
    try {
      Timer(dispatcher).sleep(milliseconds(100));
    } catch (const InterruptedException&) {
      return;
    }
    elapsed = millisecondsSince(start);
    ended = true;
  });
  dispatcher.yield();  // runs the sleeper up to its sleep
  ASSERT_TRUE(sleeping);
  // The sleep's deadline was set before this reading, so it is at most 100 ms after it.
  const auto deadlineBound = steady_clock::now() + milliseconds(100);

  bool endedWhenAsked = false;
  Event answered(dispatcher);
  std::thread asker([&] {
    std::this_thread::sleep_until(deadlineBound + milliseconds(50));
    dispatcher.remoteSpawn([&] {
      endedWhenAsked = ended;
      if (!ended) {
        group.interrupt();
      }
      answered.set();
    });
  });
  group.wait();
  answered.wait();
  asker.join();
  if (endedWhenAsked) {
    EXPECT_GE(elapsed, 100);
  } else {
    ADD_FAILURE() << "the sleep was still pending 50 ms after its deadline";
  }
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

// Sleeps end in the order of their deadlines, whatever order they began in. A deadline is fixed
// when its sleep begins, and a loaded machine may begin the four sleeps far apart: each sleeps
// towards a deadline of its own past one common base, and what its deadline can be is bracketed
// by the clock readings around the start of its sleep (the next context begins only once this
// one sleeps). Pairs whose brackets do not overlap must end in deadline order; on a calm machine
// that is every pair.
TEST(DispatcherTimer, SleepsEndInDeadlineOrderWhateverTheStartOrder) {
  struct Sleeper {
    int ms;
    steady_clock::time_point begun{};
    nanoseconds duration{0};
    int endRank = -1;
  };
  Dispatcher dispatcher;
  std::vector<Sleeper> sleepers = {{30}, {10}, {20}, {0}};
  int ends = 0;
  ContextGroup group(dispatcher);
  const auto base = steady_clock::now();
  for (Sleeper& sleeper : sleepers) {
    group.spawn([&] {
      sleeper.begun = steady_clock::now();
      sleeper.duration = std::max(nanoseconds(0), base + milliseconds(sleeper.ms) - sleeper.begun);
      Timer(dispatcher).sleep(sleeper.duration);
      sleeper.endRank = ends++;
    });
  }
  dispatcher.yield();  // the four sleeps begin, in spawn order
  const auto allBegun = steady_clock::now();
  group.wait();

  size_t decided = 0;
  for (size_t a = 0; a < sleepers.size(); ++a) {
    for (size_t b = 0; b < sleepers.size(); ++b) {
      const auto latestA = (a + 1 < sleepers.size() ? sleepers[a + 1].begun : allBegun) + sleepers[a].duration;
      const auto earliestB = sleepers[b].begun + sleepers[b].duration;
      if (a != b && latestA < earliestB) {
        ++decided;
        EXPECT_LT(sleepers[a].endRank, sleepers[b].endRank)
            << "the " << sleepers[a].ms << " ms sleep ended after the " << sleepers[b].ms << " ms sleep";
      }
    }
  }
  EXPECT_EQ(4, ends);
  RecordProperty("pairsDecided", static_cast<int>(decided));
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
