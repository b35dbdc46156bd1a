#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/CoreTestChain.h"
#include "miner/Miner.h"

using namespace Quorvel;

namespace {

// Hands out one template per height at difficulty 1 and counts what comes back.
class CountingHandler : public IMinerHandler {
public:
  bool get_block_template(Block& b, const AccountPublicAddress&, uint64_t& difficulty, uint32_t& height,
                          const BinaryArray&) override {
    b = Block();
    b.timestamp = found.load();
    difficulty = 1;
    height = static_cast<uint32_t>(found.load());
    return true;
  }
  bool handle_block_found(Block&) override {
    ++found;
    return true;
  }
  std::atomic<uint64_t> found{0};
};

TEST(MinerTest, pacesBlocksAndStopsAtOnce) {
  CoreTests::NullLogger log;
  CountingHandler handler;
  miner m(handler, log);
  m.setBlockInterval(std::chrono::milliseconds(200));
  ASSERT_TRUE(m.start(AccountPublicAddress(), 4));
  EXPECT_FALSE(m.start(AccountPublicAddress(), 1)) << "a second start while mining";
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto stopping = std::chrono::steady_clock::now();
  ASSERT_TRUE(m.stop());
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::milliseconds(500));
  // One block at once, then one per 200 ms: 6 in 1.1 s whatever the thread count (fewer on a
  // loaded machine, never more).
  EXPECT_GE(handler.found.load(), 3u);
  EXPECT_LE(handler.found.load(), 7u);
  EXPECT_FALSE(m.stop());
  EXPECT_FALSE(m.start(AccountPublicAddress(), 0));
  ASSERT_TRUE(m.start(AccountPublicAddress(), 1)) << "restart after a stop";
  EXPECT_TRUE(m.stop());
}

}  // namespace
