#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Tests {

enum class NodeKind : int32_t { rpcDaemon = 0, inProcess = 1 };

// How the node network starts one node. A plain copyable record.
struct TestNodeConfiguration {
  NodeKind nodeKind = NodeKind::rpcDaemon;
  bool testnet = true;
  uint16_t p2pBindPort = 0;
  uint16_t rpcBindPort = 0;
  std::string dataDirectory;
  std::string blockchainDirectory;  // seed block files; empty: start from an empty chain
  std::string logFile;
  std::string executablePath;
  bool removeDataOnShutdown = true;
  std::vector<std::string> exclusivePeers;  // "127.0.0.1:<port>"
};

}  // namespace Tests
