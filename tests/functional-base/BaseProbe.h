#pragma once

#include <chrono>
#include <thread>

#include "functional-harness/BaseFunctionalTests.h"

namespace FunctionalBaseTests {

// The functional base with its members in reach of the checks.
class BaseProbe : public Tests::Common::BaseFunctionalTests {
public:
  using BaseFunctionalTests::BaseFunctionalTests;
  using BaseFunctionalTests::coinbaseWaitBound;
  using BaseFunctionalTests::daemonDirectory;
  using BaseFunctionalTests::daemonPids;
  using BaseFunctionalTests::dataRoot;
  using BaseFunctionalTests::mainNode;
  using BaseFunctionalTests::miningPause;
  using BaseFunctionalTests::nextTimestamp;
  using BaseFunctionalTests::nodeCount;
  using BaseFunctionalTests::nodeDaemons;
  using BaseFunctionalTests::poolAnswerBound;
  using BaseFunctionalTests::poolReadBound;
  using BaseFunctionalTests::reapBound;
  using BaseFunctionalTests::topology;
  using BaseFunctionalTests::workingWallet;

  // A network of `count` empty slots as a launch leaves it before it starts the nodes.
  void prepareSlots(size_t count, Topology shape) {
    topology = shape;
    nodeCount = count;
    nodeDaemons.resize(count);
  }
};

template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

}  // namespace FunctionalBaseTests
