// Nodes syncing through a slow link: a relay on loopback passes bytes at a set rate each way, and
// the namespace's socket buffers are those of a real slow link (a few hundred KiB), so a sender
// cannot hide a long answer in the kernel. Runs inside the private network namespace of
// tools/netns-run.sh, whose socket buffer settings are its own.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

#include "core/CoreTestChain.h"
#include "netns-runner/NetnsGuard.h"
#include "p2p-node/ChainNode.h"
#include "p2p-node/SlowRelay.h"

#ifndef QUORVEL_TIME_FACTOR
#define QUORVEL_TIME_FACTOR 1  // sanitizer builds define a larger one
#endif

using namespace Quorvel;
using TestSupport::ChainNode;
using TestSupport::SlowRelay;

namespace {

class SlowLinkTest : public testing::Test {
protected:
  SlowLinkTest() : currency(CurrencyBuilder(logger).currency()), chain(currency) {}

  // The first block and `count` of `blockBytes` each after it; `chainBytes`, those blocks' bytes.
  std::vector<Block> largeBlocks(size_t count, size_t blockBytes, size_t& chainBytes) {
    std::vector<Block> blocks{chain.first()};
    chainBytes = 0;
    for (size_t i = 0; i < count; ++i) {
      blocks.push_back(chain.next(blocks.back(), {}, 1, 0, blockBytes));
      chainBytes += getObjectBinarySize(blocks.back());
    }
    return blocks;
  }

  CoreTests::NullLogger logger;
  Currency currency;
  CoreTests::TestChain chain;
};

// An empty node syncs a chain of 18 KB blocks from its peer through a 24 KiB/s link, the slowest
// the node supports: every answer leaves within a timed-sync interval, so neither side drops the
// other, and no block is sent twice over.
TEST_F(SlowLinkTest, anEmptyNodeSyncsAChainOfLargeBlocksThroughTheSlowestLink) {
  const size_t blockBytes = 18000;
  const size_t count = 50;
  size_t chainBytes = 0;
  const std::vector<Block> blocks = largeBlocks(count, blockBytes, chainBytes);
  NodeServer::Limits limits;  // the node's own time-outs
  ChainNode source(currency, blocks, {}, {}, 0, limits);
  const size_t rate = 24 * 1024;
  SlowRelay link(source.port, rate);
  ChainNode fresh(currency, {blocks.front()}, {link.port}, {}, 0, limits);
  // The chain's bytes at the link's rate, half as much again, and a little for the handshake and
  // the nodes' own work (more in a sanitizer build).
  const int seconds = static_cast<int>(chainBytes * 3 / 2 / rate) + 15 * QUORVEL_TIME_FACTOR;
  const bool synced = ChainNode::waitFor([&] { return fresh.tail() == get_block_hash(blocks.back()); }, seconds);
  EXPECT_TRUE(synced) << "at height " << fresh.core.get_current_blockchain_height() << " of " << blocks.size()
                      << " after " << seconds << " s; " << link.relayed << " bytes relayed for a chain of "
                      << chainBytes;
  EXPECT_LT(link.relayed.load(), chainBytes * 3 / 2) << "blocks were sent again";
}

// Waits until `done`, as long as `height` keeps growing: false once it stood still for `still`.
template <typename Done, typename Height>
bool waitWhileGrowing(Done done, Height height, std::chrono::seconds still) {
  uint64_t last = height();
  auto lastGrowth = std::chrono::steady_clock::now();
  while (!done()) {
    if (std::chrono::steady_clock::now() - lastGrowth > still) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const uint64_t now = height();
    if (now != last) {
      last = now;
      lastGrowth = std::chrono::steady_clock::now();
    }
  }
  return true;
}

// An empty node syncs a chain of 24 KB blocks (about 96 KiB to an answer) through a link with a
// long round trip (150 ms each way): it keeps several requests on their way rather than one per
// round trip, each answer still small, and no block comes twice.
TEST_F(SlowLinkTest, anEmptyNodeKeepsSeveralRequestsOnTheirWayThroughALongRoundTrip) {
  const size_t blockBytes = 24000;
  const size_t count = 120;
  size_t chainBytes = 0;
  const std::vector<Block> blocks = largeBlocks(count, blockBytes, chainBytes);
  NodeServer::Limits limits;  // the node's own time-outs
  ChainNode source(currency, blocks, {}, {}, 0, limits);
  SlowRelay link(source.port, 0, std::chrono::milliseconds(150), NOTIFY_REQUEST_GET_OBJECTS_ID,
                 NOTIFY_RESPONSE_GET_OBJECTS_ID);
  ChainNode fresh(currency, {blocks.front()}, {link.port}, {}, 0, limits);
  const bool synced =
      waitWhileGrowing([&] { return fresh.tail() == get_block_hash(blocks.back()); },
                       [&] { return fresh.core.get_current_blockchain_height(); },
                       std::chrono::seconds(10 * QUORVEL_TIME_FACTOR));
  ASSERT_TRUE(synced) << "stood still at height " << fresh.core.get_current_blockchain_height() << " of "
                      << blocks.size();
  // One request to a round trip would be one on its way at a time.
  EXPECT_GE(link.mostRequestsOnTheirWay.load(), 4u) << link.requests << " requests";
  EXPECT_LE(link.mostRequestsOnTheirWay.load(), BlockDownload::MAX_REQUESTS_IN_FLIGHT);
  // Each names what fits one answer: about a request per 4 blocks, few more for answers cut short.
  EXPECT_LE(link.requests.load(), count / 4 * 3 / 2) << "requests larger or more than an answer holds";
  EXPECT_LT(link.relayed.load(), chainBytes * 5 / 4) << "blocks were sent again";
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) {
    return RUN_ALL_TESTS();  // listing touches no network and no setting
  }
  const std::string problem = Tests::netnsIsolationProblem();
  if (!problem.empty()) {
    std::cerr << "refusing to run outside a private network namespace: " << problem << std::endl;
    return 1;
  }
  // The socket buffers of a slow link (its bandwidth times its delay, plus a queue), not the
  // megabytes loopback grows to: these settings belong to this namespace alone.
  for (const char* name : {"/proc/sys/net/ipv4/tcp_wmem", "/proc/sys/net/ipv4/tcp_rmem"}) {
    std::ofstream setting(name);
    setting << "4096 16384 262144";
    if (!setting.flush()) {
      std::cerr << "cannot set " << name << std::endl;
      return 1;
    }
  }
  return RUN_ALL_TESTS();
}
