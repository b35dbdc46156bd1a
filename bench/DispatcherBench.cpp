// Dispatcher costs against raw references, with the ratios printed at the end of the run.
//   yield ping-pong between two contexts      vs a raw Boost.Context switch pair   (goal <= 2x)
//   Event set/wait hand-over between contexts vs the same raw pair                 (goal <= 3x)
//   bulk loopback TCP through TcpConnection   vs blocking send/recv, two threads   (goal >= 80%)
//   remote procedures/s posted by 8 threads, no cap on outstanding ones (goal >= 1 M/s, and at
//   least half the rate of posters that keep at most 100 outstanding each), with the lateness of
//   10 ms timer sleeps taken meanwhile
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/context/detail/fcontext.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "System/ContextGroup.h"
#include "System/InterruptedException.h"
#include "System/TcpConnector.h"
#include "dispatcher/Dispatcher.h"
#include "dispatcher/Event.h"
#include "dispatcher/TcpConnection.h"
#include "dispatcher/TcpListener.h"
#include "dispatcher/Timer.h"

namespace bc = boost::context::detail;

namespace {

// Keeps the calling thread on the CPU it runs on for the scope, so that a migration does not land
// in one side of a ratio only.
class PinToCurrentCpu {
public:
  PinToCurrentCpu() {
    pinned = ::sched_getaffinity(0, sizeof(previous), &previous) == 0;
    int cpu = ::sched_getcpu();
    if (pinned && cpu >= 0) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      pinned = ::sched_setaffinity(0, sizeof(one), &one) == 0;
    }
  }
  ~PinToCurrentCpu() {
    if (pinned) {
      ::sched_setaffinity(0, sizeof(previous), &previous);
    }
  }

private:
  cpu_set_t previous;
  bool pinned;
};

void rawPartner(bc::transfer_t transfer) {
  for (;;) {
    transfer = bc::jump_fcontext(transfer.fctx, nullptr);
  }
}

// One iteration: switch to the partner and back (two switches).
void BM_RawContextSwitchPair(benchmark::State& state) {
  PinToCurrentCpu pin;
  std::vector<char> stack(256 * 1024);
  bc::fcontext_t partner = bc::make_fcontext(stack.data() + stack.size(), stack.size(), &rawPartner);
  for (auto _ : state) {
    partner = bc::jump_fcontext(partner, nullptr).fctx;
  }
}
BENCHMARK(BM_RawContextSwitchPair);

// One iteration: the main context yields, the partner runs and yields back (two switches).
void BM_DispatcherYieldPingPong(benchmark::State& state) {
  PinToCurrentCpu pin;
  System::Dispatcher dispatcher;
  bool stop = false;
  System::ContextGroup group(dispatcher);
  group.spawn([&] {
    while (!stop) {
      dispatcher.yield();
    }
  });
  for (auto _ : state) {
    dispatcher.yield();
  }
  stop = true;
  group.wait();
}
BENCHMARK(BM_DispatcherYieldPingPong);

// One iteration: hand control to the partner through one event and get it back through another.
void BM_EventHandOver(benchmark::State& state) {
  PinToCurrentCpu pin;
  System::Dispatcher dispatcher;
  System::Event toPartner(dispatcher);
  System::Event toMain(dispatcher);
  System::ContextGroup group(dispatcher);
  bool stop = false;
  group.spawn([&] {
    for (;;) {
      toPartner.wait();
      toPartner.clear();
      if (stop) {
        return;
      }
      toMain.set();
    }
  });
  for (auto _ : state) {
    toPartner.set();
    toMain.wait();
    toMain.clear();
  }
  stop = true;
  toPartner.set();
  group.wait();
}
BENCHMARK(BM_EventHandOver);

constexpr std::size_t CHUNK = 64 * 1024;
constexpr std::size_t BYTES_PER_ITERATION = 64 * 1024 * 1024;

void BM_TcpBlockingSendRecv(benchmark::State& state) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    state.SkipWithError("listener");
    return;
  }
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    state.SkipWithError("connect");
    return;
  }
  int server = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  std::thread sender([&] {
    std::vector<char> buffer(CHUNK, 'x');
    for (;;) {
      if (::send(client, buffer.data(), buffer.size(), MSG_NOSIGNAL) <= 0) {
        return;
      }
    }
  });
  std::vector<char> buffer(CHUNK);
  for (auto _ : state) {
    std::size_t received = 0;
    while (received < BYTES_PER_ITERATION) {
      ssize_t got = ::recv(server, buffer.data(), buffer.size(), 0);
      if (got <= 0) {
        state.SkipWithError("recv");
        break;
      }
      received += static_cast<std::size_t>(got);
    }
  }
  ::close(server);  // the sender's next send fails
  sender.join();
  ::close(client);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BYTES_PER_ITERATION));
}
BENCHMARK(BM_TcpBlockingSendRecv)->UseRealTime();

void BM_TcpConnectionBulk(benchmark::State& state) {
  System::Dispatcher dispatcher;
  System::TcpListener listener(dispatcher, System::Ipv4Address("127.0.0.1"), 0);
  const uint16_t port = listener.getPort();
  std::thread sender([port] {
    System::Dispatcher senderDispatcher;
    try {
      System::TcpConnection connection =
          System::TcpConnector(senderDispatcher).connect(System::Ipv4Address("127.0.0.1"), port);
      std::vector<uint8_t> buffer(CHUNK, 'x');
      for (;;) {
        connection.write(buffer.data(), buffer.size());
      }
    } catch (const std::exception&) {
      // The receiver closed: the run is over.
    }
  });
  System::TcpConnection connection = listener.accept();
  std::vector<uint8_t> buffer(CHUNK);
  for (auto _ : state) {
    std::size_t received = 0;
    while (received < BYTES_PER_ITERATION) {
      std::size_t got = connection.read(buffer.data(), buffer.size());
      if (got == 0) {
        state.SkipWithError("closed");
        break;
      }
      received += got;
    }
  }
  connection = System::TcpConnection();
  sender.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BYTES_PER_ITERATION));
}
BENCHMARK(BM_TcpConnectionBulk)->UseRealTime();

constexpr int POSTERS = 8;
constexpr int PER_POSTER = 100000;

// One iteration: 8 threads post 100,000 remote procedures each, as fast as they can (cap 0) or
// keeping at most `cap` of their own outstanding. Meanwhile a context sleeps 10 ms at a time; the
// counters give how late those sleeps ended (microseconds, mean and worst).
void remoteStream(benchmark::State& state, int cap) {
  System::Dispatcher dispatcher;
  const int total = POSTERS * PER_POSTER;
  double lateSum = 0;
  double lateMax = 0;
  int sleeps = 0;
  for (auto _ : state) {
    std::atomic<bool> go{false};
    std::unique_ptr<std::atomic<int>[]> outstanding(new std::atomic<int>[POSTERS]);
    for (int t = 0; t < POSTERS; ++t) {
      outstanding[t] = 0;
    }
    int ran = 0;
    System::Event finished(dispatcher);
    std::vector<std::thread> posters;
    for (int t = 0; t < POSTERS; ++t) {
      posters.emplace_back([&, t] {
        while (!go.load(std::memory_order_acquire)) {
          std::this_thread::yield();
        }
        std::atomic<int>& mine = outstanding[t];
        for (int i = 0; i < PER_POSTER; ++i) {
          if (cap != 0) {
            while (mine.load(std::memory_order_acquire) >= cap) {
              std::this_thread::yield();
            }
            mine.fetch_add(1, std::memory_order_relaxed);
          }
          dispatcher.remoteSpawn([&, t] {
            if (cap != 0) {
              outstanding[t].fetch_sub(1, std::memory_order_release);
            }
            if (++ran == total) {
              finished.set();
            }
          });
        }
      });
    }
    System::ContextGroup sleeper(dispatcher);
    sleeper.spawn([&] {
      System::Timer timer(dispatcher);
      try {
        for (;;) {
          auto start = std::chrono::steady_clock::now();
          timer.sleep(std::chrono::milliseconds(10));
          double late =
              std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() -
              10000.0;
          lateSum += late;
          lateMax = std::max(lateMax, late);
          ++sleeps;
        }
      } catch (const System::InterruptedException&) {
      }
    });
    go.store(true, std::memory_order_release);
    finished.wait();
    sleeper.interrupt();
    sleeper.wait();
    for (auto& poster : posters) {
      poster.join();
    }
  }
  state.SetItemsProcessed(state.iterations() * total);
  state.counters["late_mean_us"] = sleeps == 0 ? 0.0 : lateSum / sleeps;
  state.counters["late_max_us"] = lateMax;
}

// The same 10 ms sleeps with nothing else going on: what the machine itself adds.
void BM_TimerSleep10msIdle(benchmark::State& state) {
  System::Dispatcher dispatcher;
  System::Timer timer(dispatcher);
  double lateSum = 0;
  double lateMax = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    timer.sleep(std::chrono::milliseconds(10));
    double late =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() - 10000.0;
    lateSum += late;
    lateMax = std::max(lateMax, late);
  }
  state.counters["late_mean_us"] = lateSum / static_cast<double>(state.iterations());
  state.counters["late_max_us"] = lateMax;
}
BENCHMARK(BM_TimerSleep10msIdle)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_RemoteSpawn8ThreadsCapped100(benchmark::State& state) {
  remoteStream(state, 100);
}
BENCHMARK(BM_RemoteSpawn8ThreadsCapped100)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RemoteSpawn8ThreadsUncapped(benchmark::State& state) {
  remoteStream(state, 0);
}
BENCHMARK(BM_RemoteSpawn8ThreadsUncapped)->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps the console table and remembers each run's time per iteration and throughput.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  RatioReporter()
      : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : static_cast<OutputOptions>(OO_Tabular)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // With repetitions, the median stands for the benchmark; otherwise the single run does.
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (!median && (run.run_type != Run::RT_Iteration || run.iterations == 0)) {
        continue;
      }
      if (!median && medianSeen.count(run.run_name.function_name) != 0) {
        continue;
      }
      if (median) {
        medianSeen.insert(run.run_name.function_name);
      }
      std::string name = run.run_name.function_name;
      nanosPerIteration[name] = run.GetAdjustedRealTime();
      for (const auto& counter : run.counters) {
        counters[name][counter.first] = counter.second.value;
      }
    }
  }

  void printRatios() const {
    auto time = [&](const char* name) {
      auto it = nanosPerIteration.find(name);
      return it == nanosPerIteration.end() ? 0.0 : it->second;
    };
    auto counter = [&](const std::string& prefix, const char* counterName) {
      for (const auto& entry : counters) {
        if (entry.first.rfind(prefix, 0) == 0) {
          auto it = entry.second.find(counterName);
          return it == entry.second.end() ? 0.0 : it->second;
        }
      }
      return 0.0;
    };
    auto rate = [&](const std::string& prefix) { return counter(prefix, "bytes_per_second"); };
    const double raw = time("BM_RawContextSwitchPair");
    std::printf("\nRatios in this run:\n");
    if (raw > 0) {
      std::printf("  (ratios of medians when run with --benchmark_repetitions)\n");
      std::printf("  yield ping-pong / raw switch pair:  %.2fx (goal <= 2x)\n",
                  time("BM_DispatcherYieldPingPong") / raw);
      std::printf("  Event hand-over / raw switch pair:  %.2fx (goal <= 3x)\n",
                  time("BM_EventHandOver") / raw);
    }
    const double blocking = rate("BM_TcpBlockingSendRecv");
    if (blocking > 0) {
      std::printf("  TcpConnection / blocking send-recv: %.0f%% (goal >= 80%%)\n",
                  100.0 * rate("BM_TcpConnectionBulk") / blocking);
    }
    const double capped = counter("BM_RemoteSpawn8ThreadsCapped100", "items_per_second");
    const double uncapped = counter("BM_RemoteSpawn8ThreadsUncapped", "items_per_second");
    if (uncapped > 0) {
      std::printf("  remote procedures from 8 threads, uncapped: %.2f M/s (goal >= 1 M/s)\n", uncapped / 1e6);
      std::printf("    10 ms sleeps meanwhile end late by %.0f us on average, %.0f us at worst\n",
                  counter("BM_RemoteSpawn8ThreadsUncapped", "late_mean_us"),
                  counter("BM_RemoteSpawn8ThreadsUncapped", "late_max_us"));
    }
    if (capped > 0) {
      std::printf("  remote procedures from 8 threads, 100 outstanding each: %.2f M/s\n", capped / 1e6);
      std::printf("    10 ms sleeps meanwhile end late by %.0f us on average, %.0f us at worst\n",
                  counter("BM_RemoteSpawn8ThreadsCapped100", "late_mean_us"),
                  counter("BM_RemoteSpawn8ThreadsCapped100", "late_max_us"));
    }
    if (counter("BM_TimerSleep10msIdle", "late_max_us") > 0) {
      std::printf("  10 ms sleeps with no stream end late by %.0f us on average, %.0f us at worst\n",
                  counter("BM_TimerSleep10msIdle", "late_mean_us"),
                  counter("BM_TimerSleep10msIdle", "late_max_us"));
    }
    if (capped > 0 && uncapped > 0) {
      std::printf("  uncapped / capped: %.2fx (goal >= 0.5x)\n", uncapped / capped);
    }
  }

private:
  std::map<std::string, double> nanosPerIteration;
  std::map<std::string, std::map<std::string, double>> counters;
  std::set<std::string> medianSeen;
};

}  // namespace

int main(int argc, char** argv) {
  // Ratios need both sides measured under the same load: by default run each benchmark five
  // times, interleaved at random, and compare medians. Flags given on the command line win.
  std::vector<char*> arguments{argv[0]};
  char repetitions[] = "--benchmark_repetitions=5";
  char interleaving[] = "--benchmark_enable_random_interleaving=true";
  char aggregates[] = "--benchmark_report_aggregates_only=true";
  arguments.insert(arguments.end(), {repetitions, interleaving, aggregates});
  arguments.insert(arguments.end(), argv + 1, argv + argc);
  int count = static_cast<int>(arguments.size());
  arguments.push_back(nullptr);
  benchmark::Initialize(&count, arguments.data());
  argc = count;
  argv = arguments.data();
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}
