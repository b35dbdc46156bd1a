// The multi-version run program: a testnet currency, a dispatcher and a configuration that
// lists the node program once per node, handed to testMultiVersion. The node programs listen
// on fixed ports (9200 + i, 9000 + i): run it inside a private network namespace
// (tools/netns-run.sh).
//
//   multi-version-run [--nodes N]     N node programs (default 3); 0 gives an empty list
//
// Node data goes to a fresh folder under the working directory, removed at the end.
// Exit status 0 when the run went through, 1 when it failed, 2 for a bad command line.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "Logging/ConsoleLogger.h"
#include "chain/Currency.h"
#include "dispatcher/Dispatcher.h"
#include "network-programs/MultiVersionTest.h"

#ifndef QUORVEL_DAEMON_PATH
#error "QUORVEL_DAEMON_PATH must name the node program"
#endif

namespace fs = std::filesystem;

int main(int argc, char* argv[]) {
  size_t nodes = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--nodes") == 0 && i + 1 < argc) {
      try {
        nodes = std::stoul(argv[++i]);
      } catch (const std::exception&) {
        std::cerr << "--nodes needs a number" << std::endl;
        return 2;
      }
    } else {
      std::cerr << "usage: " << argv[0] << " [--nodes N]" << std::endl;
      return 2;
    }
  }

  const fs::path program = QUORVEL_DAEMON_PATH;
  Tests::Common::BaseFunctionalTestsConfig config;
  config.daemonDir = program.parent_path().string();
  config.daemons.assign(nodes, program.string());
  // A made-up name, not the process id: runs in PID namespaces of their own share the working
  // directory and may well have the same process id.
  std::string folder = (fs::current_path() / "multi-version-run.XXXXXX").string();
  if (::mkdtemp(&folder[0]) == nullptr) {
    std::cerr << "cannot make a data folder in " << fs::current_path() << ": " << std::strerror(errno)
              << std::endl;
    return 1;
  }
  const fs::path dataDir = folder;
  config.dataDir = dataDir.string();

  int status = 0;
  try {
    Logging::ConsoleLogger currencyLog(Logging::WARNING);
    Quorvel::Currency currency = Quorvel::CurrencyBuilder(currencyLog).testnet(true).currency();
    System::Dispatcher dispatcher;
    testMultiVersion(currency, dispatcher, config);
    std::cout << "multi-version run passed" << std::endl;
  } catch (const std::exception& e) {
    std::cout << "multi-version run failed: " << e.what() << std::endl;
    status = 1;
  }
  std::error_code ignored;
  fs::remove_all(dataDir, ignored);
  return status;
}
