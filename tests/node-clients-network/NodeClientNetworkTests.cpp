// Node clients and the node network against real node programs, on the fixed ports of the
// harness, inside a private network and PID namespace (tools/netns-run.sh).
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "Common/StringTools.h"
#include "Errors/NodeErrors.h"
#include "Logging/ConsoleLogger.h"
#include "Serialization/BinarySerializationTools.h"
#include "chain-records/ChainRecordSerialization.h"
#include "chain/Currency.h"
#include "dispatcher/Dispatcher.h"
#include "functional-harness/Process.h"
#include "functional-harness/SanitizerReports.h"
#include "functional-harness/RPCTestNode.h"
#include "functional-harness/TestNetwork.h"
#include "functional-harness/TestNetworkBuilder.h"
#include "node-client/NodeRpcProxy.h"
#include "node-network/CommandOutput.h"
#include "rpc/CoreRpcCommands.h"
#include "rpc/JsonCommands.h"

using namespace Tests;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using NodeNetworkTests::runCommand;

namespace {

// Calls the condition about every 20 ms until it holds or the limit has passed. The limit is
// checked between calls, so a slow condition, such as one that asks several nodes over RPC, can
// make the wait longer than asked.
template <typename F>
bool waitFor(F condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  // One more try after the deadline, so something that came true during the last sleep is not
  // reported as a timeout.
  return condition();
}

// Process ids of running node programs in this PID namespace.
std::vector<int> nodeProgramsRunning() {
  std::vector<int> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    return found;
  }
  while (dirent* entry = ::readdir(proc)) {
    // Names in /proc that do not begin with a number, such as "self", give 0 here and are skipped.
    int pid = std::atoi(entry->d_name);
    if (pid <= 0) {
      continue;
    }
    // The process may end between the listing and this read. The stream then yields an empty name,
    // which matches no program.
    std::ifstream comm(std::string("/proc/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string pidText, commText, state;
    // The stat line starts with the process id, the name in parentheses and the state letter.
    // Splitting at blanks works here because the name looked for has none.
    stat >> pidText >> commText >> state;
    // State Z is a process that has exited but has not been reaped. It holds no port and runs no
    // code, so it does not count as running.
    if (name == daemonExec && state != "Z") {
      found.push_back(pid);
    }
  }
  ::closedir(proc);
  return found;
}

// Gives each test a new folder under /tmp for chains, node data and reports. The destructor does
// the last check of the test: a sanitizer report found in the folder fails it even if its own
// assertions passed.
class RunFolder : public testing::Test {
protected:
  RunFolder() {
    // An array rather than a string literal, because mkdtemp writes the chosen name over the X
    // characters.
    char pattern[] = "/tmp/quorvel-clients-XXXXXX";
    root = ::mkdtemp(pattern);
  }
  ~RunFolder() override {
    // Has to come before the removal, which would take the reports with it. The failure added
    // below also makes HasFailure true, so the folder with the report is kept.
    std::string reports = sanitizerReportsUnder(root);
    if (!reports.empty()) {
      ADD_FAILURE() << "a node program wrote a sanitizer report:\n" << reports;
    }
    if (HasFailure()) {
      std::printf("node data kept in %s\n", root.c_str());
    } else {
      fs::remove_all(root);
    }
  }
  // Runs the seeding program and returns what it printed. With "--spend 2" the caller reads that
  // output as a transaction in hex. The directory has to be made beforehand by the caller, as both
  // tests do.
  std::string seedChain(const std::string& dir, int blocks, const std::string& extra = "") {
    return runCommand(std::string(QUORVEL_SEED_CHAIN_PATH) + " " + dir + " " + std::to_string(blocks) + " " +
                      extra);
  }
  std::string minerAddress() {
    return runCommand(std::string(QUORVEL_SEED_CHAIN_PATH) + " " + root + " --print-address");
  }
  std::string root;
};

// What a node client told: heights and pool changes, with a wait on either.
class RecordingObserver : public Quorvel::INodeObserver {
public:
  // Called by the node client while the test waits in its own thread, hence the lock. Heights are
  // appended in the order told, which lets a test look for repeats and reversals afterwards.
  void localBlockchainUpdated(uint32_t height) override {
    std::lock_guard<std::mutex> lock(mutex);
    heights.push_back(height);
    changed.notify_all();
  }
  void poolChanged() override {
    std::lock_guard<std::mutex> lock(mutex);
    ++poolChanges;
    changed.notify_all();
  }
  // The condition runs with the mutex held. It may read heights and poolChanges directly, but must
  // not lock the mutex itself, which is not recursive. The result is the condition's value when
  // the wait ended.
  template <typename F>
  bool waitUntil(F condition, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, condition);
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint32_t> heights;
  int poolChanges = 0;
};

// Turns the callback into a return value. An error from the client is handed back for the caller
// to judge, while a missing callback is recorded as a failure here and returned as timed_out. An
// empty code means success, which is why callers use ASSERT_FALSE.
std::error_code initOrFail(Quorvel::INode& node) {
  std::promise<std::error_code> promise;
  auto future = promise.get_future();
  node.init([&promise](std::error_code ec) { promise.set_value(ec); });
  if (future.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "init did not call back within 30 s";
    return std::make_error_code(std::errc::timed_out);
  }
  return future.get();
}

// Works as initOrFail does. A refusal comes back as an ordinary error code and is not a test
// failure in itself, which the check after the proxy's shutdown relies on.
std::error_code relayOrFail(Quorvel::INode& node, const Quorvel::Transaction& tx) {
  std::promise<std::error_code> promise;
  auto future = promise.get_future();
  node.relayTransaction(tx, [&promise](std::error_code ec) { promise.set_value(ec); });
  if (future.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "relay did not call back within 30 s";
    return std::make_error_code(std::errc::timed_out);
  }
  return future.get();
}

// Asks the node itself over HTTP, so the answer does not depend on what the proxy under test
// believes.
uint64_t poolSize(System::Dispatcher& dispatcher, uint16_t port) {
  Quorvel::HttpClient client(dispatcher, "127.0.0.1", port);
  Quorvel::EMPTY_STRUCT request;
  Quorvel::COMMAND_RPC_GET_INFO::response info;
  Quorvel::invokeJsonCommand(client, "/getinfo", request, info);
  return info.tx_pool_size;
}

// Takes one proxy through a node's life: start, relay, mining, restart, shutdown and a second
// init. The steps build on each other, as later ones compare with the heights and the transaction
// left by earlier ones.
TEST_F(RunFolder, nodeRpcProxyInitNotifiesRelaysSurvivesARestartAndRefusesWhileShutDown) {
  TestNodeConfiguration cfg =
      TestNetworkBuilder(1, Topology::line, 9200, 9000).setDataDirectory(root).build()[0];
  fs::create_directory(cfg.dataDirectory);
  std::string txHex = seedChain(cfg.dataDirectory, 20, "--spend 2");
  ASSERT_FALSE(txHex.empty());
  std::string address = minerAddress();
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the node starts. The short mining interval keeps the waits for new blocks brief.
  std::ofstream(cfg.dataDirectory + "/daemon.conf") << daemonConfText(cfg) << "mining-interval-ms=150\n";
  Process daemon;
  daemon.startChild(QUORVEL_DAEMON_PATH, daemonArguments(cfg),
                    environmentWithReportPath(reportPrefixIn(cfg.dataDirectory)));
  System::Dispatcher dispatcher;
  RPCTestNode handle(cfg.rpcBindPort, dispatcher);

  Quorvel::NodeRpcProxy proxy("127.0.0.1", cfg.rpcBindPort);
  RecordingObserver observer;
  proxy.addObserver(&observer);
  // init waits for the node, which may still be starting.
  ASSERT_FALSE(initOrFail(proxy));
  // The proxy reports the index of the top block, counted from 0, so a chain of 20 blocks gives
  // 19.
  EXPECT_EQ(19u, proxy.getLastLocalBlockHeight());
  // Besides checking the first notification, this makes sure the list is not empty, which the
  // later calls of back() need.
  ASSERT_TRUE(observer.waitUntil([&] { return !observer.heights.empty(); }, 5s));

  // A relay reports success once the node's pool holds the transaction, and tells observers.
  Quorvel::Transaction tx;
  ASSERT_TRUE(Quorvel::fromBinaryArray(tx, Common::fromHex(txHex)));
  ASSERT_FALSE(relayOrFail(proxy, tx));
  EXPECT_EQ(1u, poolSize(dispatcher, cfg.rpcBindPort));
  ASSERT_TRUE(observer.waitUntil([&] { return observer.poolChanges >= 1; }, 5s));

  // Mined blocks reach observers, each height once and in order.
  ASSERT_TRUE(handle.startMining(1, address));
  // From 19 to 22 takes three new blocks, enough to show that notifications keep coming.
  ASSERT_TRUE(observer.waitUntil([&] { return observer.heights.back() >= 22; }, 30s))
      << "no new heights seen";
  ASSERT_TRUE(handle.stopMining());
  // Leaves time for the proxy to learn of blocks found just before mining stopped. The second,
  // shorter pause lets a notification still under way arrive before the list is compared with top.
  std::this_thread::sleep_for(1s);
  uint32_t top = proxy.getLastLocalBlockHeight();
  std::this_thread::sleep_for(600ms);
  {
    std::lock_guard<std::mutex> lock(observer.mutex);
    for (size_t i = 1; i < observer.heights.size(); ++i) {
      // Strictly less covers both faults at once: equal neighbours are a height told twice, a
      // smaller successor is one out of order.
      EXPECT_LT(observer.heights[i - 1], observer.heights[i]) << "a height told twice or out of order";
    }
    EXPECT_EQ(top, observer.heights.back());
  }

  // The node stops and comes back on the same port; the proxy goes on.
  ASSERT_TRUE(handle.stopDaemon());
  int status = -1;
  ASSERT_TRUE(daemon.waitFor(20s, status)) << "the node did not exit after its stop request";
  EXPECT_EQ(0, status);
  daemon.startChild(QUORVEL_DAEMON_PATH, daemonArguments(cfg),
                    environmentWithReportPath(reportPrefixIn(cfg.dataDirectory)));
  // getLocalHeight gives 0 when the call fails, so a value other than 0 means the restarted node
  // answers and has its chain.
  ASSERT_TRUE(waitFor([&] { return handle.getLocalHeight() != 0; }, 30s)) << "the node did not restart";
  ASSERT_TRUE(handle.startMining(1, address));
  // Counted from the height before the stop, so it takes both the old chain loaded again and two
  // blocks mined since.
  ASSERT_TRUE(observer.waitUntil([&] { return observer.heights.back() >= top + 2; }, 30s))
      << "the proxy saw no block after the node's restart";
  ASSERT_TRUE(handle.stopMining());

  // Shut down: relays are refused; observers stay for the next init.
  ASSERT_TRUE(proxy.shutdown());
  std::error_code refused = relayOrFail(proxy, tx);
  // Error categories are told apart by their address, so the pointers are compared rather than the
  // names.
  EXPECT_EQ(&Quorvel::error::NodeErrorCategory::INSTANCE, &refused.category());
  EXPECT_EQ("Object was not initialized", refused.message());
  size_t heightsBefore;
  {
    std::lock_guard<std::mutex> lock(observer.mutex);
    // The number of notifications is kept, not the last height: mining has stopped, so the new
    // init may well tell a height that is already in the list.
    heightsBefore = observer.heights.size();
  }
  ASSERT_FALSE(initOrFail(proxy));
  ASSERT_TRUE(observer.waitUntil([&] { return observer.heights.size() > heightsBefore; }, 5s))
      << "the kept observer heard nothing after a new init";
  proxy.shutdown();

  ASSERT_TRUE(handle.stopDaemon());
  ASSERT_TRUE(daemon.waitFor(20s, status));
  EXPECT_EQ(0, status);
}

// Nodes 0 to 2 are separate programs and node 3 lives in this process, at the far end of the line.
// Blocks first have to travel from node 0 to node 3, then the other way.
TEST_F(RunFolder, lineOfThreeNodeProgramsAndAnInProcessNodeAgreeAndStopCleanly) {
  Logging::ConsoleLogger logger(Logging::ERROR);
  Quorvel::Currency currency = Quorvel::CurrencyBuilder(logger).testnet(true).currency();
  std::string seed = root + "/seed";
  fs::create_directory(seed);
  seedChain(seed, 20);
  ASSERT_TRUE(fs::exists(seed + "/testnet_blocks.dat"));
  std::string address = minerAddress();

  auto configs = TestNetworkBuilder(4, Topology::line, 9200, 9000).setDataDirectory(root).build();
  for (auto& cfg : configs) {
    cfg.executablePath = QUORVEL_DAEMON_PATH;
  }
  // Node 0 alone gets the seeded chain, so the others can reach height 20 only by fetching blocks
  // from their neighbours.
  configs[0].blockchainDirectory = seed;
  configs[3].nodeKind = NodeKind::inProcess;

  System::Dispatcher dispatcher;
  {
    TestNetwork network(dispatcher, currency);
    network.setRunFolder(root);
    network.addNodes(configs);
    network.waitNodesReady();
    EXPECT_FALSE(fs::exists(configs[3].dataDirectory + "/daemon.conf"));

    // Holds when each node has at least the given height and the same top block as node 0.
    // Comparing the top ids matters because two nodes can be equally high on different branches.
    auto agree = [&](uint64_t height) {
      Crypto::Hash first{};
      for (size_t i = 0; i < network.nodeCount(); ++i) {
        Crypto::Hash tail{};
        if (network.getNode(i).getLocalHeight() < height || !network.getNode(i).getTailBlockId(tail)) {
          return false;
        }
        if (i == 0) {
          first = tail;
        } else if (tail != first) {
          return false;
        }
      }
      return true;
    };
    // Here the height is a number of blocks, so the 20 seeded blocks give 20, where the proxy test
    // sees 19 for the same chain length.
    ASSERT_TRUE(waitFor([&] { return agree(20); }, 60s))
        << "the four nodes did not reach the seed chain's height";

    // A block mined inside this process travels down the line to node 0.
    ASSERT_TRUE(network.getNode(3).startMining(1, address));
    ASSERT_TRUE(waitFor([&] { return network.getNode(0).getLocalHeight() >= 22; }, 30s))
        << "node 0 did not get the in-process node's blocks";
    ASSERT_TRUE(network.getNode(3).stopMining());
    // Read after mining has stopped, so the nodes are asked to agree on the final chain and not on
    // a height still moving.
    uint64_t height = network.getNode(3).getLocalHeight();
    ASSERT_TRUE(waitFor([&] { return agree(height); }, 30s)) << "the nodes did not agree after mining";

    network.shutdown();
    EXPECT_TRUE(nodeProgramsRunning().empty()) << "node programs left running after shutdown";
    for (const auto& cfg : configs) {
      EXPECT_FALSE(fs::exists(cfg.dataDirectory)) << cfg.dataDirectory;
    }
  }
  // Asked again once the network object is gone, to cover what its destructor does after an
  // explicit shutdown.
  EXPECT_TRUE(nodeProgramsRunning().empty());
}

TEST_F(RunFolder, aFailedRunStopsEveryNodeItStarted) {
  Logging::ConsoleLogger logger(Logging::ERROR);
  Quorvel::Currency currency = Quorvel::CurrencyBuilder(logger).testnet(true).currency();
  auto configs = TestNetworkBuilder(3, Topology::star, 9200, 9000).setDataDirectory(root).build();
  for (auto& cfg : configs) {
    cfg.executablePath = QUORVEL_DAEMON_PATH;
  }
  // Nodes 1 and 2 share a peer port: whichever binds second exits at once.
  configs[2].p2pBindPort = configs[1].p2pBindPort;
  System::Dispatcher dispatcher;
  {
    TestNetwork network(dispatcher, currency);
    network.setRunFolder(root);
    network.addNodes(configs);
    try {
      network.waitNodesReady();
      FAIL() << "the broken node was reported ready";
    } catch (const std::runtime_error& e) {
      // The text has to name the exit status, which shows that the wait noticed the dead program
      // and did not merely run out of time.
      EXPECT_NE(std::string::npos, std::string(e.what()).find("exited with status 1")) << e.what();
    }
    // The network goes out of scope without shutdown, as after a failed assertion.
  }
  // Polled for a few seconds because a program may take a moment to disappear from the process
  // list. The destructor has run by now, and nothing else in this test stops the nodes.
  EXPECT_TRUE(waitFor([] { return nodeProgramsRunning().empty(); }, 5s)) << "nodes left running";
}

}  // namespace
