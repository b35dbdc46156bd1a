// Run order, interruption, remote spawns and lifetime rules of the dispatcher core.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "System/Context.h"
#include "System/ContextGroup.h"
#include "System/InterruptedException.h"
#include "dispatcher/Dispatcher.h"
#include "dispatcher/Event.h"
#include "dispatcher/Timer.h"

using namespace System;

TEST(DispatcherCore, RunnableContextsRunFirstInFirstOut) {
  Dispatcher dispatcher;
  std::vector<int> order;
  ContextGroup group(dispatcher);
  for (int i = 0; i < 5; ++i) {
    group.spawn([&order, i] { order.push_back(i); });
  }
  EXPECT_TRUE(order.empty()) << "spawn must not switch";
  group.wait();
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), order);
}

TEST(DispatcherCore, YieldPutsCallerBehindRunnableContexts) {
  Dispatcher dispatcher;
  std::string trace;
  ContextGroup group(dispatcher);
  group.spawn([&] {
    trace += "a1 ";
    dispatcher.yield();
    trace += "a2 ";
  });
  group.spawn([&] {
    trace += "b1 ";
    dispatcher.yield();
    trace += "b2 ";
  });
  trace += "m1 ";
  dispatcher.yield();
  trace += "m2 ";
  dispatcher.yield();
  trace += "m3 ";
  group.wait();
  EXPECT_EQ("m1 a1 b1 m2 a2 b2 m3 ", trace);
}

TEST(DispatcherCore, YieldWithNothingRunnableReturnsAtOnce) {
  Dispatcher dispatcher;
  for (int i = 0; i < 100; ++i) {
    dispatcher.yield();
  }
  SUCCEED();
}

TEST(DispatcherCore, EventSetWakesWaitersInOrderWithoutSwitching) {
  Dispatcher dispatcher;
  Event event(dispatcher);
  std::string trace;
  ContextGroup group(dispatcher);
  for (char name : std::string("xyz")) {
    group.spawn([&, name] {
      event.wait();
      trace += name;
    });
  }
  dispatcher.yield();  // all three now wait
  EXPECT_EQ("", trace);
  event.set();
  EXPECT_EQ("", trace) << "set must not switch";
  EXPECT_TRUE(event.get());
  group.wait();
  EXPECT_EQ("xyz", trace);
  event.wait();  // set: returns at once and does not clear
  EXPECT_TRUE(event.get());
  event.clear();
  EXPECT_FALSE(event.get());
}

TEST(DispatcherCore, InterruptBeforeFirstRunIsSeenByEveryKindOfWait) {
  Dispatcher dispatcher;
  Event event(dispatcher);
  int thrown = 0;
  bool flagSeen = false;
  ContextGroup group(dispatcher);
  group.spawn([&] {
    try {
      event.wait();
    } catch (const InterruptedException&) {
      ++thrown;
    }
  });
  group.spawn([&] {
    try {
      Timer(dispatcher).sleep(std::chrono::seconds(10));
    } catch (const InterruptedException&) {
      ++thrown;
    }
  });
  group.spawn([&] { flagSeen = dispatcher.interrupted(); });
  group.interrupt();
  group.wait();
  EXPECT_EQ(2, thrown);
  EXPECT_TRUE(flagSeen);
}

TEST(DispatcherCore, InterruptWhileWaitingEndsTheWaitAndObjectStaysUsable) {
  Dispatcher dispatcher;
  Event event(dispatcher);
  Timer timer(dispatcher);
  int thrown = 0;
  ContextGroup group(dispatcher);
  group.spawn([&] {
    try {
      event.wait();
    } catch (const InterruptedException&) {
      ++thrown;
    }
    event.wait();  // usable again: returns when set
  });
  group.spawn([&] {
    try {
      timer.sleep(std::chrono::seconds(10));
    } catch (const InterruptedException&) {
      ++thrown;
    }
    timer.sleep(std::chrono::milliseconds(1));
  });
  dispatcher.yield();
  group.interrupt();
  dispatcher.yield();
  EXPECT_EQ(2, thrown);
  event.set();
  group.wait();
}

TEST(DispatcherCore, InterruptOfTheCurrentContextIsKeptByYieldAndClearedByInterrupted) {
  Dispatcher dispatcher;
  dispatcher.interrupt();
  dispatcher.yield();
  EXPECT_TRUE(dispatcher.interrupted());
  EXPECT_FALSE(dispatcher.interrupted());
}

TEST(DispatcherCore, InterruptAfterCompletionIsNotLost) {
  // An event set and then an interrupt, both before the waiter runs: the wait returns normally
  // and the interrupt reaches the next blocking call.
  Dispatcher dispatcher;
  Event event(dispatcher);
  bool returned = false;
  bool nextThrew = false;
  ContextGroup group(dispatcher);
  group.spawn([&] {
    event.wait();
    returned = true;
    try {
      Timer(dispatcher).sleep(std::chrono::seconds(10));
    } catch (const InterruptedException&) {
      nextThrew = true;
    }
  });
  dispatcher.yield();
  event.set();
  group.interrupt();
  group.wait();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(nextThrew);
}

TEST(DispatcherCore, ExceptionEscapingAProcedureEndsOnlyThatContext) {
  Dispatcher dispatcher;
  bool after = false;
  ContextGroup group(dispatcher);
  group.spawn([] { throw std::runtime_error("escaped on purpose"); });
  group.spawn([] { throw InterruptedException(); });
  group.spawn([&] { after = true; });
  group.wait();
  EXPECT_TRUE(after);
}

TEST(DispatcherCore, ContextsSuspendedInsideCatchHandlersKeepTheirOwnException) {
  Dispatcher dispatcher;
  Event event(dispatcher);
  std::string seenA;
  std::string seenB;
  ContextGroup group(dispatcher);
  auto body = [&](const char* text, std::string& seen) {
    try {
      throw std::runtime_error(text);
    } catch (const std::runtime_error&) {
      event.wait();  // switch away while handling
      try {
        throw;
      } catch (const std::runtime_error& again) {
        seen = again.what();
      }
    }
  };
  group.spawn([&] { body("a", seenA); });
  group.spawn([&] { body("b", seenB); });
  dispatcher.yield();
  event.set();
  group.wait();
  EXPECT_EQ("a", seenA);
  EXPECT_EQ("b", seenB);
}

TEST(DispatcherCore, RemoteSpawnFromFourThreadsRunsEveryProcedureOnce) {
  Dispatcher dispatcher;
  Event done(dispatcher);
  int count = 0;  // touched only on the dispatcher's thread
  const int threads = 4;
  const int perThread = 1000;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < perThread; ++i) {
        dispatcher.remoteSpawn([&] {
          if (++count == threads * perThread) {
            done.set();
          }
        });
      }
    });
  }
  done.wait();  // blocks in epoll until the remote spawns arrive
  for (auto& worker : workers) {
    worker.join();
  }
  EXPECT_EQ(threads * perThread, count);
}

TEST(DispatcherCore, YieldRunsRemoteSpawnsAlreadyHandedOver) {
  Dispatcher dispatcher;
  bool ran = false;
  std::thread([&] { dispatcher.remoteSpawn([&] { ran = true; }); }).join();
  dispatcher.yield();
  EXPECT_TRUE(ran);
}

// The posted procedure ends the dispatcher's thread: the dispatcher is destroyed as soon as the
// procedure has run, while its poster may still be inside remoteSpawn about to write the wake-up.
// That write must neither race with closing the descriptor (the thread sanitizer sees it) nor
// land in a file that took the descriptor's number (a pipe made right after shows it).
TEST(DispatcherCore, ARemoteSpawnBegunFinishesBeforeItsDispatcherIsGone) {
  for (int round = 0; round < 100; ++round) {
    std::atomic<Dispatcher*> published{nullptr};
    std::atomic<bool> posted{false};
    bool ran = false;  // the owner's thread only (the procedure runs there)
    int strayBytes = -1;
    std::thread owner([&] {
      {
        Dispatcher dispatcher;
        published.store(&dispatcher, std::memory_order_release);
        // Yields, not a blocking wait: a wait would read the wake-up and so order the write before
        // the close.
        while (!ran) {
          dispatcher.yield();
        }
      }
      int fds[2];
      if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        return;
      }
      while (!posted.load(std::memory_order_acquire)) {
        std::this_thread::yield();
      }
      char buffer[16];
      const ssize_t got = ::read(fds[0], buffer, sizeof(buffer));
      strayBytes = got > 0 ? static_cast<int>(got) : 0;
      ::close(fds[0]);
      ::close(fds[1]);
    });
    Dispatcher* dispatcher = nullptr;
    while ((dispatcher = published.load(std::memory_order_acquire)) == nullptr) {
      std::this_thread::yield();
    }
    dispatcher->remoteSpawn([&ran] { ran = true; });
    posted.store(true, std::memory_order_release);
    owner.join();
    ASSERT_EQ(0, strayBytes) << "round " << round
                             << " (-1: no pipe; more: the wake-up went into a file made after the "
                                "dispatcher)";
  }
}

TEST(DispatcherCore, DestructionDropsQueuedRemoteProceduresAndStopsRunningOnes) {
  auto dropped = std::make_shared<int>(0);
  bool stopped = false;
  Event never;  // outlives the dispatcher: its destructor interrupts the waiter on it
  {
    Dispatcher dispatcher;
    never = Event(dispatcher);
    std::thread([&] {
      dispatcher.remoteSpawn([&] {
        try {
          never.wait();
        } catch (const InterruptedException&) {
          stopped = true;
          throw;
        }
      });
    }).join();
    dispatcher.yield();  // the first one starts and waits
    std::thread([&, dropped] { dispatcher.remoteSpawn([dropped] { ++*dropped; }); }).join();
  }
  EXPECT_TRUE(stopped);
  EXPECT_EQ(0, *dropped);
  EXPECT_EQ(1, dropped.use_count()) << "the dropped procedure must have been destroyed";
}

TEST(DispatcherCore, ManyContextsReuseThePool) {
  Dispatcher dispatcher;
  int sum = 0;
  for (int round = 0; round < 20; ++round) {
    ContextGroup group(dispatcher);
    for (int i = 0; i < 50; ++i) {
      group.spawn([&] {
        dispatcher.yield();
        ++sum;
      });
    }
  }
  EXPECT_EQ(1000, sum);
}

TEST(DispatcherCore, DeepRecursionFitsTheContextStack) {
  Dispatcher dispatcher;
  std::function<int(int)> depth = [&](int n) -> int {
    volatile char pad[512];
    pad[0] = static_cast<char>(n);
    return n == 0 ? pad[0] : depth(n - 1) + 1;
  };
  Context<int> context(dispatcher, [&] { return depth(300); });  // > 150 KiB of frames
  EXPECT_EQ(300, context.get());
}

TEST(DispatcherCore, ContextThatQueuedItselfFirstGoesOnWithoutSwitchingToItself) {
  Dispatcher dispatcher;
  bool ran = false;
  ContextGroup group(dispatcher);
  dispatcher.pushContext(dispatcher.getCurrentContext());
  group.spawn([&] { ran = true; });
  dispatcher.yield();  // the caller is first in the queue: it goes on
  EXPECT_FALSE(ran);
  dispatcher.yield();
  EXPECT_TRUE(ran);
}

// Many contexts suspended deep inside calls at the same time: each keeps its own call chain (the
// thread sanitizer, when built in, must be told of every switch, or the chains of all contexts
// pile up on the thread's one shadow stack and overflow it).
TEST(DispatcherCore, ManyContextsSuspendedDeepInCallsEachResumeTheirOwnChain) {
  Dispatcher dispatcher;
  Event go(dispatcher);
  std::function<int(int)> descend = [&](int n) -> int {
    if (n == 0) {
      go.wait();
      return 0;
    }
    return descend(n - 1) + 1;
  };
  const int contexts = 1000;
  const int depth = 100;
  int finished = 0;
  ContextGroup group(dispatcher);
  for (int i = 0; i < contexts; ++i) {
    group.spawn([&] {
      if (descend(depth) == depth) {
        ++finished;
      }
    });
  }
  dispatcher.yield();  // every context is now suspended `depth` calls deep
  go.set();
  group.wait();
  EXPECT_EQ(contexts, finished);
}
