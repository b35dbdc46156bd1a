// A node in memory (core, protocol handler, peer-to-peer server and RPC server on one dispatcher
// thread) facing hostile peers over loopback.
//
// PeersSending100MB/<kind>: 16 peers on distinct addresses each send a frame declaring
// 100,000,000 bytes and stream its body: before the handshake (0), after it as an unknown command
// (1), after it as a block answer (2), the one command whose message may be that large. Counters: the process's peak
// resident memory above its level before the senders (`peak_rss_growth_MB`, from VmHWM after
// clear_refs), the most frame bytes the server held at once, and the senders banned.
//
// RpcLatencyDuring100MBFrame: one handshaken peer streams a 100,000,000-byte frame while a client
// asks /getheight every 10 ms; counters give the RPC latency (median, 99th percentile, most).
//
// JunkFlooderRpcLatency: one peer sends 20 transactions messages of 24 junk transactions each, as
// large as the command allows (4 MB), while the RPC is probed the same way; counters give the
// latency and whether the flooder was banned before its last message.
//
// PeersSendingParsedBodies/<kind>/<peers>: what a peer can still make the node parse. Each peer
// sends, after its handshake, one message as large as its command allows, whose body is parsed:
// a block (2001, 4 MB) or a block answer (2004, up to the 100 MB frame limit) holding one member
// of one-byte integers, the densest body (kinds 0 and 1), or of 128-byte transactions, about the
// costliest parse an honest-looking body may take (kinds 2 and 3). Counters: peak resident memory
// growth, the growth still held half a second after the last sender was closed, the most frame
// bytes held at once, the senders closed, and the /getheight latency meanwhile (median, 99th
// percentile, most). <peers> is 16, and 1 for the largest body alone.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "Logging/LoggerRef.h"
#include "System/ContextGroup.h"
#include "chain/Currency.h"
#include "core/Core.h"
#include "kv-json/KvBytes.h"
#include "miner/CoreMinerHandler.h"
#include "p2p-node/PeerFrames.h"
#include "p2p/NodeServer.h"
#include "p2p/QuorvelProtocolDefinitions.h"
#include "p2p/QuorvelProtocolHandler.h"
#include "rpc/DispatcherThread.h"
#include "rpc/HttpClient.h"
#include "rpc/NodeRpcServer.h"
#include "rpc/RawSocket.h"

using namespace Quorvel;

namespace {

class NullLogger : public Logging::ILogger {
public:
  void operator()(const std::string&, Logging::Level, boost::posix_time::ptime, const std::string&) override {
  }
};

struct Node {
  explicit Node(const Currency& currency) : chain(currency, logger), minerHandler(chain), blockMiner(minerHandler, logger) {
    chain.init();
    thread.reset(new TestSupport::DispatcherThread(
        [this, &currency](System::Dispatcher& dispatcher) {
          handler.reset(new QuorvelProtocolHandler(currency, dispatcher, chain, nullptr, logger));
          server.reset(new NodeServer(dispatcher, *handler, logger));
          handler->set_p2p_endpoint(server.get());
          chain.set_quorvel_protocol(handler.get());
          NetNodeConfig config;
          config.setBindIp("127.0.0.1");
          // Any free port: a second run, or another node on this machine, may hold the default one.
          config.setBindPort(0);
          config.setTestnet(true);
          if (!server->init(config)) {
            throw std::runtime_error("node-hostile-bench: the peer-to-peer server did not start on 127.0.0.1");
          }
          p2pPort = server->getPort();
          rpc.reset(new NodeRpcServer(dispatcher, logger, chain, *handler, *server, blockMiner));
          rpc->start("127.0.0.1", 0);
          rpcPort = rpc->getPort();
          runner.reset(new System::ContextGroup(dispatcher));
          runner->spawn([this] { server->run(); });
        },
        [this] {
          server->sendStopSignal();
          runner->wait();
          rpc->stop();
          chain.set_quorvel_protocol(nullptr);
          runner.reset();
          rpc.reset();
          server.reset();
          handler.reset();
        }));
  }
  ~Node() { thread.reset(); }

  NullLogger logger;
  core chain;
  CoreMinerHandler minerHandler;
  miner blockMiner;
  std::unique_ptr<QuorvelProtocolHandler> handler;
  std::unique_ptr<NodeServer> server;
  std::unique_ptr<NodeRpcServer> rpc;
  std::unique_ptr<System::ContextGroup> runner;
  std::unique_ptr<TestSupport::DispatcherThread> thread;
  uint16_t p2pPort = 0;
  uint16_t rpcPort = 0;
};

double statusKilobytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, std::strlen(field), field) == 0) {
      return std::stod(line.substr(std::strlen(field) + 1));
    }
  }
  return 0;
}

// Sends everything or stops at the first failure (the node closed); bytes sent.
size_t streamBody(TestSupport::RawSocket& socket, size_t length) {
  static const std::string chunk(64 * 1024, 'j');
  size_t sent = 0;
  while (sent < length) {
    size_t step = std::min(chunk.size(), length - sent);
    if (!socket.send(chunk.substr(0, step))) {
      break;
    }
    sent += step;
  }
  return sent;
}

void PeersSending100MB(benchmark::State& state) {
  const bool handshaked = state.range(0) != 0;
  NullLogger log;
  Currency currency = CurrencyBuilder(log).testnet(true).currency();
  double growth = 0;
  double held = 0;
  double banned = 0;
  for (auto _ : state) {
    Node node(currency);
    std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM starts again from the present level
    const double before = statusKilobytes("VmRSS:");
    const uint32_t height = node.chain.get_current_blockchain_height();
    const Crypto::Hash top = node.chain.get_tail_id();
    std::atomic<int> closed{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < 16; ++i) {
      senders.emplace_back([&, i] {
        std::string source = "127.0.0." + std::to_string(100 + i);
        TestSupport::RawSocket socket(node.p2pPort, source.c_str());
        if (handshaked) {
          socket.send(PeerFrames::handshake(5000 + i, height, top));
        }
        // Before the handshake a handshake; after it an unknown command, or a block answer (the one
        // message that may use the whole frame).
        const uint32_t command = !handshaked ? P2P_COMMAND_HANDSHAKE
                                             : (state.range(0) == 1 ? 4242 : NOTIFY_RESPONSE_GET_OBJECTS_ID);
        socket.send(PeerFrames::frame(command, {}, !handshaked, LevinProtocol::MAX_BODY_SIZE));
        streamBody(socket, LevinProtocol::MAX_BODY_SIZE);
        bool gone = false;
        socket.readUntilClosed(std::chrono::milliseconds(30000), gone);
        closed += gone ? 1 : 0;
      });
    }
    for (auto& sender : senders) {
      sender.join();
    }
    growth = (statusKilobytes("VmHWM:") - before) / 1024;
    held = static_cast<double>(node.thread->call([&] { return node.server->getReceivingBytesPeak(); })) / 1048576;
    banned = closed;
  }
  state.counters["peak_rss_growth_MB"] = growth;
  state.counters["frames_held_peak_MB"] = held;
  state.counters["senders_closed"] = banned;
}

BENCHMARK(PeersSending100MB)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

// Asks /getheight every 10 ms from a thread of its own while `send` runs, then 500 ms more;
// the latencies in ms, sorted.
template <typename Send>
std::vector<double> rpcLatenciesDuring(Node& node, Send send) {
  std::atomic<bool> probing{true};
  std::vector<double> latencies;
  std::thread prober([&] {
    System::Dispatcher dispatcher;
    HttpClient client(dispatcher, "127.0.0.1", node.rpcPort);
    while (probing) {
      HttpRequest request;
      request.setUrl("/getheight");
      request.setBody("{}");
      HttpResponse response;
      auto start = std::chrono::steady_clock::now();
      client.request(request, response);
      latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  send();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  probing = false;
  prober.join();
  std::sort(latencies.begin(), latencies.end());
  return latencies;
}

void putLatencies(benchmark::State& state, const std::vector<double>& latencies) {
  auto at = [&latencies](size_t permille) {
    return latencies.empty() ? 0 : latencies[std::min(latencies.size() - 1, latencies.size() * permille / 1000)];
  };
  state.counters["rpc_p50_ms"] = at(500);
  state.counters["rpc_p99_ms"] = at(990);
  state.counters["rpc_max_ms"] = latencies.empty() ? 0 : latencies.back();
  state.counters["rpc_requests"] = static_cast<double>(latencies.size());
}

// One handshaken peer streams one frame of 100,000,000 bytes (a block-objects answer, which may
// be that large, of junk) while the RPC is probed.
void RpcLatencyDuring100MBFrame(benchmark::State& state) {
  NullLogger log;
  Currency currency = CurrencyBuilder(log).testnet(true).currency();
  std::vector<double> latencies;
  double closed = 0;
  for (auto _ : state) {
    Node node(currency);
    const uint32_t height = node.chain.get_current_blockchain_height();
    const Crypto::Hash top = node.chain.get_tail_id();
    latencies = rpcLatenciesDuring(node, [&] {
      TestSupport::RawSocket sender(node.p2pPort, "127.0.0.201");
      sender.send(PeerFrames::handshake(778, height, top));
      sender.send(PeerFrames::frame(NOTIFY_RESPONSE_GET_OBJECTS_ID, {}, false, LevinProtocol::MAX_BODY_SIZE));
      streamBody(sender, LevinProtocol::MAX_BODY_SIZE);
      bool gone = false;
      sender.readUntilClosed(std::chrono::milliseconds(30000), gone);
      closed = gone ? 1 : 0;
    });
  }
  putLatencies(state, latencies);
  state.counters["sender_closed"] = closed;
}

BENCHMARK(RpcLatencyDuring100MBFrame)->Iterations(1)->Unit(benchmark::kMillisecond);

void JunkFlooderRpcLatency(benchmark::State& state) {
  NullLogger log;
  Currency currency = CurrencyBuilder(log).testnet(true).currency();
  std::vector<double> latencies;
  double sentMessages = 0;
  double bannedEarly = 0;
  for (auto _ : state) {
    Node node(currency);
    const uint32_t height = node.chain.get_current_blockchain_height();
    const Crypto::Hash top = node.chain.get_tail_id();
    NOTIFY_NEW_TRANSACTIONS_request junk;
    const size_t each = (node.handler->maxMessageBytes(NOTIFY_NEW_TRANSACTIONS_ID) - 1024) / 24;
    for (int i = 0; i < 24; ++i) {
      junk.txs.push_back(BinaryArray(each, static_cast<uint8_t>(i + 1)));
    }
    const std::string message = PeerFrames::frame(NOTIFY_NEW_TRANSACTIONS_ID, storeToKv(junk), false);
    int sent = 0;
    latencies = rpcLatenciesDuring(node, [&] {
      TestSupport::RawSocket flooder(node.p2pPort, "127.0.0.200");
      flooder.send(PeerFrames::handshake(777, height, top));
      for (int i = 0; i < 20; ++i) {
        if (!flooder.send(message)) {
          break;
        }
        ++sent;
      }
    });
    sentMessages = sent;
    bannedEarly = sent < 20 ? 1 : 0;
  }
  putLatencies(state, latencies);
  state.counters["messages_sent"] = sentMessages;
  state.counters["banned_before_last"] = bannedEarly;
}

BENCHMARK(JunkFlooderRpcLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

// A body of `bytes` holding one member of one-byte integers.
BinaryArray byteArrayBody(size_t bytes) {
  KvJsonTests::KvBytes data;
  const uint64_t count = bytes - 20;
  data.header().packed(1).entry("x", 0x84).packed(count, 4).raw(std::string(count, '\x07'));
  return BinaryArray(data.data.begin(), data.data.end());
}

// A body of at most `bytes` holding 128-byte transactions.
template <typename T>
BinaryArray transactionsBody(size_t bytes, std::vector<BinaryArray>& (*txs)(T&)) {
  T record;
  txs(record).assign((bytes - 1024) / 131, BinaryArray(128, 0x33));
  return storeToKv(record);
}

std::vector<BinaryArray>& blockTransactions(NOTIFY_NEW_BLOCK_request& r) {
  return r.b.txs;
}
std::vector<BinaryArray>& answerTransactions(NOTIFY_RESPONSE_GET_OBJECTS_request& r) {
  return r.txs;
}

void PeersSendingParsedBodies(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const int peers = static_cast<int>(state.range(1));
  NullLogger log;
  Currency currency = CurrencyBuilder(log).testnet(true).currency();
  std::vector<double> latencies;
  double growth = 0;
  double held = 0;
  double closedCount = 0;
  double bodyMB = 0;
  double after = 0;
  for (auto _ : state) {
    Node node(currency);
    const uint32_t command = kind % 2 == 0 ? NOTIFY_NEW_BLOCK_ID : NOTIFY_RESPONSE_GET_OBJECTS_ID;
    const size_t most =
        static_cast<size_t>(std::min<uint64_t>(node.handler->maxMessageBytes(command), LevinProtocol::MAX_BODY_SIZE));
    const BinaryArray body = kind < 2 ? byteArrayBody(most)
                                      : (command == NOTIFY_NEW_BLOCK_ID ? transactionsBody(most, blockTransactions)
                                                                        : transactionsBody(most, answerTransactions));
    const std::string message = PeerFrames::frame(command, body, false);
    bodyMB = static_cast<double>(body.size()) / 1e6;
    const uint32_t height = node.chain.get_current_blockchain_height();
    const Crypto::Hash top = node.chain.get_tail_id();
    std::ofstream("/proc/self/clear_refs") << "5";
    const double before = statusKilobytes("VmRSS:");
    std::atomic<int> closed{0};
    latencies = rpcLatenciesDuring(node, [&] {
      std::vector<std::thread> senders;
      for (int i = 0; i < peers; ++i) {
        senders.emplace_back([&, i] {
          std::string source = "127.0.2." + std::to_string(10 + i);
          TestSupport::RawSocket socket(node.p2pPort, source.c_str());
          socket.send(PeerFrames::handshake(6000 + i, height, top));
          socket.send(message);
          bool gone = false;
          socket.readUntilClosed(std::chrono::milliseconds(60000), gone);
          closed += gone ? 1 : 0;
        });
      }
      for (auto& sender : senders) {
        sender.join();
      }
    });
    // The message the senders share is the bench's, made before the level was taken.
    growth = (statusKilobytes("VmHWM:") - before) / 1024;
    after = (statusKilobytes("VmRSS:") - before) / 1024;
    held = static_cast<double>(node.thread->call([&] { return node.server->getReceivingBytesPeak(); })) / 1048576;
    closedCount = closed;
  }
  putLatencies(state, latencies);
  state.counters["peak_rss_growth_MB"] = growth;
  state.counters["rss_held_after_MB"] = after;
  state.counters["frames_held_peak_MB"] = held;
  state.counters["senders_closed"] = closedCount;
  state.counters["body_MB"] = bodyMB;
}

BENCHMARK(PeersSendingParsedBodies)
    ->Args({0, 16})
    ->Args({1, 16})
    ->Args({2, 16})
    ->Args({3, 16})
    ->Args({3, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
