/*
 * Turns the command line and an optional configuration file into a DaemonOptions, and builds the
 * help text from the same option tables, so whatever the parser accepts also appears in the help.
 * Two groups are kept apart: options valid on the command line only, and settings that either
 * source may give. The command line is stored first because it can name the data directory and the
 * file, and the file then fills in what is still unset. Values are copied into the result only
 * after both sources have parsed.
 */
#include "daemon/DaemonOptions.h"

#include <boost/program_options.hpp>
#include <fstream>
#include <iostream>
#include <sstream>

#include "chain/QuorvelConfig.h"
#include "p2p-types/IpAddressText.h"

namespace Quorvel {

namespace po = boost::program_options;

namespace {

bool parseAddress(const std::string& text, NetworkAddress& address) {
  uint32_t ip = 0;
  uint32_t port = 0;
  // The port is parsed into 32 bits, so the range is checked before the address is accepted: 0 and
  // 65536 are both refused. On failure the output address is left untouched.
  if (!Common::parseIpAddressAndPort(ip, port, text) || port == 0 || port > 65535) {
    return false;
  }
  address = NetworkAddress{ip, port};
  return true;
}

}  // namespace

namespace {

void describeOptions(po::options_description& commandLineOnly, po::options_description& settings) {
  // Default values in the descriptions come from a fresh DaemonOptions, so changing one in the
  // struct changes the help too. They are text only: the library is given no default for them, and
  // an absent option stays absent from the parsed map.
  const DaemonOptions defaults;
  commandLineOnly.add_options()("help", "show the options and their defaults, and the log levels")(
      "data-dir", po::value<std::string>(),
      ("data directory: chain files, configuration, log, lock (default " + defaults.dataDir + ")").c_str())(
      "config-file", po::value<std::string>(),
      "key=value configuration file, relative to the data directory (default: none)")(
      "testnet", po::bool_switch(), "run on the test network (default: off)");
  settings.add_options()("rpc-bind-ip", po::value<std::string>(),
                         ("RPC address (default " + defaults.rpcBindIp + ")").c_str())(
      "rpc-bind-port", po::value<uint16_t>(), ("RPC port (default " + std::to_string(defaults.rpcBindPort) + ")").c_str())(
      "p2p-bind-ip", po::value<std::string>(), ("peer-to-peer address (default " + defaults.p2pBindIp + ")").c_str())(
      "p2p-bind-port", po::value<uint16_t>(),
      ("peer-to-peer port (default " + std::to_string(defaults.p2pBindPort) + ")").c_str())(
      "log-level", po::value<int>(),
      ("log level of the log file, 0..5 (default " + std::to_string(defaults.logLevel) + ")").c_str())(
      "log-file", po::value<std::string>(), "log file, relative to the data directory (default: none)")(
      "add-exclusive-node", po::value<std::vector<std::string>>()->composing(),
      "ip:port of a peer to connect to, repeatable; only these are used (default: none)")(
      "mining-interval-ms", po::value<uint32_t>(),
      ("least time between two mined blocks, in ms (default " + std::to_string(defaults.miningIntervalMs) + ")")
          .c_str());
}

const char LOG_LEVELS[] =
    "Log levels: 0 fatal, 1 error, 2 warning, 3 info (progress, start and stop), 4 debugging, 5 trace.\n"
    "The log file gets every line up to the log level; standard output up to info.\n";

}  // namespace

std::string daemonUsage() {
  // Wide enough that no default is wrapped away from its option.
  const unsigned width = 110;
  // Half of the 110 columns, 55, is the least width kept for descriptions. Each group is printed
  // with its own width, so both need these arguments.
  po::options_description commandLineOnly("Command line", width, width / 2);
  po::options_description settings("Settings (command line or configuration file)", width, width / 2);
  describeOptions(commandLineOnly, settings);
  po::options_description all(width, width / 2);
  all.add(commandLineOnly).add(settings);
  std::ostringstream text;
  text << "Usage: " << QUORVEL_NAME << "d [options]\n" << all << "\n" << LOG_LEVELS;
  return text.str();
}

// Options that are not given keep the value the caller passed in. After a false return some fields
// may already be overwritten.
bool parseDaemonOptions(int argc, const char* const argv[], DaemonOptions& options, std::string& error) {
  po::options_description commandLineOnly("Command line");
  po::options_description settings("Settings (command line or configuration file)");
  describeOptions(commandLineOnly, settings);
  po::options_description all;
  all.add(commandLineOnly).add(settings);

  po::variables_map vm;
  try {
    // For an ordinary option the first stored value stays, which is what lets the command line win
    // over the file stored later.
    po::store(po::parse_command_line(argc, argv, all), vm);
    if (vm.count("data-dir") != 0) {
      options.dataDir = vm["data-dir"].as<std::string>();
    }
    if (vm.count("config-file") != 0) {
      options.configFile = vm["config-file"].as<std::string>();
      std::string path = options.configFile;
      // With data directory "/srv/node", "node.conf" becomes "/srv/node/node.conf", while a path
      // starting with a slash is used as it is.
      if (!path.empty() && path[0] != '/') {
        path = options.dataDir + "/" + path;
      }
      std::ifstream file(path);
      if (!file) {
        error = "cannot read the configuration file " + path;
        return false;
      }
      // Only the settings group is passed, so a file containing testnet or data-dir is rejected as
      // having an unknown option.
      po::store(po::parse_config_file(file, settings), vm);
    }
    po::notify(vm);
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  options.help = vm.count("help") != 0;
  if (options.help) {
    std::cout << daemonUsage() << std::flush;
  }
  // No count check is needed here, since a bool switch is always present and holds false by
  // default.
  options.testnet = vm["testnet"].as<bool>();
  if (vm.count("rpc-bind-ip") != 0) {
    options.rpcBindIp = vm["rpc-bind-ip"].as<std::string>();
  }
  if (vm.count("rpc-bind-port") != 0) {
    options.rpcBindPort = vm["rpc-bind-port"].as<uint16_t>();
  }
  if (vm.count("p2p-bind-ip") != 0) {
    options.p2pBindIp = vm["p2p-bind-ip"].as<std::string>();
  }
  if (vm.count("p2p-bind-port") != 0) {
    options.p2pBindPort = vm["p2p-bind-port"].as<uint16_t>();
  }
  if (vm.count("log-level") != 0) {
    options.logLevel = vm["log-level"].as<int>();
    if (options.logLevel < 0 || options.logLevel > 5) {
      error = "log-level must be 0..5";
      return false;
    }
  }
  if (vm.count("mining-interval-ms") != 0) {
    options.miningIntervalMs = vm["mining-interval-ms"].as<uint32_t>();
  }
  if (vm.count("log-file") != 0) {
    options.logFile = vm["log-file"].as<std::string>();
  }
  // This option is composing, so entries from the file are added after those from the command line
  // instead of being dropped.
  if (vm.count("add-exclusive-node") != 0) {
    for (const auto& text : vm["add-exclusive-node"].as<std::vector<std::string>>()) {
      NetworkAddress address;
      if (!parseAddress(text, address)) {
        error = "add-exclusive-node: not an ip:port: " + text;
        return false;
      }
      options.exclusiveNodes.push_back(address);
    }
  }
  return true;
}

}  // namespace Quorvel
