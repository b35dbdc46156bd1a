// Runner of the network runs (wallet transfers, block propagation, network shutdown). They start
// node programs on fixed ports, so the program refuses to run anywhere but inside the namespace
// that tools/netns-run.sh makes.
//
//   IntegrationTests [googletest flags] [--run-folder=DIR]
//
// The checks work in the current folder (node data in ./scratch, and ./testnet_300 plus the node
// program link ./Vokrad that the build puts in each run folder); --run-folder changes to DIR first.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "IntegrationTests/RunConfig.h"
#include "netns-runner/NetnsGuard.h"

Tests::Common::BaseFunctionalTestsConfig baseCfg;

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const std::string runFolderFlag = "--run-folder=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], runFolderFlag.c_str(), runFolderFlag.size()) == 0) {
      std::error_code ec;
      std::filesystem::current_path(argv[i] + runFolderFlag.size(), ec);
      if (ec) {
        std::fprintf(stderr, "IntegrationTests: cannot work in %s: %s\n", argv[i] + runFolderFlag.size(),
                     ec.message().c_str());
        return 2;
      }
    } else {
      std::fprintf(stderr, "IntegrationTests: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (GTEST_FLAG_GET(list_tests)) {
    return RUN_ALL_TESTS();
  }
  const std::string problem = Tests::netnsIsolationProblem();
  if (!problem.empty()) {
    std::fprintf(stderr, "IntegrationTests: %s\n", problem.c_str());
    return 2;
  }

  baseCfg.daemonDir = QUORVEL_DAEMON_DIR;
  baseCfg.dataDir = "scratch";
  // Made afresh: a run that was killed leaves its node data behind, and a node must not start
  // on an earlier run's chain.
  std::error_code ec;
  std::filesystem::remove_all(baseCfg.dataDir, ec);
  if (!ec) {
    std::filesystem::create_directories(baseCfg.dataDir, ec);
  }
  if (ec) {
    std::fprintf(stderr, "IntegrationTests: cannot make the node data folder %s: %s\n",
                 baseCfg.dataDir.c_str(), ec.message().c_str());
    return 2;
  }
  return RUN_ALL_TESTS();
}
