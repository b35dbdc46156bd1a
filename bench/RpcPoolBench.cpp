// The node's RPC (an in-memory node on 127.0.0.1) while one client sends heavy JSON bodies: the
// /getheight latency another client sees, asked every 10 ms (median, 99th percentile, most), and
// what each heavy request took.
//
// CheapJsonBodies/<path>: bodies made of the cheapest JSON elements ("0,"): 8 MiB to /getinfo
// (0) and /json_rpc (2), the server's body limit; to /get_pool_changes (1) as many elements as a
// pool poll may carry (its known ids' bound and a few).
//
// FullPoolPolls: pool polls naming as many known ids as the pool can hold transactions (441,505
// ids, 29.6 MB), the largest poll an honest wallet sends.
//
// PollsBesideHeads: 20 connections send only the heads of 33,000,000-byte pool polls, opening
// another each time the node closes one, while a wallet polls with 150,000 known ids (10 MB, at
// full speed) four times: what each of its polls took at most and on average, and how many got
// anything but 200.
//
// PollsBesideHeadsAndAByte/<n>: n connections send the head of a 10,000,000-byte pool poll and
// one byte of its body, opening another each time the node closes one, while a wallet polls with
// 134,500 known ids (9 MB, over the general body limit, at full speed) four times through the
// project's own client (its silence limit as set for wallets): what each poll took at most and
// on average, how many got anything but 200, and the most the long bodies' budget held.
//
// FullPoolPollCoreLock: the core alone (no RPC): one thread answers full-pool polls (441,505
// known ids, none in the pool) again and again while another asks the core's height in a loop;
// how long that other caller waited for the core's lock at most and at the 99th percentile, and
// what each poll took.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <numeric>
#include <thread>

#include "Common/StringTools.h"
#include "Logging/LoggerRef.h"
#include "chain/Currency.h"
#include "chain/QuorvelConfig.h"
#include "rpc/HeadFlood.h"
#include "rpc/HttpClient.h"
#include "rpc/InMemoryNode.h"
#include "rpc/NodeRpcServer.h"
#include "rpc/RawSocket.h"

using namespace Quorvel;

namespace {

class NullLogger : public Logging::ILogger {
public:
  void operator()(const std::string&, Logging::Level, boost::posix_time::ptime, const std::string&) override {
  }
};

const auto SENDING = std::chrono::seconds(3);

std::string cheapList(size_t elements) {
  std::string list = "[0";
  list.reserve(elements * 2 + 2);
  for (size_t i = 1; i < elements; ++i) {
    list += ",0";
  }
  return list + "]";
}

std::string fullPoolPoll(const std::string& tail, size_t ids) {
  std::string body = "{\"tail_block_id\":\"" + tail + "\",\"known_txs_ids\":[";
  body.reserve(ids * 67 + 128);
  for (size_t i = 0; i < ids; ++i) {
    Crypto::Hash id{};
    std::memcpy(id.data, &i, sizeof(i));
    body += (i == 0 ? "\"" : ",\"") + Common::podToHex(id) + "\"";
  }
  return body + "]}";
}

// Sends `body` to `path` again and again for SENDING while another client asks /getheight every
// 10 ms; counters for both.
void measure(benchmark::State& state, const std::string& path, const std::string& body) {
  NullLogger log;
  Currency currency = CurrencyBuilder(log).testnet(true).currency();
  for (auto _ : state) {
    TestSupport::InMemoryNode node(currency, log);
    std::atomic<bool> sending{true};
    std::vector<double> heavy;
    int status = 0;
    std::thread sender([&] {
      System::Dispatcher dispatcher;
      HttpClient client(dispatcher, "127.0.0.1", node.rpcPort);
      auto end = std::chrono::steady_clock::now() + SENDING;
      while (std::chrono::steady_clock::now() < end) {
        HttpRequest request;
        request.setUrl(path);
        request.setBody(body);
        HttpResponse response;
        auto start = std::chrono::steady_clock::now();
        try {
          client.request(request, response);
          status = static_cast<int>(HttpResponse::statusCode(response.getStatus()));
        } catch (const std::exception&) {
          status = -1;
        }
        heavy.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      }
      sending = false;
    });
    std::vector<double> latencies;
    {
      System::Dispatcher dispatcher;
      HttpClient client(dispatcher, "127.0.0.1", node.rpcPort);
      while (sending) {
        HttpRequest request;
        request.setUrl("/getheight");
        HttpResponse response;
        auto start = std::chrono::steady_clock::now();
        client.request(request, response);
        latencies.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    sender.join();
    std::sort(latencies.begin(), latencies.end());
    auto at = [&latencies](size_t permille) {
      return latencies.empty() ? 0 : latencies[std::min(latencies.size() - 1, latencies.size() * permille / 1000)];
    };
    state.counters["getheight_p50_ms"] = at(500);
    state.counters["getheight_p99_ms"] = at(990);
    state.counters["getheight_max_ms"] = latencies.empty() ? 0 : latencies.back();
    state.counters["heavy_requests"] = static_cast<double>(heavy.size());
    state.counters["heavy_mean_ms"] = heavy.empty() ? 0 : std::accumulate(heavy.begin(), heavy.end(), 0.0) / heavy.size();
    state.counters["heavy_status"] = status;
    state.counters["body_MB"] = body.size() / 1e6;
  }
}

void CheapJsonBodies(benchmark::State& state) {
  const size_t limit = HttpStream::Limits().maxBodyBytes;
  const size_t poolElements = NodeRpcServer::maxKnownPoolIds(parameters::MINIMUM_FEE) + NodeRpcServer::FEW_ELEMENTS;
  switch (state.range(0)) {
    case 0:
      measure(state, "/getinfo", "{\"a\":" + cheapList((limit - 16) / 2) + "}");
      break;
    case 1:
      measure(state, "/get_pool_changes",
              "{\"tail_block_id\":\"" + std::string(64, '0') + "\",\"known_txs_ids\":" + cheapList(poolElements - 4) +
                  "}");
      break;
    default:
      measure(state, "/json_rpc",
              "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"getblockcount\",\"params\":" + cheapList((limit - 80) / 2) +
                  "}");
      break;
  }
}
BENCHMARK(CheapJsonBodies)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

void FullPoolPolls(benchmark::State& state) {
  NullLogger log;
  Currency currency = CurrencyBuilder(log).testnet(true).currency();
  core probe(currency, log);
  probe.init();
  measure(state, "/get_pool_changes",
          fullPoolPoll(Common::podToHex(probe.get_tail_id()), NodeRpcServer::maxKnownPoolIds(parameters::MINIMUM_FEE)));
}
BENCHMARK(FullPoolPolls)->Iterations(1)->Unit(benchmark::kMillisecond);

// A wallet's four pool polls through the project's own client: what they took at most and on
// average, and how many got anything but 200.
void pollFourTimes(benchmark::State& state, uint16_t port, const std::string& body) {
  std::vector<double> polls;
  int refused = 0;
  System::Dispatcher dispatcher;
  HttpClient client(dispatcher, "127.0.0.1", port);
  for (int i = 0; i < 4; ++i) {
    HttpRequest request;
    request.setUrl("/get_pool_changes");
    request.setBody(body);
    HttpResponse response;
    auto start = std::chrono::steady_clock::now();
    try {
      client.request(request, response);
      refused += response.getStatus() == HttpResponse::STATUS_200 ? 0 : 1;
    } catch (const std::exception&) {
      ++refused;
    }
    polls.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["poll_max_ms"] = *std::max_element(polls.begin(), polls.end());
  state.counters["poll_mean_ms"] = std::accumulate(polls.begin(), polls.end(), 0.0) / polls.size();
  state.counters["polls_not_200"] = refused;
}

void PollsBesideHeads(benchmark::State& state) {
  NullLogger log;
  Currency currency = CurrencyBuilder(log).testnet(true).currency();
  const std::string head =
      "POST /get_pool_changes HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 33000000\r\n\r\n";
  for (auto _ : state) {
    TestSupport::InMemoryNode node(currency, log);
    const std::string body = fullPoolPoll(Common::podToHex(node.chain.get_tail_id()), 150000);
    TestSupport::HeadFlood flood(node.rpcPort, head, 20);
    while (flood.opened < 20) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pollFourTimes(state, node.rpcPort, body);
    state.counters["heads_sent"] = static_cast<double>(flood.opened.load());
  }
}
BENCHMARK(PollsBesideHeads)->Iterations(1)->Unit(benchmark::kMillisecond);

void PollsBesideHeadsAndAByte(benchmark::State& state) {
  NullLogger log;
  Currency currency = CurrencyBuilder(log).testnet(true).currency();
  const std::string head =
      "POST /get_pool_changes HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 10000000\r\n\r\n{";
  const size_t attackers = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    TestSupport::InMemoryNode node(currency, log);
    const std::string body = fullPoolPoll(Common::podToHex(node.chain.get_tail_id()), 134500);
    TestSupport::HeadFlood flood(node.rpcPort, head, attackers);
    while (flood.opened < attackers ||
           node.thread->call([&node] { return node.rpc->getConnectionCount(); }) < attackers) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pollFourTimes(state, node.rpcPort, body);
    state.counters["budget_peak_MB"] =
        static_cast<double>(node.thread->call([&node] { return node.rpc->getLargeBodyPeak(); })) / 1e6;
    state.counters["heads_sent"] = static_cast<double>(flood.opened.load());
  }
}
BENCHMARK(PollsBesideHeadsAndAByte)->Arg(30)->Arg(63)->Iterations(1)->Unit(benchmark::kMillisecond);

void FullPoolPollCoreLock(benchmark::State& state) {
  NullLogger log;
  Currency currency = CurrencyBuilder(log).testnet(true).currency();
  core chain(currency, log);
  chain.init();
  std::vector<Crypto::Hash> known(NodeRpcServer::maxKnownPoolIds(parameters::MINIMUM_FEE));
  for (size_t i = 0; i < known.size(); ++i) {
    std::memcpy(known[i].data, &i, sizeof(i));
    known[i].data[31] = 0x5a;
  }
  const Crypto::Hash tail = chain.get_tail_id();
  for (auto _ : state) {
    std::atomic<bool> polling{true};
    std::vector<double> polls;
    std::thread poller([&] {
      auto end = std::chrono::steady_clock::now() + SENDING;
      while (std::chrono::steady_clock::now() < end) {
        std::vector<Transaction> added;
        std::vector<Crypto::Hash> deleted;
        auto start = std::chrono::steady_clock::now();
        chain.getPoolChanges(tail, known, added, deleted);
        polls.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      }
      polling = false;
    });
    std::vector<double> waits;
    while (polling) {
      auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(chain.get_current_blockchain_height());
      waits.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    poller.join();
    std::sort(waits.begin(), waits.end());
    state.counters["other_caller_p99_ms"] = waits.empty() ? 0 : waits[std::min(waits.size() - 1, waits.size() * 99 / 100)];
    state.counters["other_caller_max_ms"] = waits.empty() ? 0 : waits.back();
    state.counters["polls"] = static_cast<double>(polls.size());
    state.counters["poll_mean_ms"] = polls.empty() ? 0 : std::accumulate(polls.begin(), polls.end(), 0.0) / polls.size();
  }
}
BENCHMARK(FullPoolPollCoreLock)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
