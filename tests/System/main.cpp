// Runner of the cooperative I/O checks. They use fixed ports, 10.255.255.1 (which must never
// answer) and name look-ups, so the program refuses to run anywhere but inside the namespace that
// tools/netns-run.sh makes: there nothing can leave the machine.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "netns-runner/NetnsGuard.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing the checks touches no network.
  if (!GTEST_FLAG_GET(list_tests)) {
    const std::string problem = Tests::netnsIsolationProblem();
    if (!problem.empty()) {
      std::fprintf(stderr, "SystemTests: %s\n", problem.c_str());
      return 2;
    }
  }
  return RUN_ALL_TESTS();
}
