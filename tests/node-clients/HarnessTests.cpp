// The harness's pieces that need no node: topologies, the node program's configuration and
// command line, the data-directory removal guard and child processes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "Logging/ConsoleLogger.h"
#include "chain/Currency.h"
#include "dispatcher/Dispatcher.h"
#include "functional-harness/Process.h"
#include "functional-harness/RPCTestNode.h"
#include "functional-harness/TestNetwork.h"
#include "functional-harness/TestNetworkBuilder.h"

using namespace Tests;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> peers(std::initializer_list<int> ports) {
  std::vector<std::string> out;
  for (int port : ports) {
    out.push_back("127.0.0.1:" + std::to_string(port));
  }
  return out;
}

TEST(TestNetworkBuilder, topologiesGiveEachNodeItsExclusivePeers) {
  struct Case {
    Topology topology;
    size_t count;
    std::vector<std::vector<std::string>> expected;
  };
  const Case cases[] = {
      {Topology::ring, 3, {peers({7001}), peers({7002}), peers({7000})}},
      {Topology::ring, 1, {peers({7000})}},
      {Topology::line, 3, {peers({}), peers({7000}), peers({7001})}},
      {Topology::star, 3, {peers({7001, 7002}), peers({}), peers({})}},
      {Topology::star, 1, {peers({})}},
      {static_cast<Topology>(7), 2, {peers({}), peers({})}},
  };
  for (const auto& c : cases) {
    auto configs = TestNetworkBuilder(c.count, c.topology, 8000, 7000).build();
    ASSERT_EQ(c.count, configs.size());
    for (size_t i = 0; i < c.count; ++i) {
      EXPECT_EQ(c.expected[i], configs[i].exclusivePeers)
          << "topology " << static_cast<int>(c.topology) << " node " << i;
    }
  }
  EXPECT_TRUE(TestNetworkBuilder(0, Topology::line, 1, 1).build().empty());
  EXPECT_TRUE(TestNetworkBuilder(0, Topology::ring, 1, 1).build().empty());
}

// A node of a ring of 0 nodes has no next node: refused with a clear error (no division by zero).
TEST(TestNetworkBuilder, aNodeOfARingOfNoNodesIsRefused) {
  TestNetworkBuilder builder(0, Topology::ring, 9200, 9000);
  try {
    builder.buildNodeConfiguration(0);
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ("TestNetworkBuilder: node 0 of a ring of 0 nodes has no next node", e.what());
  }
  EXPECT_EQ(peers({9000}),
            TestNetworkBuilder(1, Topology::ring, 9200, 9000).buildNodeConfiguration(0).exclusivePeers);
}

TEST(TestNetworkBuilder, recordsCarryPortsDirectoriesAndNames) {
  auto configs = TestNetworkBuilder(4, Topology::line, 9200, 9000).setBlockchain("testnet_300").build();
  const TestNodeConfiguration& node3 = configs[3];
  EXPECT_EQ("./node3", node3.dataDirectory);
  EXPECT_EQ("test_Vokrad3.log", node3.logFile);
  EXPECT_EQ("Vokrad", node3.executablePath);
  EXPECT_EQ(9203, node3.rpcBindPort);
  EXPECT_EQ(9003, node3.p2pBindPort);
  EXPECT_EQ("testnet_300", node3.blockchainDirectory);
  EXPECT_TRUE(node3.testnet);
  EXPECT_TRUE(node3.removeDataOnShutdown);
  EXPECT_EQ(NodeKind::rpcDaemon, node3.nodeKind);

  auto bare = TestNetworkBuilder(2, Topology::ring, 1, 2).setDataDirectory("").setTestnet(false).build();
  EXPECT_TRUE(bare[1].dataDirectory.empty());
  EXPECT_FALSE(bare[1].testnet);
  // Ports wrap at 16 bits.
  EXPECT_EQ(0, TestNetworkBuilder(2, Topology::line, 65535, 65535).build()[1].rpcBindPort);
}

TEST(TestNetworkBuilder, daemonConfAndCommandLine) {
  auto configs = TestNetworkBuilder(2, Topology::line, 9200, 9000).setDataDirectory("/run").build();
  EXPECT_EQ("rpc-bind-port=9200\np2p-bind-port=9000\nlog-level=4\nlog-file=test_Vokrad0.log\n",
            daemonConfText(configs[0]));
  EXPECT_EQ(
      "rpc-bind-port=9201\np2p-bind-port=9001\nlog-level=4\nlog-file=test_Vokrad1.log\n"
      "add-exclusive-node=127.0.0.1:9000\n",
      daemonConfText(configs[1]));
  EXPECT_EQ((std::vector<std::string>{"--data-dir=/run/node1", "--config-file=daemon.conf", "--testnet"}),
            daemonArguments(configs[1]));
  configs[1].testnet = false;
  EXPECT_EQ((std::vector<std::string>{"--data-dir=/run/node1", "--config-file=daemon.conf"}),
            daemonArguments(configs[1]));
}

class TestNetworkFiles : public testing::Test {
protected:
  TestNetworkFiles()
      : logger(Logging::ERROR), currency(Quorvel::CurrencyBuilder(logger).testnet(true).currency()) {
    char pattern[] = "/tmp/quorvel-harness-XXXXXX";
    root = ::mkdtemp(pattern);
    fs::create_directories(root + "/run/node0/sub");
    std::ofstream(root + "/run/node0/sub/file") << "x";
    fs::create_directories(root + "/outside");
    fs::create_symlink(root + "/outside", root + "/run/escape");
  }
  ~TestNetworkFiles() override { fs::remove_all(root); }

  std::string root;
  Logging::ConsoleLogger logger;
  Quorvel::Currency currency;
  System::Dispatcher dispatcher;
};

TEST_F(TestNetworkFiles, removalRefusesAnythingButATreeInsideTheRunFolder) {
  TestNetwork network(dispatcher, currency);
  network.setRunFolder(root + "/run");
  const std::string refused[] = {"",
                                 "/",
                                 ".",
                                 root + "/run",
                                 root + "/run/",
                                 root + "/outside",
                                 root + "/run/../outside",
                                 root + "/run/escape",
                                 "/tmp"};
  for (const auto& path : refused) {
    EXPECT_THROW(network.removeDataDirectory(path), std::runtime_error) << "\"" << path << "\"";
  }
  EXPECT_TRUE(fs::exists(root + "/outside"));
  EXPECT_TRUE(fs::exists(root + "/run/node0/sub/file"));

  network.removeDataDirectory(root + "/run/node0");
  EXPECT_FALSE(fs::exists(root + "/run/node0"));
}

TEST_F(TestNetworkFiles, addNodeRefusesAMissingProgramAfterPreparingTheDirectoryAndSeeds) {
  fs::create_directories(root + "/seed");
  std::ofstream(root + "/seed/testnet_blockindexes.dat") << "i";
  std::ofstream(root + "/seed/testnet_blocks.dat") << "b";
  TestNetwork network(dispatcher, currency);
  network.setRunFolder(root + "/run");
  TestNodeConfiguration cfg;
  cfg.dataDirectory = root + "/run/node0";
  cfg.blockchainDirectory = root + "/seed";
  cfg.executablePath = root + "/no-such-program";
  try {
    network.addNode(cfg);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("daemon binary wasn't found", e.what());
  }
  // The leftover went, the required seeds came, the optional ones were skipped.
  EXPECT_FALSE(fs::exists(root + "/run/node0/sub"));
  EXPECT_TRUE(fs::exists(root + "/run/node0/testnet_blocks.dat"));
  EXPECT_TRUE(fs::exists(root + "/run/node0/testnet_blockindexes.dat"));
  EXPECT_FALSE(fs::exists(root + "/run/node0/daemon.conf"));
  EXPECT_THROW(network.getNode(0), std::runtime_error);

  // A required seed file missing: nothing is started.
  fs::remove(root + "/seed/testnet_blocks.dat");
  EXPECT_THROW(network.addNode(cfg), fs::filesystem_error);
  EXPECT_EQ(0u, network.nodeCount());
  network.waitNodesReady();
}

TEST(RPCTestNode, aNodeThatNeverAnswersFailsWithinTheExchangeBound) {
  // A loopback listener that never accepts: the connect completes from the backlog, the
  // request is sent, and no answer ever comes.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  ASSERT_EQ(0, ::listen(listener, 8));
  socklen_t length = sizeof(address);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

  System::Dispatcher dispatcher;
  RPCTestNode node(ntohs(address.sin_port), dispatcher);
  node.setExchangeBound(std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0u, node.getLocalHeight());
  testing::internal::CaptureStdout();
  EXPECT_FALSE(node.stopMining());
  EXPECT_EQ("stopMining() RPC call fail: RPC call timed out", testing::internal::GetCapturedStdout());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ::close(listener);
}

TEST(Process, reportsExitStatusSignalsAndBoundedWaits) {
  Process ok;
  // Standard input is /dev/null, not whatever the harness had.
  ok.startChild("/bin/sh", {"-c", "[ \"$(readlink /proc/self/fd/0)\" = /dev/null ]"});
  EXPECT_EQ(0, ok.wait());
  EXPECT_EQ(-1, ok.wait());

  // A child that closes its output and still writes ends normally; the harness goes on.
  Process closing;
  closing.startChild("/bin/sh", {"-c", "exec >&- 2>&-; echo lost; echo lost >&2; exit 3"});
  EXPECT_EQ(3, closing.wait());

  Process sleeper;
  sleeper.startChild("/bin/sleep", {"30"});
  int status = 0;
  EXPECT_FALSE(sleeper.waitFor(std::chrono::milliseconds(100), status));
  EXPECT_TRUE(sleeper.running());
  sleeper.kill(SIGKILL);
  EXPECT_TRUE(sleeper.waitFor(std::chrono::seconds(10), status));
  EXPECT_EQ(128 + SIGKILL, status);

  Process missing;
  EXPECT_THROW(missing.startChild("/no/such/program", {}), std::runtime_error);
}

}  // namespace
