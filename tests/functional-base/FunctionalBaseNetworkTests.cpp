// The functional base against real node programs on its fixed ports, inside a private network
// and PID namespace (tools/netns-run.sh).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "Logging/ConsoleLogger.h"
#include "chain/Account.h"
#include "chain/Currency.h"
#include "dispatcher/Dispatcher.h"
#include "functional-base/BaseProbe.h"

using namespace FunctionalBaseTests;
using namespace std::chrono_literals;
using Tests::Common::BaseFunctionalTestsConfig;
using Topology = Tests::Common::BaseFunctionalTests::Topology;
namespace fs = std::filesystem;

namespace {

// Gives a check a scratch directory of its own for node data, and a configuration that points at
// the built node program. The logger is declared before the currency because the currency is built
// with it, and members are initialised in order of declaration.
class NetworkRun : public testing::Test {
protected:
  NetworkRun() : currency(Quorvel::CurrencyBuilder(logger).testnet(true).currency()) {
    // An array and not a literal, since mkdtemp writes the chosen name over the X characters. The
    // directory is made in the working directory, then named by its absolute path.
    char pattern[] = "functional-base-XXXXXX";
    scratch = fs::absolute(::mkdtemp(pattern)).string();
    // The configuration takes the directory that holds the program, not the program's own path.
    config.daemonDir = fs::path(QUORVEL_DAEMON_PATH).parent_path().string();
    config.dataDir = scratch;
  }
  ~NetworkRun() override {
    // Runs after the body of the check, so a base local to it is already destroyed and has removed
    // the directories it made.
    if (HasFailure()) {
      std::printf("node data kept in %s\n", scratch.c_str());
    } else {
      fs::remove_all(scratch);
    }
  }

  System::Dispatcher dispatcher;  // outlives every base made in a check
  Logging::ConsoleLogger logger{Logging::ERROR};
  Quorvel::Currency currency;
  BaseFunctionalTestsConfig config;
  std::string scratch;
};

// A launch whose node 0 ends before it answers (a stand-in node program) ends the harness in the
// launch, with status 1 and the node's status named, instead of going on to fail minutes later.
TEST_F(NetworkRun, aLaunchWhoseNodeEndsBeforeItAnswersEndsTheHarnessInTheLaunch) {
  fs::create_directories(scratch + "/node0");
  std::ofstream(scratch + "/node0/exit-status") << 3;
  config.daemons = {FAKE_NODE_PROGRAM_PATH};
  // The statement runs in a child process, so the exit of the harness ends only that child. A
  // launch that returned would give status 7 and fail the check.
  EXPECT_EXIT(
      {
        BaseProbe base(dispatcher, currency, config);
        base.launchTestnet(1, Topology::line);
        std::exit(7);  // the launch must not come back
      },
      testing::ExitedWithCode(1),
      "node 0 \\(pid [0-9]+\\) ended before it answered: it exited with status 3; its files are in "
      ".*Process  \\(pid [0-9]+\\) failed");
}

// The base is held by pointer so that the check can destroy it midway and then look at what is
// left on disk.
TEST_F(NetworkRun, lineOfTwoConnectsMinesReadsThePoolAndTakesANodeBack) {
  auto base = std::make_unique<BaseProbe>(dispatcher, currency, config);
  base->launchTestnet(2, Topology::line);
  ASSERT_EQ(2u, base->nodeDaemons.size());
  ASSERT_EQ(2u, base->daemonPids.size());
  ASSERT_TRUE(base->mainNode) << "no node client for node 0";
  ASSERT_TRUE(base->workingWallet) << "no working wallet";
  // In a line of two, node 0 has one neighbour, so a count of 1 means the network is complete.
  ASSERT_TRUE(base->waitForPeerCount(*base->mainNode, 1));

  Quorvel::AccountBase miner;
  miner.generate();
  Tests::TestNode& node0 = *base->nodeDaemons[0];
  // Later heights are compared with this reading, so the check does not depend on the height a new
  // chain starts from.
  uint64_t before = node0.getLocalHeight();
  ASSERT_TRUE(base->mineBlocks(node0, miner.getAccountKeys().address, 3));
  EXPECT_EQ(before + 3, node0.getLocalHeight());
  // Node 0 has the blocks as soon as mineBlocks returns, but node 1 gets them over the peer
  // connection, so its height is polled.
  ASSERT_TRUE(eventually([&] { return base->nodeDaemons[1]->getLocalHeight() == before + 3; }, 30s))
      << "node 1 did not take node 0's blocks";

  std::vector<std::unique_ptr<Quorvel::ITransactionReader>> pool;
  ASSERT_TRUE(base->waitForPoolSize(0, *base->mainNode, 0, pool));
  EXPECT_TRUE(pool.empty());

  // Stopping one node empties its handle and sets its process id to 0 but keeps the slot, so index
  // 1 can be started again. stopTestnet, further down, empties both lists.
  base->stopNode(1);
  EXPECT_FALSE(base->nodeDaemons[1]);
  EXPECT_EQ(0, base->daemonPids[1]);
  base->startNode(1);
  EXPECT_NE(0, base->daemonPids[1]);
  // startNode returns before the program answers; the height can only be relied on after this
  // wait.
  ASSERT_TRUE(base->waitDaemonReady(1));
  EXPECT_TRUE(eventually([&] { return base->nodeDaemons[1]->getLocalHeight() == before + 3; }, 30s));

  base->stopTestnet();
  EXPECT_TRUE(base->nodeDaemons.empty());
  EXPECT_TRUE(base->daemonPids.empty());
  // Stopping the network leaves the node files in place. They go when the base is destroyed, as
  // the checks after the reset show.
  EXPECT_TRUE(fs::exists(scratch + "/node1/daemon.conf"));
  base.reset();
  EXPECT_FALSE(fs::exists(scratch + "/node0")) << "the base left its node data behind";
  EXPECT_FALSE(fs::exists(scratch + "/node1"));
}

TEST_F(NetworkRun, aRestartedNodeKeepsItsDataDirectoryAndChain) {
  auto base = std::make_unique<BaseProbe>(dispatcher, currency, config);
  base->launchTestnet(1, Topology::line);
  ASSERT_TRUE(base->waitDaemonsReady());
  Quorvel::AccountBase miner;
  miner.generate();
  // Four blocks raise the height above that of a new chain, so a node that came back without its
  // files would report a lower one.
  ASSERT_TRUE(base->mineBlocks(*base->nodeDaemons[0], miner.getAccountKeys().address, 4));
  uint64_t height = base->nodeDaemons[0]->getLocalHeight();

  base->stopNode(0);
  ASSERT_TRUE(fs::exists(scratch + "/node0/daemon.conf"));
  base->startNode(0);
  ASSERT_TRUE(base->waitDaemonReady(0));
  // A single node has nobody to take blocks from: the height can only come from its own files.
  EXPECT_EQ(height, base->nodeDaemons[0]->getLocalHeight());
  // The next templates follow on from the blocks already stamped.
  EXPECT_TRUE(base->mineBlocks(*base->nodeDaemons[0], miner.getAccountKeys().address, 1));
  EXPECT_EQ(height + 1, base->nodeDaemons[0]->getLocalHeight());
}

TEST_F(NetworkRun, nodeZeroMinesUntilTheWorkingWalletSeesItsCoinbase) {
  auto base = std::make_unique<BaseProbe>(dispatcher, currency, config);
  base->launchTestnet(1, Topology::line);
  ASSERT_TRUE(base->workingWallet);
  base->miningPause = std::chrono::milliseconds(500);
  ASSERT_TRUE(base->mineBlock());
  // A lower bound, because the miner may find more than one block before it is stopped.
  EXPECT_GE(base->workingWallet->getTransactionCount(), 1u);
  Quorvel::WalletLegacyTransaction first;
  ASSERT_TRUE(base->workingWallet->getTransaction(0, first));
  EXPECT_TRUE(first.isCoinbase);
}

TEST_F(NetworkRun, inProcessNodesJoinNodeProgramsAndARelaunchStopsThePreviousNetwork) {
  auto base = std::make_unique<BaseProbe>(dispatcher, currency, config);
  base->launchTestnetWithInprocNode(2, Topology::line);
  ASSERT_EQ(2u, base->nodeDaemons.size());
  ASSERT_EQ(2u, base->daemonPids.size());
  EXPECT_NE(0, base->daemonPids[0]);
  // The process list has a slot for the in-process node too, and 0 there means that no child
  // belongs to it.
  EXPECT_EQ(0, base->daemonPids[1]) << "only node 0 is a program";
  ASSERT_TRUE(base->mainNode);
  ASSERT_TRUE(base->waitForPeerCount(*base->mainNode, 1));
  Quorvel::AccountBase miner;
  miner.generate();
  uint64_t before = base->nodeDaemons[0]->getLocalHeight();
  // Mined at the in-process node this time, so the blocks have to cross to the separate program,
  // the opposite way to the line of two programs.
  ASSERT_TRUE(base->mineBlocks(*base->nodeDaemons[1], miner.getAccountKeys().address, 2));
  EXPECT_TRUE(eventually([&] { return base->nodeDaemons[0]->getLocalHeight() == before + 2; }, 30s))
      << "node 0 did not take the in-process node's blocks";

  // The ports are fixed: the new network can only start once the old one is gone.
  base->launchTestnet(1, Topology::line);
  ASSERT_EQ(1u, base->nodeDaemons.size());
  ASSERT_EQ(1u, base->daemonPids.size());
  EXPECT_TRUE(base->waitDaemonReady(0));
  EXPECT_TRUE(base->mainNode);

  base->stopTestnet();
  base->launchInprocTestnet(1, Topology::line);
  ASSERT_EQ(1u, base->nodeDaemons.size());
  // With in-process nodes alone the process list stays empty and holds no zeros, unlike in the
  // mixed network above.
  EXPECT_TRUE(base->daemonPids.empty());
  ASSERT_TRUE(base->mainNode);
  ASSERT_TRUE(base->workingWallet);
  EXPECT_TRUE(base->mineBlocks(*base->nodeDaemons[0], miner.getAccountKeys().address, 1));
}

}  // namespace
