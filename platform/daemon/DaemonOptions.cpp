#include "daemon/DaemonOptions.h"

#include <boost/program_options.hpp>
#include <fstream>
#include <iostream>

#include "p2p-types/IpAddressText.h"

namespace Quorvel {

namespace po = boost::program_options;

namespace {

bool parseAddress(const std::string& text, NetworkAddress& address) {
  uint32_t ip = 0;
  uint32_t port = 0;
  if (!Common::parseIpAddressAndPort(ip, port, text) || port == 0 || port > 65535) {
    return false;
  }
  address = NetworkAddress{ip, port};
  return true;
}

}  // namespace

bool parseDaemonOptions(int argc, const char* const argv[], DaemonOptions& options, std::string& error) {
  po::options_description commandLineOnly("Command line");
  commandLineOnly.add_options()("help", "show the options")("data-dir", po::value<std::string>(),
                                                            "data directory (chain files, config, log)")(
      "config-file", po::value<std::string>(), "configuration file, relative to the data directory")(
      "testnet", po::bool_switch(), "run on the test network");
  po::options_description settings("Settings (command line or configuration file)");
  settings.add_options()("rpc-bind-ip", po::value<std::string>(), "RPC address (default 127.0.0.1)")(
      "rpc-bind-port", po::value<uint16_t>(), "RPC port")("p2p-bind-ip", po::value<std::string>(),
                                                          "peer-to-peer address (default 127.0.0.1)")(
      "p2p-bind-port", po::value<uint16_t>(), "peer-to-peer port")("log-level", po::value<int>(), "0..5")(
      "log-file", po::value<std::string>(), "log file, relative to the data directory")(
      "add-exclusive-node", po::value<std::vector<std::string>>()->composing(),
      "ip:port of a peer to connect to (only these)")("mining-interval-ms", po::value<uint32_t>(),
                                                      "least time between two mined blocks (default 1500)");
  po::options_description all;
  all.add(commandLineOnly).add(settings);

  po::variables_map vm;
  try {
    po::store(po::parse_command_line(argc, argv, all), vm);
    if (vm.count("data-dir") != 0) {
      options.dataDir = vm["data-dir"].as<std::string>();
    }
    if (vm.count("config-file") != 0) {
      options.configFile = vm["config-file"].as<std::string>();
      std::string path = options.configFile;
      if (!path.empty() && path[0] != '/') {
        path = options.dataDir + "/" + path;
      }
      std::ifstream file(path);
      if (!file) {
        error = "cannot read the configuration file " + path;
        return false;
      }
      po::store(po::parse_config_file(file, settings), vm);
    }
    po::notify(vm);
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  options.help = vm.count("help") != 0;
  if (options.help) {
    std::cout << all << std::endl;
  }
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
