// Junk a hostile miner can make under the node's rules (real proof of work, timestamps):
// branches that push their own difficulty down and floods of free siblings at their tip no
// longer keep an honest heavier branch out, and blocks breaking a rule are refused however
// deep they are.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <memory>

#include "core/CoreFixture.h"
#include "core/CoreMiner.h"

namespace CoreTests {
namespace {

block_verification_context handIn(core& c, const Block& b, uint64_t download) {
  block_verification_context bvc;
  if (download == 0) {
    c.handle_incoming_block_blob(toBinaryArray(b), bvc, false, false);
  } else {
    c.handleDownloadedBlock(toBinaryArray(b), {}, bvc, download);
  }
  return bvc;
}

// One main chain of 800 blocks ending now (its difficulty raised by a faster first 60),
// a junk branch forking 60 below its top that pushes its difficulty down with timestamps
// the rules allow, and 1,499 free siblings of 40,000 bytes at the junk's tip; made once.
struct JunkWorld {
  static const JunkWorld& get() {
    static const JunkWorld world;
    return world;
  }

  JunkWorld() : currency(CurrencyBuilder(logger).currency()), miner(currency) {
    now = static_cast<uint64_t>(std::time(nullptr));
    const uint64_t target = currency.blockTimeTarget();
    const size_t fast = 60;  // before the deepest fork: an honest branch mines as the main chain did
    const size_t length = 800;
    uint64_t stamp = now - (fast * target / 3 + (length - fast) * target);
    main.push_back(miner.first());
    for (size_t i = 1; i <= length; ++i) {
      stamp += i <= fast ? target / 3 : target;
      main.push_back(miner.next(main.back(), stamp));
    }
    topDifficulty = miner.difficultyOf(main.back());
    // Alternately at the branch's median and at the future limit less ten minutes: every
    // timestamp within the rules, the spread pulling the difficulty down.
    const Block& fork = main[main.size() - 1 - 60];
    junk.push_back(fork);
    for (size_t i = 0; junk.size() < 200 && (i < 2 || miner.difficultyOf(junk.back()) > 1); ++i) {
      const uint64_t at = i % 2 == 0 ? miner.medianOn(junk.back()) : now + currency.blockFutureTimeLimit() - 600;
      junk.push_back(miner.next(junk.back(), at));
    }
    junk.erase(junk.begin());
    const uint64_t tipStamp = miner.medianOn(junk.back());
    for (uint32_t i = 0; i < 1499; ++i) {
      siblings.push_back(miner.next(junk.back(), tipStamp, 40000, i * 1000));
    }
  }

  std::unique_ptr<core> freshCore() const {
    std::unique_ptr<core> c(new core(currency, const_cast<NullLogger&>(logger),
                                     std::unique_ptr<IBlockchainStorage>(new MemoryBlockchainStorage()),
                                     CoreSettings::node()));
    EXPECT_TRUE(c->initWithFirstBlock(main[0]));
    for (size_t i = 1; i < main.size(); ++i) {
      EXPECT_TRUE(handIn(*c, main[i], 0).addedToMainChain) << "main block " << i;
    }
    return c;
  }

  NullLogger logger;
  Currency currency;
  mutable Miner miner;
  uint64_t now = 0;
  uint64_t topDifficulty = 0;
  std::vector<Block> main;
  std::vector<Block> junk;
  std::vector<Block> siblings;
};

TEST(CoreJunkBranch, JunkStampedAtZeroIsRefusedOutright) {
  const JunkWorld& w = JunkWorld::get();
  std::unique_ptr<core> c = w.freshCore();
  const Block& fork = w.main[w.main.size() - 1 - 60];
  // Within the future limit but below its branch's median: no block at that height could
  // carry it on the main chain either.
  for (uint64_t download : {0, 1}) {
    const block_verification_context bvc = handIn(*c, w.miner.next(fork, 0), download);
    EXPECT_TRUE(bvc.verificationFailed);
    EXPECT_FALSE(bvc.notKept);
  }
  EXPECT_TRUE(handIn(*c, w.miner.next(fork, w.now + w.currency.blockFutureTimeLimit() + 60), 1).verificationFailed);
}

// After the worst junk the rules allow, sent unsolicited and as a download of its own, an
// honest heavier branch forking `depth` below the top, handed in as another download as a
// peer offering it would send it, takes over.
class CoreJunkBranchDepth : public ::testing::TestWithParam<size_t> {};

TEST_P(CoreJunkBranchDepth, HonestHeavierBranchTakesOverAfterTheWorstJunk) {
  const JunkWorld& w = JunkWorld::get();
  ASSERT_GT(w.topDifficulty, 20u) << "the main chain should be costly to mine";
  ASSERT_EQ(1u, w.miner.difficultyOf(w.junk.back()));
  std::unique_ptr<core> c = w.freshCore();
  const CoreSettings settings = CoreSettings::node();
  for (uint64_t download : {0, 1}) {
    for (const Block& b : w.junk) {
      const block_verification_context bvc = handIn(*c, b, download);
      ASSERT_FALSE(bvc.verificationFailed || bvc.addedToMainChain);
    }
  }
  size_t siblingsKept = 0;
  for (const Block& b : w.siblings) {
    ASSERT_FALSE(handIn(*c, b, 0).verificationFailed);
    const block_verification_context bvc = handIn(*c, b, 1);
    ASSERT_FALSE(bvc.verificationFailed);
    siblingsKept += bvc.notKept ? 0 : 1;
  }
  EXPECT_LT(siblingsKept, w.siblings.size());
  // The room and what the junk's work earned: for each main block's worth beyond the first,
  // twice the branch's limit (free siblings earn nothing).
  const uint64_t junkWork = w.miner.workOf(w.junk.back()) + 1 - w.miner.workOf(w.main[w.main.size() - 1 - 60]);
  const uint64_t earnedBlocks = junkWork / w.topDifficulty;
  const size_t limit = w.currency.maxBlockSize(w.currency.blockGrantedFullRewardZone());
  const size_t earnedRoom = settings.downloadRoomBytes + (earnedBlocks > 1 ? (earnedBlocks - 1) * 2 * limit : 0);
  EXPECT_LE(c->downloadBytes(1), c->downloadRoom(1));
  EXPECT_LE(c->downloadRoom(1), earnedRoom);
  EXPECT_LT(earnedBlocks, 30u) << "the junk should cost little work";

  const size_t depth = GetParam();
  const uint64_t target = w.currency.blockTimeTarget();
  std::vector<Block> branch{w.main[w.main.size() - 1 - depth]};
  bool switched = false;
  while (!switched && branch.size() < depth + 20) {
    branch.push_back(w.miner.next(branch.back(), branch.back().timestamp + target));
    const block_verification_context bvc = handIn(*c, branch.back(), 2);
    ASSERT_FALSE(bvc.verificationFailed || bvc.markedAsOrphaned || bvc.notKept) << "branch block " << branch.size();
    switched = bvc.switchedToAltChain;
  }
  EXPECT_TRUE(switched);
  EXPECT_EQ(get_block_hash(branch.back()), c->get_tail_id());
  // What the download held is main chain now; the junk's download still within its room.
  EXPECT_EQ(0u, c->downloadBytes(2));
  EXPECT_LE(c->downloadBytes(1), c->downloadRoom(1));
  EXPECT_LE(c->downloadRoom(1), earnedRoom);
}

INSTANTIATE_TEST_SUITE_P(ForkDepths, CoreJunkBranchDepth, ::testing::Values(1, 2, 20, 59, 300, 719, 720),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::to_string(info.param) + "BelowTheTop";
                         });

// A block breaking a rule of its height is refused wherever it forks, deep below the window
// too: its sender is at fault, not the node's limits.
TEST(CoreJunkBranch, RuleBreakingAlternativeIsRefusedAtAnyDepth) {
  struct Case {
    const char* name;
    std::function<void(Block&, uint32_t height)> spoil;
  };
  const Case cases[] = {
      {"major version 99", [](Block& b, uint32_t) { b.majorVersion = 99; }},
      {"base input naming another height",
       [](Block& b, uint32_t height) { boost::get<BaseInput>(b.baseTransaction.inputs[0]).height = height + 1; }},
  };
  for (const Case& k : cases) {
    for (size_t forkHeight : {size_t(0), size_t(796)}) {
      SCOPED_TRACE(std::string(k.name) + " at height " + std::to_string(forkHeight + 1));
      CoreSettings settings = CoreSettings::node();
      settings.fixedDifficulty = true;
      settings.checkTimestamps = false;
      CoreContext c(nullptr, settings);
      c.start(800);
      Block b = c.next(c.m_blocks[forkHeight]);
      k.spoil(b, static_cast<uint32_t>(forkHeight + 1));
      for (uint64_t download : {0, 1}) {
        block_verification_context bvc;
        if (download == 0) {
          bvc = c.add(b);
        } else {
          c.m_core.handleDownloadedBlock(toBinaryArray(b), {}, bvc, download);
        }
        EXPECT_TRUE(bvc.verificationFailed);
        EXPECT_FALSE(bvc.notKept);
      }
    }
  }
}

}  // namespace
}  // namespace CoreTests
