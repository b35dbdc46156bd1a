#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "p2p-types/P2pProtocolTypes.h"

namespace Quorvel {

// The node program's settings, from its command line and its configuration file (key=value
// lines with the long option names; the file path is relative to the data directory). The
// command line wins over the file. Options may come in any order.
struct DaemonOptions {
  std::string dataDir = ".";
  std::string configFile;
  bool testnet = false;
  std::string rpcBindIp = "127.0.0.1";
  // Fixed defaults, where clients look for a node (0 would be a random port nobody knows).
  uint16_t rpcBindPort = 18081;
  std::string p2pBindIp = "127.0.0.1";
  uint16_t p2pBindPort = 18080;
  // 0 fatal .. 5 trace (Logging::Level); the console shows up to info.
  int logLevel = 3;
  std::string logFile;
  std::vector<NetworkAddress> exclusiveNodes;
  // Least time between two mined blocks (every id meets a test network's difficulty).
  uint32_t miningIntervalMs = 1500;
  bool help = false;
};

// Fills `options`; false with a message in `error` on unknown options, malformed values or an
// unreadable configuration file. With --help the usage text (every option with its default,
// and the log levels) goes to standard output.
bool parseDaemonOptions(int argc, const char* const argv[], DaemonOptions& options, std::string& error);

// The usage text --help prints.
std::string daemonUsage();

}  // namespace Quorvel
