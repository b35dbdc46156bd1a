// A fresh node synchronising a 300-block chain from a peer over loopback (core, protocol
// handler and peer-to-peer server on each side), against a fresh core accepting the same
// blocks from memory, in one run. Each iteration measures both; the counters give blocks per
// second for each path and `ratio` = network time / memory time (the goal is at most 2).
// NodeSyncSlowLink: an empty node syncing a chain of 20 KB blocks through a 64 KiB/s link (a
// rate-limited relay on loopback); `ratio` = sync time / (chain bytes / 64 KiB/s), goal at most 1.5.
// NodeSyncLongRoundTrip: an empty node syncing about 10 MB of 24 KB blocks directly over loopback
// and through a relay adding 150 ms each way (a 300 ms round trip, no rate limit); `loopback_s` and
// `relay_s` are the sync times, `ratio` relay over loopback (goal: the relay within 10 s).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>

#include "Logging/LoggerRef.h"
#include "System/ContextGroup.h"
#include "chain/Account.h"
#include "chain/Currency.h"
#include "core/Core.h"
#include "core/CoreTestChain.h"
#include "p2p/NodeServer.h"
#include "p2p/QuorvelProtocolHandler.h"
#include "p2p-node/SlowRelay.h"
#include "rpc/DispatcherThread.h"

using namespace Quorvel;

namespace {

// The count includes the first block, which every node already has, so a sync brings over 299
// blocks; the rates below therefore use CHAIN_BLOCKS - 1.
const size_t CHAIN_BLOCKS = 300;

// Drops every message, so writing logs adds nothing to the measured times.
class NullLogger : public Logging::ILogger {
public:
  void operator()(const std::string&, Logging::Level, boost::posix_time::ptime, const std::string&) override {
  }
};

// A node on its own thread; the core is filled before the server starts.
struct SyncNode {
  // `blocks` must not be empty. `exclusive` holds the loopback ports of the only peers to use; it
  // is empty for a source node and holds the port of the source or relay for a syncing one.
  SyncNode(const Currency& currency, const std::vector<Block>& blocks, std::vector<uint16_t> exclusive)
      : chain(currency, logger) {
    // The first block is given to the core directly, so the loop starts at 1. A list of one block
    // skips the loop and leaves a node that has everything else to fetch.
    chain.initWithFirstBlock(blocks.front());
    for (size_t i = 1; i < blocks.size(); ++i) {
      block_verification_context bvc{};
      chain.handle_incoming_block(blocks[i], bvc, false, false);
    }
    // Created last, when the chain is filled, so loading the blocks never competes with the server
    // for the core. Callers read `port` straight after construction, so they rely on the first
    // lambda having finished by then.
    thread.reset(new TestSupport::DispatcherThread(
        [this, &currency, exclusive](System::Dispatcher& dispatcher) {
          handler.reset(new QuorvelProtocolHandler(currency, dispatcher, chain, nullptr, logger));
          server.reset(new NodeServer(dispatcher, *handler, logger));
          NodeServer::Limits limits;
          limits.connectRetry = std::chrono::milliseconds(5);
          server->setLimits(limits);
          // Server and handler refer to each other: the server takes the handler in its
          // constructor, so the way back can only be set once both exist.
          handler->set_p2p_endpoint(server.get());
          chain.set_quorvel_protocol(handler.get());
          NetNodeConfig config;
          config.setBindIp("127.0.0.1");
          // Port 0 lets the system pick a free port, so several nodes can run in one process; the
          // real port is known only after init.
          config.setBindPort(0);
          config.setTestnet(true);
          std::vector<NetworkAddress> peers;
          for (uint16_t port : exclusive) {
            peers.push_back(NetworkAddress{0x0100007f, port});
          }
          config.setExclusiveNodes(peers);
          server->init(config);
          port = server->getPort();
          runner.reset(new System::ContextGroup(dispatcher));
          // run() lasts until the stop signal, so it gets its own context and the setup can
          // return.
          runner->spawn([this] { server->run(); });
        },
        [this] {
          // Order matters: run() must have ended before its server is destroyed, the core must
          // drop its pointer before the handler goes, and the server goes before the handler it
          // refers to.
          server->sendStopSignal();
          runner->wait();
          chain.set_quorvel_protocol(nullptr);
          runner.reset();
          server.reset();
          handler.reset();
        }));
  }
  // The thread ends first because its lambdas use the other members.
  ~SyncNode() { thread.reset(); }

  // Declared before `chain`, which is constructed with it and so must be destroyed before it.
  NullLogger logger;
  core chain;
  std::unique_ptr<QuorvelProtocolHandler> handler;
  std::unique_ptr<NodeServer> server;
  std::unique_ptr<System::ContextGroup> runner;
  std::unique_ptr<TestSupport::DispatcherThread> thread;
  uint16_t port = 0;
};

// Builds the chain block by block: the builder core accepts each block before the next template is
// asked for, so each template extends the block just added.
std::vector<Block> makeChain(const Currency& currency, Logging::ILogger& log) {
  core builder(currency, log);
  builder.init();
  AccountBase miner;
  miner.generate();
  std::vector<Block> blocks;
  std::list<Block> first;
  builder.get_blocks(0, 1, first);
  blocks.push_back(first.front());
  while (blocks.size() < CHAIN_BLOCKS) {
    Block b;
    uint64_t difficulty;
    uint32_t height;
    builder.get_block_template(b, miner.getAccountKeys().address, difficulty, height, {});
    // Replaces the template's time with one that depends on height alone, spacing blocks exactly
    // one target apart although they are made in quick succession; height 299 lies 299 targets
    // after the base.
    b.timestamp = 1700000000 + height * currency.blockTimeTarget();
    block_verification_context bvc{};
    builder.handle_incoming_block(b, bvc, false, false);
    blocks.push_back(b);
  }
  return blocks;
}

void NodeSync(benchmark::State& state) {
  NullLogger log;
  Currency currency = CurrencyBuilder(log).testnet(true).currency();
  std::vector<Block> blocks = makeChain(currency, log);
  SyncNode source(currency, blocks, {});
  const Crypto::Hash tip = source.chain.get_tail_id();
  double memoryTotal = 0;
  double networkTotal = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    {
      // The inner scope puts the core's construction, init and destruction inside the memory time.
      // The network time includes the node's start and connection but not its teardown, as the
      // clock is read before `fresh` is destroyed.
      core fresh(currency, log);
      fresh.init();
      for (size_t i = 1; i < blocks.size(); ++i) {
        block_verification_context bvc{};
        fresh.handle_incoming_block(blocks[i], bvc, false, false);
      }
    }
    memoryTotal += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    start = std::chrono::steady_clock::now();
    SyncNode fresh(currency, {blocks.front()}, {source.port});
    // Equal tail ids mean the whole chain has arrived. Polling adds roughly one sleep, 200
    // microseconds, to the result.
    while (fresh.chain.get_tail_id() != tip) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    double network = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    networkTotal += network;
    // An iteration runs both paths, so the network time is reported by hand to keep the memory
    // path out of the benchmark's own time.
    state.SetIterationTime(network);
  }
  const double blocksSynced = static_cast<double>((CHAIN_BLOCKS - 1) * state.iterations());
  state.counters["memory_blocks_per_s"] = blocksSynced / memoryTotal;
  state.counters["network_blocks_per_s"] = blocksSynced / networkTotal;
  state.counters["ratio"] = networkTotal / memoryTotal;
}

BENCHMARK(NodeSync)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void NodeSyncSlowLink(benchmark::State& state) {
  NullLogger log;
  Currency currency = CurrencyBuilder(log).testnet(true).currency();
  CoreTests::TestChain builder(currency);
  std::vector<Block> blocks{builder.first()};
  while (blocks.size() < static_cast<size_t>(state.range(0))) {
    blocks.push_back(builder.next(blocks.back(), {}, 1, 0, 20000));
  }
  // Serialized size of all blocks, the first included; it is the base for the ideal transfer time.
  size_t chainBytes = 0;
  for (const Block& b : blocks) {
    chainBytes += getObjectBinarySize(b);
  }
  SyncNode source(currency, blocks, {});
  const Crypto::Hash tip = source.chain.get_tail_id();
  const size_t rate = 64 * 1024;
  double total = 0;
  for (auto _ : state) {
    // Made before the clock starts and declared before `fresh`, so the relay outlives the node
    // connected through it.
    TestSupport::SlowRelay link(source.port, rate);
    const auto start = std::chrono::steady_clock::now();
    SyncNode fresh(currency, {blocks.front()}, {link.port});
    while (fresh.chain.get_tail_id() != tip) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    total += seconds;
    state.SetIterationTime(seconds);
    state.counters["relayed_bytes"] = static_cast<double>(link.relayed.load());
  }
  state.counters["chain_bytes"] = static_cast<double>(chainBytes);
  // Mean sync time over ideal time. With 150 blocks of about 20,000 bytes, 3,000,000 / 65,536
  // gives about 46 s, so a ratio of 1.5 is about 69 s.
  state.counters["ratio"] = total / static_cast<double>(state.iterations()) / (static_cast<double>(chainBytes) / rate);
}

BENCHMARK(NodeSyncSlowLink)->Arg(150)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

void NodeSyncLongRoundTrip(benchmark::State& state) {
  NullLogger log;
  Currency currency = CurrencyBuilder(log).testnet(true).currency();
  CoreTests::TestChain builder(currency);
  std::vector<Block> blocks{builder.first()};
  while (blocks.size() < static_cast<size_t>(state.range(0))) {
    blocks.push_back(builder.next(blocks.back(), {}, 1, 0, 24000));
  }
  size_t chainBytes = 0;
  for (const Block& b : blocks) {
    chainBytes += getObjectBinarySize(b);
  }
  SyncNode source(currency, blocks, {});
  const Crypto::Hash tip = source.chain.get_tail_id();
  // Times one sync of a new node through the given port. The result is computed before `fresh` is
  // destroyed, so teardown is not counted, and that node is gone before the next sync starts.
  auto sync = [&](uint16_t port) {
    const auto start = std::chrono::steady_clock::now();
    SyncNode fresh(currency, {blocks.front()}, {port});
    while (fresh.chain.get_tail_id() != tip) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  double loopback = 0;
  double relayed = 0;
  for (auto _ : state) {
    loopback += sync(source.port);
    // The rate of 0 means no limit, leaving only the delay. A request and its answer need at least
    // 300 ms, so 100 requests sent strictly one after another would wait 30 s; hence the counter
    // for requests under way at once.
    TestSupport::SlowRelay link(source.port, 0, std::chrono::milliseconds(150), NOTIFY_REQUEST_GET_OBJECTS_ID,
                                NOTIFY_RESPONSE_GET_OBJECTS_ID);
    const double seconds = sync(link.port);
    relayed += seconds;
    state.SetIterationTime(seconds);
    state.counters["most_requests_on_their_way"] = static_cast<double>(link.mostRequestsOnTheirWay.load());
    state.counters["requests"] = static_cast<double>(link.requests.load());
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["chain_bytes"] = static_cast<double>(chainBytes);
  state.counters["loopback_s"] = loopback / iterations;
  state.counters["relay_s"] = relayed / iterations;
  // Both totals cover the same number of iterations, so they can be divided directly.
  state.counters["ratio"] = relayed / loopback;
}

BENCHMARK(NodeSyncLongRoundTrip)->Arg(400)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
