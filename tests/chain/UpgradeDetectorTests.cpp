// Behaviour of the upgrade detector beyond the voting checks: its log lines, the
// failure paths of init, and the guards for unusual parameters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestLogger.h"
#include "Upgrade/UpgradeDetector.h"
#include "chain/Currency.h"

namespace {

using namespace Quorvel;

// The least a chain element needs here: the tests set nothing but the two version numbers of its
// block.
struct Entry {
  Block block;
};
typedef std::vector<Entry> Chain;

// Any value for the upgrade settings, including those a real currency refuses.
struct FakeCurrency {
  // The getters return the public fields, so a test can change one setting before it builds the
  // detector and keep the defaults for the rest.
  uint64_t upgradeHeight() const { return height; }
  uint32_t upgradeVotingThreshold() const { return threshold; }
  uint64_t upgradeVotingWindow() const { return votingWindow; }
  uint64_t upgradeWindow() const { return window; }
  uint64_t blockTimeTarget() const { return timeTarget; }

  // With no fixed height the blocks' votes decide; setting a height here switches the detector to
  // the fixed schedule.
  uint64_t height = UpgradeDetectorBase::UNDEF_HEIGHT;
  uint32_t threshold = 90;
  uint64_t votingWindow = 10;
  uint64_t window = 10;
  uint64_t timeTarget = 120;
};

// For target version 2, a block with major 1 and minor 1 is a vote, and one with major 1 and minor
// 0 is not.
void append(Chain& chain, size_t count, uint8_t major, uint8_t minor) {
  for (size_t i = 0; i < count; ++i) {
    Entry e;
    e.block.majorVersion = major;
    e.block.minorVersion = minor;
    chain.push_back(e);
  }
}

// Adds blocks one by one and notifies after each, so the new block is already the last of the
// chain when the detector looks at it.
template <typename Detector>
void appendNotifying(Chain& chain, Detector& detector, size_t count, uint8_t major, uint8_t minor) {
  for (size_t i = 0; i < count; ++i) {
    append(chain, 1, major, minor);
    detector.blockAdded();
  }
}

// Takes everything logged since the last call and keeps the bodies of one level. Entries of other
// levels are dropped too, so a second call for another level would not find them.
std::vector<std::string> bodies(ChainTests::RecordingLogger& log, Logging::Level level) {
  std::vector<std::string> result;
  for (const auto& e : log.take()) {
    EXPECT_EQ("upgrade", e.category);
    if (e.level == level) {
      result.push_back(e.body);
    }
  }
  return result;
}

class UpgradeDetectorLog : public testing::Test {
protected:
  ChainTests::RecordingLogger log;
};

TEST_F(UpgradeDetectorLog, votingUpgradeAndCancellationAreAnnounced) {
  Currency currency =
      CurrencyBuilder(log).upgradeVotingThreshold(90).upgradeVotingWindow(720).upgradeWindow(720).currency();
  // Discards anything logged while the currency was built, since bodies expects the category
  // "upgrade" on every entry.
  log.take();
  Chain chain;
  BasicUpgradeDetector<Chain> detector(currency, chain, 2, log);
  ASSERT_TRUE(detector.init());

  // The blocks take heights 0 to 719, so the first full window of 720 ends at 719. The upgrade
  // height follows as 719 + 720 = 1439.
  appendNotifying(chain, detector, 720, 1, 1);
  ASSERT_EQ(719u, detector.votingCompleteHeight());
  std::vector<std::string> lines = bodies(log, Logging::TRACE);
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(Logging::BRIGHT_GREEN +
                "###### UPGRADE voting complete at height 719! UPGRADE is going to happen after height 1439!",
            lines[0]);

  // One notice per hour of blocks (3600 / 120 = every 30 blocks) until the upgrade.
  appendNotifying(chain, detector, 719, 1, 0);
  lines = bodies(log, Logging::TRACE);
  // 719 blocks follow the vote, at heights 720 to 1438. 719 / 30 gives 23 whole intervals; a 24th
  // would end at height 1439, which isn't in the chain yet.
  ASSERT_EQ(23u, lines.size());
  EXPECT_EQ(Logging::BRIGHT_GREEN + "###### UPGRADE is going to happen after height 1439!", lines[0]);

  // The chain holds 1439 blocks, so this one lands on height 1439 itself and brings the final
  // message.
  appendNotifying(chain, detector, 1, 2, 0);
  lines = bodies(log, Logging::TRACE);
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(Logging::BRIGHT_GREEN +
                "###### UPGRADE has happened! Starting from height 1440 blocks with major version below 2 "
                "will be rejected!",
            lines[0]);

  appendNotifying(chain, detector, 100, 2, 0);
  EXPECT_TRUE(bodies(log, Logging::TRACE).empty());

  // Shrinks the chain to heights 0 to 718, which takes away the block that completed the vote.
  // Going back below height 1439 on the way adds no TRACE line of its own; only the cancellation
  // is announced.
  while (chain.size() > 719) {
    chain.pop_back();
    detector.blockRemoved();
  }
  lines = bodies(log, Logging::TRACE);
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(Logging::BRIGHT_YELLOW + "###### UPGRADE after height 1439 has been cancelled!", lines[0]);
  EXPECT_EQ(UpgradeDetectorBase::UNDEF_HEIGHT, detector.votingCompleteHeight());
}

TEST_F(UpgradeDetectorLog, fixedHeightInconsistenciesNameHeightAndVersions) {
  FakeCurrency currency;
  // With a fixed height of 17, blocks up to and including 17 must have version 1, and version 2
  // starts at 18. That is why 18 + 2 blocks pass while 17 + 1 fail. In the 3 + 2 case the chain
  // ends before the upgrade, and the error names its last block, height 4, not the first wrong one
  // at 3.
  currency.height = 17;
  struct Case {
    size_t v1Blocks;
    size_t v2Blocks;
    bool ok;
    const char* line;
  };
  const Case cases[] = {
      {0, 0, true, nullptr},
      {17, 0, true, nullptr},
      {18, 0, true, nullptr},
      {18, 2, true, nullptr},
      {20, 0, false, "Internal error: block at height 18 has invalid version 1, expected 2"},
      {17, 1, false, "Internal error: block at height 17 has invalid version 2, expected 1"},
      {3, 2, false, "Internal error: block at height 4 has invalid version 2, expected 1"},
  };
  for (const auto& c : cases) {
    Chain chain;
    append(chain, c.v1Blocks, 1, 0);
    append(chain, c.v2Blocks, 2, 0);
    BasicUpgradeDetector<Chain, FakeCurrency> detector(currency, chain, 2, log);
    EXPECT_EQ(c.ok, detector.init()) << c.v1Blocks << "+" << c.v2Blocks;
    EXPECT_EQ(17u, detector.upgradeHeight());
    // A fixed height leaves the voting result undefined, whatever the chain holds.
    EXPECT_EQ(UpgradeDetectorBase::UNDEF_HEIGHT, detector.votingCompleteHeight());
    const std::vector<std::string> errors = bodies(log, Logging::ERROR);
    if (c.ok) {
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_EQ(1u, errors.size());
      EXPECT_EQ(Logging::BRIGHT_RED + c.line, errors[0]);
    }
  }
}

TEST_F(UpgradeDetectorLog, upgradedChainsWithoutAVotingRecordFailInit) {
  FakeCurrency currency;
  {
    Chain chain;
    // Version 2 begins at height 5, but no block before it voted, so init can't explain the
    // upgrade.
    append(chain, 5, 1, 0);
    append(chain, 3, 2, 0);
    BasicUpgradeDetector<Chain, FakeCurrency> detector(currency, chain, 2, log);
    EXPECT_FALSE(detector.init());
    const auto errors = bodies(log, Logging::ERROR);
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ(Logging::BRIGHT_RED + "Internal error: voting complete height isn't found, upgrade height = 5",
              errors[0]);
  }
  {
    Chain chain;
    append(chain, 5, 1, 1);
    // The chain jumps from version 1 to 3, so there is no first block of version 2 to take as the
    // upgrade height.
    append(chain, 3, 3, 0);
    BasicUpgradeDetector<Chain, FakeCurrency> detector(currency, chain, 2, log);
    EXPECT_FALSE(detector.init());
    const auto errors = bodies(log, Logging::ERROR);
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ(Logging::BRIGHT_RED + "Internal error: upgrade height isn't found", errors[0]);
  }
  {
    // The vote may complete well before the upgrade window's start; only the window
    // before the first upgraded block is searched, from its start.
    Chain chain;
    // The first upgraded block is at height 20 and the window is 10, so the search starts at
    // height 10. The ten blocks ending there, heights 1 to 10, hold nine votes, just the 90
    // percent needed. The result is therefore 10, although the first full window was already
    // complete at 9.
    append(chain, 10, 1, 1);
    append(chain, 10, 1, 0);
    append(chain, 1, 2, 0);
    BasicUpgradeDetector<Chain, FakeCurrency> detector(currency, chain, 2, log);
    EXPECT_TRUE(detector.init());
    EXPECT_EQ(10u, detector.votingCompleteHeight());
  }
}

TEST_F(UpgradeDetectorLog, targetVersionZeroIsRefusedInsteadOfWrappingToVersion255) {
  FakeCurrency currency;
  Chain chain;
  // In eight bits, 0 - 1 is 255, so with a wrapped version these 20 blocks would all look like
  // votes and fill the window of 10.
  append(chain, 20, 255, 1);
  BasicUpgradeDetector<Chain, FakeCurrency> detector(currency, chain, 0, log);
  EXPECT_FALSE(detector.init());
  EXPECT_EQ(
      std::vector<std::string>{Logging::BRIGHT_RED + "Internal error: upgrade target version 0 is invalid"},
      bodies(log, Logging::ERROR));
  // The refusal must hold after init too: further blocks of the same kind must not start a vote.
  appendNotifying(chain, detector, 20, 255, 1);
  EXPECT_EQ(UpgradeDetectorBase::UNDEF_HEIGHT, detector.votingCompleteHeight());
  EXPECT_EQ(UpgradeDetectorBase::UNDEF_HEIGHT, detector.upgradeHeight());
}

TEST_F(UpgradeDetectorLog, noticeIntervalIsGuardedForUnusualBlockTimeTargets) {
  struct Case {
    uint64_t target;
    size_t notices;  // "is going to happen" notices while 9 blocks follow the vote
  };
  // 0 has no hour to count in: no notice. Above an hour: a notice every block.
  const Case cases[] = {{0, 0}, {7200, 9}, {3600, 9}, {1800, 4}};
  for (const auto& c : cases) {
    FakeCurrency currency;
    currency.timeTarget = c.target;
    Chain chain;
    BasicUpgradeDetector<Chain, FakeCurrency> detector(currency, chain, 2, log);
    ASSERT_TRUE(detector.init());
    appendNotifying(chain, detector, 10, 1, 1);
    ASSERT_EQ(9u, detector.votingCompleteHeight());
    // Drops the announcement of the completed vote, which is also a TRACE line and would spoil the
    // count.
    log.take();
    appendNotifying(chain, detector, 9, 1, 0);
    EXPECT_EQ(c.notices, bodies(log, Logging::TRACE).size()) << c.target;
  }
}

TEST_F(UpgradeDetectorLog, upgradeHeightNeverWrapsPastTheLargestHeight) {
  FakeCurrency currency;
  // 9 + (UINT64_MAX - 3) would wrap round to 5, a height already passed. The expected result is
  // capped one below UNDEF_HEIGHT, so it still differs from having no upgrade height.
  currency.window = UINT64_MAX - 3;
  Chain chain;
  BasicUpgradeDetector<Chain, FakeCurrency> detector(currency, chain, 2, log);
  ASSERT_TRUE(detector.init());
  appendNotifying(chain, detector, 12, 1, 1);
  ASSERT_EQ(9u, detector.votingCompleteHeight());
  EXPECT_EQ(UpgradeDetectorBase::UNDEF_HEIGHT - 1, detector.upgradeHeight());
}

// A container that claims many blocks without storing them: every block is a vote.
struct VirtualChain {
  size_t count;
  Entry vote;
  size_t size() const { return count; }
  bool empty() const { return count == 0; }
  // The index is ignored and the one stored vote is returned, so a huge chain costs no more memory
  // than a single entry.
  const Entry& operator[](size_t) const { return vote; }
  const Entry& back() const { return vote; }
};

TEST_F(UpgradeDetectorLog, voteCountsAreComparedInSixtyFourBits) {
  // 50,000,000 votes times 100 does not fit in 32 bits.
  FakeCurrency currency;
  currency.votingWindow = 50000000;
  currency.threshold = 100;
  // 50,000,000 * 100 is 5,000,000,000, which 32 bits would cut to 705,032,704, making a unanimous
  // vote look lost. The window is as long as the chain, so only the last height can complete it.
  VirtualChain chain{50000000, Entry{}};
  chain.vote.block.majorVersion = 1;
  chain.vote.block.minorVersion = 1;
  BasicUpgradeDetector<VirtualChain, FakeCurrency> detector(currency, chain, 2, log);
  ASSERT_TRUE(detector.init());
  EXPECT_EQ(49999999u, detector.votingCompleteHeight());
}

}  // namespace
