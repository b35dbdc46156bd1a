/*
 * Works out the settings of each node in a test network and turns them into what a node program is
 * started with. build() goes through the indexes, and buildNodeConfiguration() numbers folders,
 * log files and ports from the shared base values and picks peers by topology, so the setters must
 * be called before build(). daemonConfText() and daemonArguments() express one configuration as a
 * config file and a command line.
 */
#include "functional-harness/TestNetworkBuilder.h"

#include <stdexcept>

#include "chain/QuorvelConfig.h"

namespace Tests {

// No folder is added here, and posix_spawn does not search PATH, so a plain name is looked up in
// the current directory.
const std::string daemonExec = std::string(Quorvel::QUORVEL_NAME) + "d";

namespace {

std::string peer(uint32_t port) {
  // Wraps as the bind ports do: with a base of 65535, node 2 gets 65537 - 65536 = 1 in both
  // places.
  return "127.0.0.1:" + std::to_string(static_cast<uint16_t>(port));
}

}  // namespace

TestNetworkBuilder::TestNetworkBuilder(size_t nodeCount, Topology topology, uint16_t rpcBasePort,
                                       uint16_t p2pBasePort)
    : rpcBasePort(rpcBasePort), p2pBasePort(p2pBasePort), topology(topology), nodeCount(nodeCount) {}

TestNetworkBuilder& TestNetworkBuilder::setDataDirectory(const std::string& dataDir) {
  baseDataDirectory = dataDir;
  return *this;
}

TestNetworkBuilder& TestNetworkBuilder::setBlockchain(const std::string& blockchainDir) {
  seedBlockchain = blockchainDir;
  return *this;
}

TestNetworkBuilder& TestNetworkBuilder::setTestnet(bool isTestnet) {
  testnet = isTestnet;
  return *this;
}

std::vector<TestNodeConfiguration> TestNetworkBuilder::build() {
  std::vector<TestNodeConfiguration> configurations;
  for (size_t i = 0; i < nodeCount; ++i) {
    configurations.push_back(buildNodeConfiguration(i));
  }
  return configurations;
}

TestNodeConfiguration TestNetworkBuilder::buildNodeConfiguration(size_t index) {
  TestNodeConfiguration cfg;
  if (!baseDataDirectory.empty()) {
    cfg.dataDirectory = baseDataDirectory + "/node" + std::to_string(index);
  }
  if (!seedBlockchain.empty()) {
    cfg.blockchainDirectory = seedBlockchain;
  }
  cfg.executablePath = daemonExec;
  cfg.testnet = testnet;
  cfg.logFile = "test_" + daemonExec + std::to_string(index) + ".log";
  cfg.rpcBindPort = static_cast<uint16_t>(rpcBasePort + index);
  cfg.p2pBindPort = static_cast<uint16_t>(p2pBasePort + index);

  switch (topology) {
    case Topology::ring:
      if (nodeCount == 0) {
        // No node follows in a ring without nodes (and the modulo below would divide by zero).
        throw std::invalid_argument("TestNetworkBuilder: node " + std::to_string(index) +
                                    " of a ring of 0 nodes has no next node");
      }
      // The last node closes the ring: with 3 nodes, index 2 gives (2 + 1) % 3 = 0, the first
      // node's port.
      cfg.exclusivePeers.push_back(peer(p2pBasePort + (index + 1) % nodeCount));
      break;
    case Topology::line:
      // A node names the one before it, so node 0 has none to add.
      if (index > 0) {
        cfg.exclusivePeers.push_back(peer(cfg.p2pBindPort - 1u));
      }
      break;
    case Topology::star:
      // Only node 0 lists peers: with 4 nodes it names 1, 2 and 3, and nothing is added for the
      // others.
      if (index == 0) {
        for (size_t j = 1; j < nodeCount; ++j) {
          cfg.exclusivePeers.push_back(peer(p2pBasePort + j));
        }
      }
      break;
  }
  return cfg;
}

std::string daemonConfText(const TestNodeConfiguration& config) {
  std::string text = "rpc-bind-port=" + std::to_string(config.rpcBindPort) + "\n" +
                     "p2p-bind-port=" + std::to_string(config.p2pBindPort) + "\n" + "log-level=4\n" +
                     "log-file=" + config.logFile + "\n";
  // The option is repeated, one line for each peer, and is left out for a node without peers.
  for (const auto& p : config.exclusivePeers) {
    text += "add-exclusive-node=" + p + "\n";
  }
  return text;
}

std::vector<std::string> daemonArguments(const TestNodeConfiguration& config) {
  std::vector<std::string> args{"--data-dir=" + config.dataDirectory, "--config-file=daemon.conf"};
  if (config.testnet) {
    args.push_back("--testnet");
  }
  return args;
}

}  // namespace Tests
