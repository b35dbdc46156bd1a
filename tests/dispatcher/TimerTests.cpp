// Timer bounds and ordering.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "System/ContextGroup.h"
#include "System/InterruptedException.h"
#include "dispatcher/Dispatcher.h"
#include "dispatcher/Event.h"
#include "dispatcher/Timer.h"

#ifndef QUORVEL_TIME_FACTOR
#define QUORVEL_TIME_FACTOR 1  // sanitizer builds define a larger one
#endif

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
// that is every pair. A trial that decides fewer pairs than asked proves too little: the check
// runs another, and when none of its trials decides enough it reports itself skipped, never
// passed. Any decided pair out of order fails it, however few were decided.
namespace {

using SleepFor = std::function<void(Dispatcher&, nanoseconds)>;

// Four sleeps, begun in the order 30, 10, 20, 0 (times the step) past one common base.
struct SleepOrderTrial {
  size_t decided = 0;  // ordered pairs whose deadlines are bracketed apart
  std::vector<std::string> outOfOrder;
  int ends = 0;
};

SleepOrderTrial runSleepOrderTrial(const SleepFor& sleepFor, milliseconds step) {
  struct Sleeper {
    int steps;
    steady_clock::time_point begun{};
    nanoseconds duration{0};
    int endRank = -1;
  };
  Dispatcher dispatcher;
  std::vector<Sleeper> sleepers = {{3}, {1}, {2}, {0}};
  SleepOrderTrial trial;
  ContextGroup group(dispatcher);
  const auto base = steady_clock::now();
  for (Sleeper& sleeper : sleepers) {
    group.spawn([&] {
      sleeper.begun = steady_clock::now();
      sleeper.duration = std::max(nanoseconds(0), base + step * sleeper.steps - sleeper.begun);
      sleepFor(dispatcher, sleeper.duration);
      sleeper.endRank = trial.ends++;
    });
  }
  dispatcher.yield();  // the four sleeps begin, in spawn order
  const auto allBegun = steady_clock::now();
  group.wait();

  for (size_t a = 0; a < sleepers.size(); ++a) {
    for (size_t b = 0; b < sleepers.size(); ++b) {
      const auto latestA = (a + 1 < sleepers.size() ? sleepers[a + 1].begun : allBegun) + sleepers[a].duration;
      const auto earliestB = sleepers[b].begun + sleepers[b].duration;
      if (a != b && latestA < earliestB) {
        ++trial.decided;
        if (sleepers[a].endRank > sleepers[b].endRank) {
          trial.outOfOrder.push_back("the " + std::to_string(sleepers[a].steps * step.count()) +
                                     " ms sleep ended after the " +
                                     std::to_string(sleepers[b].steps * step.count()) + " ms sleep");
        }
      }
    }
  }
  return trial;
}

// Of the twelve ordered pairs at most six can be decided (one order of each pair): all six are
// the whole order of the four.
constexpr size_t kAllPairs = 6;

// Runs trials until one decides at least `minimumDecided` pairs, at most `trials` of them;
// returns how many ran.
int checkSleepsEndInDeadlineOrder(const SleepFor& sleepFor, size_t minimumDecided, int trials) {
  const milliseconds step(10 * QUORVEL_TIME_FACTOR);
  size_t mostDecided = 0;
  for (int n = 1; n <= trials; ++n) {
    const SleepOrderTrial trial = runSleepOrderTrial(sleepFor, step);
    EXPECT_EQ(4, trial.ends);
    for (const std::string& fault : trial.outOfOrder) {
      ADD_FAILURE() << fault << " (trial " << n << ", " << trial.decided << " pairs decided)";
    }
    mostDecided = std::max(mostDecided, trial.decided);
    if (!trial.outOfOrder.empty() || trial.decided >= minimumDecided) {
      testing::Test::RecordProperty("pairsDecided", static_cast<int>(trial.decided));
      testing::Test::RecordProperty("trials", n);
      return n;
    }
  }
  testing::Test::RecordProperty("pairsDecided", static_cast<int>(mostDecided));
  testing::Test::RecordProperty("trials", trials);
  [&] {
    GTEST_SKIP() << "no trial of " << trials << " decided " << minimumDecided << " pairs (at most "
                 << mostDecided << "): the sleeps began too far apart for "
                 << "their deadlines to be told apart, so the order was not checked";
  }();
  return trials;
}

void timerSleep(Dispatcher& dispatcher, nanoseconds duration) {
  Timer(dispatcher).sleep(duration);
}

// The outcome of a run of the check, taken from googletest's record of it.
struct CheckOutcome {
  int failures = 0;
  int skips = 0;
  std::string messages;
};

template <typename Check>
CheckOutcome outcomeOf(Check check) {
  testing::TestPartResultArray results;
  {
    testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    check();
  }
  CheckOutcome outcome;
  for (int i = 0; i < results.size(); ++i) {
    const testing::TestPartResult& result = results.GetTestPartResult(i);
    outcome.failures += result.failed() ? 1 : 0;
    outcome.skips += result.skipped() ? 1 : 0;
    outcome.messages += std::string(result.message()) + "\n";
  }
  return outcome;
}

}  // namespace

TEST(DispatcherTimer, SleepsEndInDeadlineOrderWhateverTheStartOrder) {
  checkSleepsEndInDeadlineOrder(timerSleep, kAllPairs, 10);
}

// The check itself: a trial that decides too little is run again, and a check that never
// decides enough is skipped, not passed; a timer that ends every sleep at once, whatever its
// duration (so in start order), fails it.
TEST(DispatcherTimer, SleepOrderCheckSkipsWhenUndecidedAndFailsATimerIgnoringDurations) {
  int trials = 0;
  const CheckOutcome undecided =
      outcomeOf([&] { trials = checkSleepsEndInDeadlineOrder(timerSleep, kAllPairs + 1, 3); });
  EXPECT_EQ(3, trials);
  EXPECT_EQ(0, undecided.failures) << undecided.messages;
  EXPECT_EQ(1, undecided.skips) << undecided.messages;
  EXPECT_NE(std::string::npos, undecided.messages.find("no trial of 3 decided 7 pairs"))
      << undecided.messages;

  const CheckOutcome ignoring = outcomeOf([&] {
    trials = checkSleepsEndInDeadlineOrder([](Dispatcher& dispatcher, nanoseconds) { dispatcher.yield(); },
                                           kAllPairs, 10);
  });
  EXPECT_EQ(0, ignoring.skips) << ignoring.messages;
  // Begun in the order 30, 10, 20, 0 and ended so: every decided pair but 10/20 is out of order.
  EXPECT_GE(ignoring.failures, 1) << ignoring.messages;
  const std::string longestEndedFirst =
      "sleep ended after the " + std::to_string(30 * QUORVEL_TIME_FACTOR) + " ms sleep";
  EXPECT_NE(std::string::npos, ignoring.messages.find(longestEndedFirst)) << ignoring.messages;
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
