#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "functional-harness/TestNodeConfiguration.h"

namespace Tests {

enum class Topology : int32_t { ring = 0, line = 1, star = 2 };

// The node program's file name: the currency's name followed by "d".
extern const std::string daemonExec;

// Turns a node count, a topology and two base ports into one configuration per node: node i
// gets the base ports plus i, "<base data directory>/node<i>", "test_<program><i>.log" and
// the exclusive peers its topology gives it.
class TestNetworkBuilder {
public:
  TestNetworkBuilder(size_t nodeCount, Topology topology, uint16_t rpcBasePort, uint16_t p2pBasePort);

  TestNetworkBuilder& setDataDirectory(const std::string& dataDir);
  TestNetworkBuilder& setBlockchain(const std::string& blockchainDir);
  TestNetworkBuilder& setTestnet(bool isTestnet);

  std::vector<TestNodeConfiguration> build();
  // Throws std::invalid_argument for a ring of 0 nodes, where no node follows.
  TestNodeConfiguration buildNodeConfiguration(size_t index);

private:
  uint16_t rpcBasePort;
  uint16_t p2pBasePort;
  Topology topology;
  size_t nodeCount;
  std::string baseDataDirectory = ".";
  std::string seedBlockchain;
  bool testnet = true;
};

// The lines of "daemon.conf" for a configuration, each ended by a newline.
std::string daemonConfText(const TestNodeConfiguration& config);
// The node program's arguments after its name.
std::vector<std::string> daemonArguments(const TestNodeConfiguration& config);

}  // namespace Tests
