// The run program of the pool synchronization runs and the node RPC proxy pool run. It owns
// the process-wide dispatcher and run configuration that their fixtures read: node programs
// from the build's own node program folder, node data in a scratch folder made afresh in the
// working directory, removed at the end.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "dispatcher/Dispatcher.h"
#include "functional-harness/BaseFunctionalTests.h"

System::Dispatcher globalSystem;
Tests::Common::BaseFunctionalTestsConfig config;

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  config.daemonDir = QUORVEL_DAEMON_DIR;
  if (testing::GTEST_FLAG(list_tests)) {
    return RUN_ALL_TESTS();
  }

  // Unique per process: CTest runs the checks side by side in one working directory.
  char scratch[] = "transfers-runs.XXXXXX";
  if (mkdtemp(scratch) == nullptr) {
    std::perror("cannot make the node data folder");
    return 1;
  }
  const std::filesystem::path dataDir = std::filesystem::absolute(scratch);
  config.dataDir = dataDir.string();

  const int result = RUN_ALL_TESTS();
  // The functional base has removed each node's folder already; this takes the folder itself.
  std::error_code ignored;
  std::filesystem::remove_all(dataDir, ignored);
  return result;
}
