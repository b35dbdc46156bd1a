// Context groups, contexts, time-outs, event locks and IPv4 units over the dispatcher.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "System/Context.h"
#include "System/ContextGroup.h"
#include "System/ContextGroupTimeout.h"
#include "System/EventLock.h"
#include "System/InterruptedException.h"
#include "System/Ipv4Address.h"
#include "System/Ipv4Resolver.h"
#include "System/OperationTimeout.h"
#include "System/RemoteEventLock.h"
#include "dispatcher/Dispatcher.h"
#include "dispatcher/Event.h"
#include "dispatcher/Timer.h"

using namespace System;
using namespace std::chrono;

TEST(ContextGroupUnit, MoveAssignmentOntoARunningGroupAwaitsItsContextsFirst) {
  Dispatcher dispatcher;
  bool firstStopped = false;
  bool secondFinished = false;
  ContextGroup target(dispatcher);
  target.spawn([&] {
    try {
      Timer(dispatcher).sleep(seconds(10));
    } catch (const InterruptedException&) {
      firstStopped = true;
    }
  });
  dispatcher.yield();
  ContextGroup source(dispatcher);
  source.spawn([&] {
    Timer(dispatcher).sleep(milliseconds(5));
    secondFinished = true;
  });
  target = std::move(source);
  EXPECT_TRUE(firstStopped);
  target.wait();  // the moved-over context now belongs to the target
  EXPECT_TRUE(secondFinished);
}

TEST(ContextGroupUnit, MoveConstructionCarriesRunningContextsAndWaiters) {
  Dispatcher dispatcher;
  Event event(dispatcher);
  bool finished = false;
  ContextGroup source(dispatcher);
  source.spawn([&] {
    event.wait();
    finished = true;
  });
  dispatcher.yield();
  ContextGroup moved(std::move(source));
  event.set();
  moved.wait();
  EXPECT_TRUE(finished);
}

TEST(ContextGroupUnit, WaitCoversContextsSpawnedAfterAnInterrupt) {
  Dispatcher dispatcher;
  bool outerInterrupted = false;
  bool innerFinished = false;
  {
    ContextGroup group(dispatcher);
    group.spawn([&] {
      try {
        Timer(dispatcher).sleep(seconds(10));
      } catch (const InterruptedException&) {
        outerInterrupted = true;
        group.spawn([&] {
          Timer(dispatcher).sleep(milliseconds(10));
          innerFinished = true;
        });
      }
    });
    dispatcher.yield();
  }
  EXPECT_TRUE(outerInterrupted);
  EXPECT_TRUE(innerFinished);
}

TEST(ContextUnit, ResultsExceptionsAndForwardedInterrupts) {
  Dispatcher dispatcher;
  Context<int> two(dispatcher, [] { return 2; });
  EXPECT_EQ(2, two.get());
  Context<> throwing(dispatcher, [] { throw std::string("thrown"); });
  EXPECT_THROW(throwing.get(), std::string);
  Context<> interrupted(dispatcher, [&] { Timer(dispatcher).sleep(seconds(10)); });
  interrupted.interrupt();
  EXPECT_THROW(interrupted.get(), InterruptedException);

  // An interrupt of the waiter is handed on to the awaited context.
  Event event(dispatcher);
  Context<int> awaited(dispatcher, [&] {
    event.wait();
    return dispatcher.interrupted() ? 11 : 10;
  });
  Context<int> waiter(dispatcher, [&] { return awaited.get(); });
  dispatcher.yield();
  waiter.interrupt();
  event.set();
  EXPECT_EQ(11, waiter.get());
}

// A group time-out cuts its group once its duration has passed: not before (timers never fire
// early), and not later than a reference sleep of the same duration begun after the time-out's
// own sleep. The reference's deadline comes later, so its end, and the turn after it that lets
// the contexts woken with it run, finds the group cut. That is judged by the order of the
// dispatcher's timers, not by the clock, so a late machine cannot fail it. A time-out destroyed
// before it fires cuts nothing.
TEST(GroupTimeoutUnit, InterruptsAfterTheDurationOrNotAtAll) {
  Dispatcher dispatcher;
  ContextGroup group(dispatcher);
  bool cut = false;
  steady_clock::time_point cutAt;
  auto start = steady_clock::now();
  {
    ContextGroupTimeout timeout(dispatcher, group, milliseconds(50));
    group.spawn([&] {
      try {
        // Far longer than the time-out, so only the time-out can end it, however loaded the
        // machine.
        Timer(dispatcher).sleep(seconds(30));
      } catch (const InterruptedException&) {
        cut = true;
        cutAt = steady_clock::now();
      }
    });
    dispatcher.yield();  // the time-out's own context and the worker begin their sleeps
    Timer(dispatcher).sleep(milliseconds(50));
    for (int turn = 0; turn < 4 && !cut; ++turn) {
      dispatcher.yield();
    }
    EXPECT_TRUE(cut) << "not cut when a sleep of the same duration, begun after the time-out, ended";
    group.wait();
  }
  EXPECT_TRUE(cut);
  EXPECT_GE(duration_cast<milliseconds>(cutAt - start).count(), 50);
  bool completed = false;
  {
    ContextGroupTimeout timeout(dispatcher, group, milliseconds(1));
  }  // destroyed before it fires: cancelled
  group.spawn([&] {
    Timer(dispatcher).sleep(milliseconds(20));
    completed = true;
  });
  group.wait();
  EXPECT_TRUE(completed);
}

TEST(OperationTimeoutUnit, CutsTheGuardedTimerOnlyWhenTheDurationElapses) {
  Dispatcher dispatcher;
  Timer timer(dispatcher);
  ContextGroup group(dispatcher);
  bool cut = false;
  {
    OperationTimeout<Timer> timeout(dispatcher, timer, milliseconds(20));
    group.spawn([&] {
      try {
        timer.sleep(milliseconds(2000));
      } catch (const InterruptedException&) {
        cut = true;
      }
    });
    group.wait();
  }
  EXPECT_TRUE(cut);
  {
    OperationTimeout<Timer> timeout(dispatcher, timer, milliseconds(200));
    EXPECT_NO_THROW(timer.sleep(milliseconds(10)));
  }
}

TEST(EventLockUnit, OneHolderAtATimeInOrderOfArrival) {
  Dispatcher dispatcher;
  Event event(dispatcher);
  event.set();
  int i = 0;
  auto holder = [&](int step) {
    return [&, step] {
      EventLock lock(event);
      i += step;
      dispatcher.yield();
      i += step;
    };
  };
  Context<> first(dispatcher, holder(1));
  Context<> second(dispatcher, holder(2));
  dispatcher.yield();
  EXPECT_EQ(1, i);
  dispatcher.yield();
  EXPECT_EQ(2, i);
  dispatcher.yield();
  EXPECT_EQ(4, i);
  dispatcher.yield();
  EXPECT_EQ(6, i);
  EXPECT_TRUE(event.get());
}

TEST(EventLockUnit, WaitingLockIsInterruptible) {
  Dispatcher dispatcher;
  Event event(dispatcher);  // never set: the lock is taken
  bool interrupted = false;
  {
    Context<> context(dispatcher, [&] {
      try {
        EventLock lock(event);
      } catch (const InterruptedException&) {
        interrupted = true;
      }
    });
    dispatcher.yield();
  }
  EXPECT_TRUE(interrupted);
  EXPECT_FALSE(event.get());
}

TEST(RemoteEventLockUnit, AnotherThreadHoldsTheLockExclusively) {
  Dispatcher dispatcher;
  Event lockEvent(dispatcher);
  lockEvent.set();
  Event threadLocked(dispatcher);
  Event threadDone(dispatcher);
  int shared = 0;
  std::thread other([&] {
    {
      RemoteEventLock lock(dispatcher, lockEvent);
      shared = 1;
      dispatcher.remoteSpawn([&] { threadLocked.set(); });
      // Held a while: the dispatcher side, already asking for the lock, must keep waiting.
      std::this_thread::sleep_for(milliseconds(20));
      shared = 2;
    }
    dispatcher.remoteSpawn([&] { threadDone.set(); });
  });
  threadLocked.wait();
  {
    EventLock lock(lockEvent);  // waits for the other thread's release
    EXPECT_EQ(2, shared);
  }
  threadDone.wait();
  other.join();
}

TEST(RemoteEventLockUnit, ThreadIsReleasedWhenTheDispatcherStopsBeforeTheLockIsTaken) {
  Event neverSet;  // outlives the dispatcher, whose destructor interrupts the waiter on it
  bool threw = false;
  std::atomic<bool> locking{false};
  std::thread other;
  {
    Dispatcher dispatcher;
    neverSet = Event(dispatcher);
    other = std::thread([&] {
      locking = true;
      try {
        RemoteEventLock lock(dispatcher, neverSet);
      } catch (const InterruptedException&) {
        threw = true;
      }
    });
    // The thread may start late on a busy machine; the dispatcher must not go before the
    // hand-over (a few instructions after the flag) has reached it and waits on the event.
    while (!locking) {
      Timer(dispatcher).sleep(milliseconds(1));
    }
    Timer(dispatcher).sleep(milliseconds(50));
  }
  other.join();  // would hang if the thread were left waiting
  EXPECT_TRUE(threw);
}

TEST(Ipv4AddressUnit, PrintsParsesAndClassifies) {
  struct Case {
    uint32_t value;
    const char* text;
  } cases[] = {{0x01020304, "1.2.3.4"},
               {0x7f000001, "127.0.0.1"},
               {0xfefdfcfb, "254.253.252.251"},
               {0xffffffff, "255.255.255.255"},
               {0, "0.0.0.0"}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.text, Ipv4Address(c.value).toDottedDecimal());
    EXPECT_EQ(c.value, Ipv4Address(c.text).getValue());
  }
  for (const char* bad : {".0.0.0.0", "0..0.0.0", "", "a.0.0.0", "00.0.0.0", "01.0.0.0", "0.0.0.00",
                          "0.0.0.01", "0.0.0.256", "256.0.0.0", "0.0.0."}) {
    try {
      Ipv4Address address{std::string(bad)};
      ADD_FAILURE() << bad;
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ("Unable to read value from string", error.what()) << bad;
    }
  }
  for (const char* bad : {"0.0.0", "0.0.0.0.", "0.0.0.0.0", "1234.0.0.0", "0.0.0.0 ", "0-0.0.0"}) {
    try {
      Ipv4Address address{std::string(bad)};
      ADD_FAILURE() << bad;
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ("Invalid Ipv4 address string", error.what()) << bad;
    }
  }
  for (const char* yes : {"127.0.0.1", "127.1.0.0", "127.255.255.255"}) {
    EXPECT_TRUE(Ipv4Address(yes).isLoopback()) << yes;
  }
  for (const char* no : {"10.0.0.1", "128.1.0.0", "255.255.255.255"}) {
    EXPECT_FALSE(Ipv4Address(no).isLoopback()) << no;
  }
  for (const char* yes : {"10.0.0.0", "10.255.255.255", "172.16.0.255", "172.31.255.255", "192.168.0.0"}) {
    EXPECT_TRUE(Ipv4Address(yes).isPrivate()) << yes;
  }
  for (const char* no : {"9.0.0.0", "11.0.0.255", "172.15.255.255", "172.32.0.0", "192.167.255.255",
                         "192.169.0.0", "127.0.0.1"}) {
    EXPECT_FALSE(Ipv4Address(no).isPrivate()) << no;
  }
}

TEST(Ipv4ResolverUnit, ResolvesDottedAndLocalhostAndHonoursInterrupts) {
  // Only texts that resolve locally: nothing may reach a name server.
  Dispatcher dispatcher;
  Ipv4Resolver resolver(dispatcher);
  EXPECT_EQ(Ipv4Address("1.2.3.4"), resolver.resolve("1.2.3.4"));
  EXPECT_EQ(Ipv4Address("127.0.0.1"), resolver.resolve("localhost"));
  dispatcher.interrupt();
  EXPECT_THROW(resolver.resolve("127.0.0.1"), InterruptedException);
  EXPECT_EQ(Ipv4Address("127.0.0.1"), resolver.resolve("127.0.0.1"));
}
