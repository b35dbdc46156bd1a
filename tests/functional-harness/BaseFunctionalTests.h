#pragma once

#include <boost/noncopyable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Logging/ConsoleLogger.h"
#include "chain/ChainTypes.h"
#include "chain/Currency.h"
#include "dispatcher/Dispatcher.h"
#include "functional-harness/TestNode.h"
#include "functional-harness/TestNodeConfiguration.h"
#include "node-client/INode.h"
#include "transaction/ITransaction.h"
#include "wallet/IWalletLegacy.h"

namespace Tests {
namespace Common {

// Where a run finds its node programs and puts its node data. An empty directory means ".".
// `daemons` lists one program path per node number; nodes beyond the list run
// daemonDir/DAEMON_FILENAME.
struct BaseFunctionalTestsConfig {
  std::string daemonDir;
  std::string dataDir;
  std::vector<std::string> daemons;
};

// The node program's file name: the currency's name followed by "d".
extern const std::string DAEMON_FILENAME;

// The base of the network runs: starts node programs (forked from this process and driven over
// RPC) or in-process nodes on fixed local ports (node i: RPC 9200 + i, peer-to-peer 9000 + i,
// data in dataDir/node<i>), waits for them, mines on them, makes wallets, waits for peer counts
// and pool sizes, and stops and reaps them. A node program that is found ended by a signal or
// with a non-zero status when reaped, or that left a sanitizer report in its data directory
// (logged; see SanitizerReports.h), ends the whole process with exit status 1 (the run cannot
// be trusted any more); the other nodes are stopped first. The destructor shuts the working
// wallet and node client down, stops every node still running, also after a failed assertion,
// and removes the node data directories this object created (only directly inside dataRoot).
// A node program found ended while a readiness wait (a launch's included) polls it ends the
// process at once the same way, naming its status and its folder (which is kept).
// A launch first stops the network of a previous launch (the ports are fixed). Every wait is
// bounded; one that gives up logs why through CLogger and reports false.
//
// Thread-safety: every operation runs on the thread that owns `dispatcher`; the library's
// notifications reach the waits through the dispatcher's remoteSpawn. REQUIRES: the dispatcher
// outlives this object (its destructor stops nodes over RPC on it).
class BaseFunctionalTests : boost::noncopyable {
public:
  enum class Topology : int32_t { ring = 0, line = 1, star = 2 };

  // Keeps the dispatcher and the currency by reference (the currency may be constructed after
  // this base and is not used here) and copies the configuration.
  BaseFunctionalTests(System::Dispatcher& dispatcher, const Quorvel::Currency& currency,
                      const BaseFunctionalTestsConfig& config);
  ~BaseFunctionalTests();

  // Launch and stop.
  void startNode(size_t index);
  void stopNode(size_t index);
  TestNodeConfiguration createNodeConfiguration(size_t index);
  void launchTestnet(size_t count, Topology topology = Topology::line);
  void launchTestnetWithInprocNode(size_t count, Topology topology = Topology::line);
  void launchInprocTestnet(size_t count, Topology topology = Topology::line);
  bool waitDaemonReady(size_t index);
  bool waitDaemonsReady();
  void stopTestnet();

  // Mining, wallets and waits.
  bool prepareAndSubmitBlock(TestNode& node, Quorvel::Block&& block);
  bool mineBlocks(TestNode& node, const Quorvel::AccountPublicAddress& address, size_t count);
  bool mineBlock(std::unique_ptr<Quorvel::IWalletLegacy>& wallet);
  bool mineBlock();
  bool startMining(size_t threads);
  bool stopMining();
  bool makeWallet(std::unique_ptr<Quorvel::IWalletLegacy>& wallet, std::unique_ptr<Quorvel::INode>& node,
                  const std::string& password);
  bool waitForPeerCount(Quorvel::INode& node, size_t expectedPeerCount);
  bool getNodeTransactionPool(size_t nodeIndex, Quorvel::INode& node,
                              std::vector<std::unique_ptr<Quorvel::ITransactionReader>>& transactions);
  bool waitForPoolSize(size_t nodeIndex, Quorvel::INode& node, size_t expectedPoolSize,
                       std::vector<std::unique_ptr<Quorvel::ITransactionReader>>& transactions);

protected:
  std::vector<std::unique_ptr<TestNode>> nodeDaemons;
  System::Dispatcher& dispatcher;
  const Quorvel::Currency& harnessCurrency;
  std::vector<int> daemonPids;
  Logging::ConsoleLogger logger;
  std::unique_ptr<Quorvel::INode> mainNode;
  std::unique_ptr<Quorvel::IWalletLegacy> workingWallet;
  uint64_t nextTimestamp;
  Topology topology;
  size_t nodeCount;
  BaseFunctionalTestsConfig launchConfig;
  std::string dataRoot;
  std::string daemonDirectory;

  // Bounds of the waits that would otherwise wait for ever; a derived check may shorten them.
  std::chrono::milliseconds coinbaseWaitBound{std::chrono::seconds(180)};  // mineBlock
  std::chrono::milliseconds miningPause{std::chrono::seconds(10)};         // mineBlock, after the stop
  std::chrono::milliseconds poolReadBound{std::chrono::seconds(120)};      // getNodeTransactionPool
  std::chrono::milliseconds poolAnswerBound{std::chrono::seconds(60)};     // one pool request
  std::chrono::milliseconds reapBound{std::chrono::seconds(60)};           // a stopped node's exit

  // Shuts down and releases the working wallet, then node 0's node client. A fixture whose
  // currency goes before this base calls it in its own destructor.
  void releaseClients();

private:
  std::string nodeDataDirectory(size_t index) const;
  std::vector<std::string> exclusivePeers(size_t index) const;
  std::string nodeProgramPath(size_t index) const;
  void makeDataDirectory(size_t index);
  void writeDaemonConf(size_t index) const;
  // Stops the previous network and records the new one; false for a launch of no nodes.
  bool prepareProgramLaunch(size_t count, Topology newTopology);
  void finishLaunch();
  bool childHasEnded(size_t index) const;
  // Waits for the process (at most reapBound, then kills it); true when it exited with status 0
  // and left no sanitizer report. Its wait status goes to `rawStatus` when given.
  bool reapProcess(size_t index, int pid, int* rawStatus = nullptr);
  [[noreturn]] void abandonRun(const std::vector<int>& failedPids);
  void removeMadeDirectories();

  std::vector<std::string> madeDirectories;  // node data directories this object created
};

}  // namespace Common
}  // namespace Tests
