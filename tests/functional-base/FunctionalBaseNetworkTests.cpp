// The functional base against real node programs on its fixed ports, inside a private network
// and PID namespace (tools/netns-run.sh).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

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

class NetworkRun : public testing::Test {
protected:
  NetworkRun() : currency(Quorvel::CurrencyBuilder(logger).testnet(true).currency()) {
    char pattern[] = "functional-base-XXXXXX";
    scratch = fs::absolute(::mkdtemp(pattern)).string();
    config.daemonDir = fs::path(QUORVEL_DAEMON_PATH).parent_path().string();
    config.dataDir = scratch;
  }
  ~NetworkRun() override {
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

TEST_F(NetworkRun, lineOfTwoConnectsMinesReadsThePoolAndTakesANodeBack) {
  auto base = std::make_unique<BaseProbe>(dispatcher, currency, config);
  base->launchTestnet(2, Topology::line);
  ASSERT_EQ(2u, base->nodeDaemons.size());
  ASSERT_EQ(2u, base->daemonPids.size());
  ASSERT_TRUE(base->mainNode) << "no node client for node 0";
  ASSERT_TRUE(base->workingWallet) << "no working wallet";
  ASSERT_TRUE(base->waitForPeerCount(*base->mainNode, 1));

  Quorvel::AccountBase miner;
  miner.generate();
  Tests::TestNode& node0 = *base->nodeDaemons[0];
  uint64_t before = node0.getLocalHeight();
  ASSERT_TRUE(base->mineBlocks(node0, miner.getAccountKeys().address, 3));
  EXPECT_EQ(before + 3, node0.getLocalHeight());
  ASSERT_TRUE(eventually([&] { return base->nodeDaemons[1]->getLocalHeight() == before + 3; }, 30s))
      << "node 1 did not take node 0's blocks";

  std::vector<std::unique_ptr<Quorvel::ITransactionReader>> pool;
  ASSERT_TRUE(base->waitForPoolSize(0, *base->mainNode, 0, pool));
  EXPECT_TRUE(pool.empty());

  base->stopNode(1);
  EXPECT_FALSE(base->nodeDaemons[1]);
  EXPECT_EQ(0, base->daemonPids[1]);
  base->startNode(1);
  EXPECT_NE(0, base->daemonPids[1]);
  ASSERT_TRUE(base->waitDaemonReady(1));
  EXPECT_TRUE(eventually([&] { return base->nodeDaemons[1]->getLocalHeight() == before + 3; }, 30s));

  base->stopTestnet();
  EXPECT_TRUE(base->nodeDaemons.empty());
  EXPECT_TRUE(base->daemonPids.empty());
  EXPECT_TRUE(fs::exists(scratch + "/node1/daemon.conf"));
  base.reset();
  EXPECT_FALSE(fs::exists(scratch + "/node0")) << "the base left its node data behind";
  EXPECT_FALSE(fs::exists(scratch + "/node1"));
}

}  // namespace
