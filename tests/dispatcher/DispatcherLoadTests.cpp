// Remote procedures under load: bursts run exactly once, in posting order, on few contexts; timers
// and sockets keep their turn under a steady stream; the context pool shrinks after a burst.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "System/ContextGroup.h"
#include "dispatcher/Dispatcher.h"
#include "dispatcher/Event.h"
#include "dispatcher/TcpConnection.h"
#include "dispatcher/Timer.h"

using namespace System;
using namespace std::chrono;

namespace {

// Posters started together; each posts `perThread` procedures that log (thread, number) on the
// dispatcher's thread.
class BurstPosters {
public:
  BurstPosters(Dispatcher& dispatcher, int threads, int perThread)
      : dispatcher(dispatcher), perThread(perThread), seen(static_cast<std::size_t>(threads)) {
    for (int t = 0; t < threads; ++t) {
      posters.emplace_back([this, t] {
        while (!go.load(std::memory_order_acquire)) {
          std::this_thread::yield();
        }
        for (int i = 0; i < this->perThread; ++i) {
          this->dispatcher.remoteSpawn([this, t, i] {
            seen[static_cast<std::size_t>(t)].push_back(i);
            ++ran;
            peakContexts = std::max(peakContexts, this->dispatcher.getContextCount());
            if (onEach) {
              onEach();
            }
          });
        }
      });
    }
  }
  ~BurstPosters() { join(); }

  void start() { go.store(true, std::memory_order_release); }
  void join() {
    for (auto& poster : posters) {
      if (poster.joinable()) {
        poster.join();
      }
    }
  }

  // Every procedure ran once, in its thread's posting order.
  void expectEachRanOnceInOrder() const {
    for (std::size_t t = 0; t < seen.size(); ++t) {
      ASSERT_EQ(static_cast<std::size_t>(perThread), seen[t].size()) << "thread " << t;
      for (int i = 0; i < perThread; ++i) {
        ASSERT_EQ(i, seen[t][static_cast<std::size_t>(i)]) << "thread " << t << ", position " << i;
      }
    }
  }

  Dispatcher& dispatcher;
  const int perThread;
  std::vector<std::vector<int>> seen;  // dispatcher's thread only
  int ran = 0;
  std::size_t peakContexts = 0;
  std::function<void()> onEach;

private:
  std::atomic<bool> go{false};
  std::vector<std::thread> posters;
};

// Far below one context per procedure of a burst; room for the batch, the pool and a few others.
constexpr std::size_t CONTEXT_BOUND = Dispatcher::REMOTE_BATCH + Dispatcher::POOL_KEPT + 16;

}  // namespace

struct BurstCase {
  int threads;
  int perThread;
  bool procedureYields;
};

class RemoteBurst : public testing::TestWithParam<BurstCase> {};

// The whole burst is handed over before the dispatcher looks; yields collect it, each one a full
// batch (procedures that yield themselves included).
TEST_P(RemoteBurst, YieldsRunAWholeBurstOnceInOrderOnFewContexts) {
  Dispatcher dispatcher;
  const int total = GetParam().threads * GetParam().perThread;
  BurstPosters posters(dispatcher, GetParam().threads, GetParam().perThread);
  if (GetParam().procedureYields) {
    posters.onEach = [&] { dispatcher.yield(); };
  }
  posters.start();
  posters.join();
  const int enough = total / static_cast<int>(Dispatcher::REMOTE_BATCH) + 2;
  int yields = 0;
  while (posters.ran < total && yields < enough) {
    EXPECT_NO_THROW(dispatcher.yield());
    ++yields;
  }
  EXPECT_EQ(total, posters.ran) << "after " << yields << " yields";
  posters.expectEachRanOnceInOrder();
  EXPECT_LE(posters.peakContexts, CONTEXT_BOUND);
}

// Collected while posting goes on, by a waiting main context and by the final dispatch of a
// context that ends with nothing else runnable (a throw there could not be caught by anyone).
TEST_P(RemoteBurst, BurstCollectedWhilePostingRunsOnceInOrderOnFewContexts) {
  Dispatcher dispatcher;
  const int total = GetParam().threads * GetParam().perThread;
  BurstPosters posters(dispatcher, GetParam().threads, GetParam().perThread);
  Event done(dispatcher);
  posters.onEach = [&] {
    if (posters.ran == total) {
      done.set();
    }
  };
  Timer guard(dispatcher);
  ContextGroup watchdog(dispatcher);
  watchdog.spawn([&] {
    guard.sleep(seconds(30));
    ADD_FAILURE() << "the burst did not end within 30 s: " << posters.ran << " of " << total << " ran";
    done.set();
  });
  // Runs after the watchdog has gone to sleep, so it ends with nothing else runnable.
  ContextGroup group(dispatcher);
  group.spawn([&] {
    posters.start();
    std::this_thread::sleep_for(milliseconds(2));  // let a backlog build up
  });
  done.wait();
  watchdog.interrupt();
  watchdog.wait();
  posters.join();
  EXPECT_EQ(total, posters.ran);
  posters.expectEachRanOnceInOrder();
  EXPECT_LE(posters.peakContexts, CONTEXT_BOUND);
}

INSTANTIATE_TEST_SUITE_P(Dispatcher, RemoteBurst,
                         testing::Values(BurstCase{1, 40000, false}, BurstCase{8, 5000, false},
                                         BurstCase{8, 5000, true}),
                         [](const testing::TestParamInfo<BurstCase>& info) {
                           return std::to_string(info.param.threads) + "x" +
                                  std::to_string(info.param.perThread) +
                                  (info.param.procedureYields ? "Yielding" : "");
                         });

// A poster keeps up to 5,000 procedures queued all the time. A 10 ms sleep and a socket read (data
// sent 10 ms after the read started) each resume within one batch of remote procedures of becoming
// ready: the dispatcher collects completions before every batch and runs their contexts first.
// Judged by counts, not by wall time, which a loaded machine stretches (the wall-clock lateness
// under a stream is a figure of dispatcher-bench).
TEST(DispatcherLoad, TimersAndSocketsKeepTheirTurnUnderASteadyRemoteStream) {
  Dispatcher dispatcher;
  std::atomic<int> outstanding{0};
  std::atomic<bool> stop{false};
  // Dispatcher's thread only.
  int ran = 0;
  // While the main context waits: when the wait's event is known to have happened (`ready` says
  // so), the procedures that run before the main context resumes are counted.
  std::function<bool()> ready;
  int ranWhileReady = 0;
  std::thread poster([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      if (outstanding.load(std::memory_order_relaxed) >= 5000) {
        std::this_thread::yield();
        continue;
      }
      outstanding.fetch_add(1, std::memory_order_relaxed);
      dispatcher.remoteSpawn([&] {
        ++ran;
        if (ready && ready()) {
          ++ranWhileReady;
        }
        outstanding.fetch_sub(1, std::memory_order_relaxed);
      });
    }
  });
  auto drain = [&] {
    stop = true;
    poster.join();
    const auto deadline = steady_clock::now() + seconds(30);
    while (outstanding.load() != 0 && steady_clock::now() < deadline) {
      dispatcher.yield();
    }
    EXPECT_EQ(0, outstanding.load()) << "the queued procedures did not run within 30 s";
  };

  // Wait (bounded) until the stream is in full flow: the queue has been refilled twice over.
  const auto flowing = steady_clock::now() + seconds(30);
  while (ran < 10000 && steady_clock::now() < flowing) {
    dispatcher.yield();
  }
  if (ran < 10000) {
    drain();
    FAIL() << "the remote stream did not get going within 30 s (" << ran << " procedures ran)";
  }

  // The timer's deadline is taken inside sleep, at most 10 ms after the first procedure that runs
  // once the main context waits; a procedure that finds the clock past that point ran after the
  // timer was due. (Never more than the truth: a late reading only lowers the count.)
  const int ranBeforeSleep = ran;
  uint64_t surelyDue = 0;
  ready = [&] {
    const uint64_t now = Dispatcher::monotonicNow();
    if (surelyDue == 0) {
      surelyDue = now + 10 * 1000 * 1000;
    }
    return now >= surelyDue;
  };
  auto start = steady_clock::now();
  Timer(dispatcher).sleep(milliseconds(10));
  const auto sleptMs = duration_cast<milliseconds>(steady_clock::now() - start).count();
  ready = nullptr;
  const int ranDuringSleep = ran - ranBeforeSleep;
  const int ranAfterTimerDue = ranWhileReady;

  // The socket is ready once the writer has written; a procedure that sees the writer's flag runs
  // after that.
  int pair[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair));
  TcpConnection reader(dispatcher, pair[0]);
  std::atomic<bool> written{false};
  ranWhileReady = 0;
  ready = [&] { return written.load(std::memory_order_acquire); };
  const int ranBeforeRead = ran;
  std::thread writer([&] {
    std::this_thread::sleep_for(milliseconds(10));
    char byte = 'x';
    EXPECT_EQ(1, ::write(pair[1], &byte, 1));
    written.store(true, std::memory_order_release);
  });
  uint8_t byte = 0;
  const std::size_t got = reader.read(&byte, 1);
  ready = nullptr;
  const int ranDuringRead = ran - ranBeforeRead;
  const int ranAfterDataCame = ranWhileReady;
  writer.join();
  ::close(pair[1]);
  drain();

  const int batch = static_cast<int>(Dispatcher::REMOTE_BATCH);
  EXPECT_EQ(1u, got);
  EXPECT_GE(sleptMs, 10) << "a 10 ms sleep ended early";
  EXPECT_LE(ranAfterTimerDue, batch) << "remote procedures run between a 10 ms sleep's deadline and its "
                                        "context resuming, under the remote stream (of "
                                     << ranDuringSleep << " during the sleep)";
  EXPECT_LE(ranAfterDataCame, batch) << "remote procedures run between a socket's data coming and the "
                                        "reading context resuming, under the remote stream (of "
                                     << ranDuringRead << " during the read)";
}

// 3,000 remote procedures wait at the same time (3,000 contexts); once they end and the dispatcher
// runs out of work, the pool gives back all but POOL_KEPT of them.
TEST(DispatcherLoad, ContextPoolShrinksBackAfterABurstOfWaitingProcedures) {
  Dispatcher dispatcher;
  Event release(dispatcher);
  const int count = 3000;
  int waiting = 0;
  int ended = 0;
  std::thread([&] {
    for (int i = 0; i < count; ++i) {
      dispatcher.remoteSpawn([&] {
        ++waiting;
        release.wait();
        ++ended;
      });
    }
  }).join();
  for (int yields = 0; waiting < count && yields < count; ++yields) {
    dispatcher.yield();
  }
  ASSERT_EQ(count, waiting);
  EXPECT_GE(dispatcher.getContextCount(), static_cast<std::size_t>(count));
  release.set();
  Timer(dispatcher).sleep(milliseconds(1));  // the waiters end; then the dispatcher is idle
  EXPECT_EQ(count, ended);
  EXPECT_LE(dispatcher.getContextCount(), Dispatcher::POOL_KEPT + 1);

  // The kept contexts still work, and new ones are made as needed.
  int again = 0;
  ContextGroup group(dispatcher);
  for (int i = 0; i < 500; ++i) {
    group.spawn([&] {
      dispatcher.yield();
      ++again;
    });
  }
  group.wait();
  EXPECT_EQ(500, again);
}

// With the address space capped so that only a few dozen stacks fit: a spawn beyond throws the
// documented error, remote procedures that find no context wait (yield does not throw) and all
// start, once each, when contexts end. Runs in a child process, which alone has the cap.
TEST(DispatcherLoad, OutOfContextsASpawnThrowsAndRemoteProceduresWait) {
#if defined(QUORVEL_ASAN) || defined(QUORVEL_TSAN)
  GTEST_SKIP() << "the sanitizers need address space that the cap would take away";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto body = [] {
    Dispatcher dispatcher;
    Event release(dispatcher);
    const int count = 200;
    int started = 0;
    int ended = 0;
    for (int i = 0; i < count; ++i) {
      dispatcher.remoteSpawn([&] {
        ++started;
        release.wait();
        ++ended;
      });
    }
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
    rlimit cap{now + 48 * 1024 * 1024, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &cap) != 0) {
      std::exit(10);
    }
    for (int i = 0; i < 100 && started < count; ++i) {
      dispatcher.yield();  // must not throw
    }
    if (started == 0 || started == count) {
      std::exit(11);  // the cap did not bite as intended
    }
    try {
      ContextGroup group(dispatcher);
      group.spawn([] {});
      std::exit(12);
    } catch (const std::runtime_error& e) {
      if (std::string(e.what()).rfind("Dispatcher::getReusableContext, ", 0) != 0) {
        std::exit(13);
      }
    }
    release.set();
    for (int i = 0; i < 1000 && ended < count; ++i) {
      dispatcher.yield();
    }
    std::exit(ended == count && started == count ? 0 : 14);
  };
  EXPECT_EXIT(body(), testing::ExitedWithCode(0), "no context for a remote procedure");
#endif
}
