// A node in memory (core, protocol handler, peer-to-peer server and RPC server on one dispatcher
// thread) facing hostile peers over loopback.
//
// PeersSending100MB/<handshaked>: 16 peers on distinct addresses each send a frame declaring
// 100,000,000 bytes and stream its body; before the handshake (0) the frame limit refuses them at
// the header, after it (1) the frames are read one budget at a time. Counters: the process's peak
// resident memory above its level before the senders (`peak_rss_growth_MB`, from VmHWM after
// clear_refs), the most frame bytes the server held at once, and the senders banned.
//
// JunkFlooderRpcLatency: one peer sends 20 messages of 24 junk 4 MB transactions while a client
// asks /getheight every 10 ms; counters give the RPC latency (median, 90th percentile, most) and
// whether the flooder was banned before its last message.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "Logging/LoggerRef.h"
#include "System/ContextGroup.h"
#include "chain/Currency.h"
#include "core/Core.h"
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
          config.setTestnet(true);
          server->init(config);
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
        const uint32_t command = handshaked ? 4242 : P2P_COMMAND_HANDSHAKE;  // unknown after it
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

BENCHMARK(PeersSending100MB)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

void JunkFlooderRpcLatency(benchmark::State& state) {
  NullLogger log;
  Currency currency = CurrencyBuilder(log).testnet(true).currency();
  double median = 0;
  double p90 = 0;
  double most = 0;
  double sentMessages = 0;
  double bannedEarly = 0;
  for (auto _ : state) {
    Node node(currency);
    const uint32_t height = node.chain.get_current_blockchain_height();
    const Crypto::Hash top = node.chain.get_tail_id();
    NOTIFY_NEW_TRANSACTIONS_request junk;
    for (int i = 0; i < 24; ++i) {
      junk.txs.push_back(BinaryArray(4 * 1000 * 1000, static_cast<uint8_t>(i + 1)));
    }
    const std::string message = PeerFrames::frame(NOTIFY_NEW_TRANSACTIONS_ID, storeToKv(junk), false);
    std::atomic<bool> flooding{true};
    std::vector<double> latencies;
    std::thread prober([&] {
      System::Dispatcher dispatcher;
      HttpClient client(dispatcher, "127.0.0.1", node.rpcPort);
      while (flooding) {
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
    int sent = 0;
    {
      TestSupport::RawSocket flooder(node.p2pPort, "127.0.0.200");
      flooder.send(PeerFrames::handshake(777, height, top));
      for (int i = 0; i < 20; ++i) {
        if (!flooder.send(message)) {
          break;
        }
        ++sent;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    flooding = false;
    prober.join();
    std::sort(latencies.begin(), latencies.end());
    median = latencies.empty() ? 0 : latencies[latencies.size() / 2];
    p90 = latencies.empty() ? 0 : latencies[latencies.size() * 9 / 10];
    most = latencies.empty() ? 0 : latencies.back();
    sentMessages = sent;
    bannedEarly = sent < 20 ? 1 : 0;
  }
  state.counters["rpc_median_ms"] = median;
  state.counters["rpc_p90_ms"] = p90;
  state.counters["rpc_max_ms"] = most;
  state.counters["messages_sent"] = sentMessages;
  state.counters["banned_before_last"] = bannedEarly;
}

BENCHMARK(JunkFlooderRpcLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
