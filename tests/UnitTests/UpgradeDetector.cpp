/*
 * Builds chains of bare blocks and checks the heights at which an upgrade detector sees voting
 * complete and the upgrade take place. A block's major version is the version it runs under, and
 * minor version 1 is a vote for the next one. The detector reads the same vector the checks edit,
 * so the vector is changed first and the detector told afterwards, one block at a time. Some
 * checks fill the vector and then call init; others go on adding or removing blocks around it.
 * Heights count from 0, so the last block is at size minus 1.
 */
#include "Upgrade/UpgradeDetector.h"

#include <gtest/gtest.h>

#include <vector>

#include "Logging/ConsoleLogger.h"
#include "chain/Currency.h"

namespace {

using namespace Quorvel;

// Carries just a block, of which the helpers below set only the two versions and a zero timestamp.
struct BlockEx {
  Block block;
};

// A plain vector serves as the chain, so blocks can be pushed and popped without any real
// blockchain storage.
typedef BasicUpgradeDetector<std::vector<BlockEx>> UpgradeDetector;

class UpgradeTest : public testing::Test {
public:
  UpgradeTest() : logger(Logging::DEBUGGING) {}

  // Voting needs 90 percent of a window of 720 blocks, which is 648 votes, and the upgrade follows
  // 720 blocks after voting completes. UNDEF_HEIGHT as argument leaves the height to the vote; a
  // number fixes it in advance.
  Currency createCurrency(uint64_t upgradeHeight) {
    CurrencyBuilder builder(logger);
    builder.upgradeVotingThreshold(90);
    builder.upgradeVotingWindow(720);
    builder.upgradeWindow(720);
    builder.upgradeHeight(upgradeHeight);
    return builder.currency();
  }

protected:
  Logging::ConsoleLogger logger;
};

// The three empty classes add nothing to the fixture; they only sort the checks into separately
// named groups.
class UpgradeDetector_voting_init : public UpgradeTest {};
class UpgradeDetector_upgradeHeight_init : public UpgradeTest {};
class UpgradeDetector_voting : public UpgradeTest {};

// Grows the chain silently, for use before init, which then has to work out the state from the
// blocks already there.
void createBlocks(std::vector<BlockEx>& blocks, size_t count, uint8_t majorVersion, uint8_t minorVersion) {
  for (size_t i = 0; i < count; ++i) {
    BlockEx b;
    b.block.majorVersion = majorVersion;
    b.block.minorVersion = minorVersion;
    b.block.timestamp = 0;
    blocks.push_back(b);
  }
}

// Grows the chain and reports each block right after it is pushed. The order matters: the detector
// must find the new block at the end of the vector when it is called, and it is called once per
// block, not once per batch.
void createBlocks(std::vector<BlockEx>& blocks, UpgradeDetector& upgradeDetector, size_t count,
                  uint8_t majorVersion, uint8_t minorVersion) {
  for (size_t i = 0; i < count; ++i) {
    BlockEx b;
    b.block.majorVersion = majorVersion;
    b.block.minorVersion = minorVersion;
    b.block.timestamp = 0;
    blocks.push_back(b);
    upgradeDetector.blockAppended();
  }
}

// With no blocks and no fixed height, init still succeeds and voting is simply undecided.
TEST_F(UpgradeDetector_voting_init, handlesEmptyBlockchain) {
  Currency currency = createCurrency(UpgradeDetector::UNDEF_HEIGHT);
  std::vector<BlockEx> blocks;

  UpgradeDetector upgradeDetector(currency, blocks, 2, logger);
  ASSERT_TRUE(upgradeDetector.init());
  ASSERT_EQ(upgradeDetector.votingCompleteHeight(), UpgradeDetector::UNDEF_HEIGHT);
}

// All 719 blocks vote, which is more than the 648 needed, but the window of 720 is not yet full,
// so nothing is decided.
TEST_F(UpgradeDetector_voting_init, votingIsNotCompleteDueShortBlockchain) {
  Currency currency = createCurrency(UpgradeDetector::UNDEF_HEIGHT);
  std::vector<BlockEx> blocks;
  createBlocks(blocks, currency.upgradeVotingWindow() - 1, 1, 1);

  UpgradeDetector upgradeDetector(currency, blocks, 2, logger);
  ASSERT_TRUE(upgradeDetector.init());
  ASSERT_EQ(upgradeDetector.votingCompleteHeight(), UpgradeDetector::UNDEF_HEIGHT);
}

// One block more fills the window. The 720 blocks have heights 0 to 719, so voting completes at
// 719.
TEST_F(UpgradeDetector_voting_init, votingIsCompleteAfterMinimumNumberOfBlocks) {
  Currency currency = createCurrency(UpgradeDetector::UNDEF_HEIGHT);
  std::vector<BlockEx> blocks;
  createBlocks(blocks, currency.upgradeVotingWindow(), 1, 1);

  UpgradeDetector upgradeDetector(currency, blocks, 2, logger);
  ASSERT_TRUE(upgradeDetector.init());
  ASSERT_EQ(upgradeDetector.votingCompleteHeight(), currency.upgradeVotingWindow() - 1);
}

// The votes fall one short. The last 720 blocks hold 647 votes and 73 blocks without one, below
// the 648 needed.
TEST_F(UpgradeDetector_voting_init, votingIsNotCompleteDueLackOfVoices) {
  Currency currency = createCurrency(UpgradeDetector::UNDEF_HEIGHT);
  std::vector<BlockEx> blocks;
  createBlocks(blocks, currency.upgradeVotingWindow(), 1, 0);
  // Adding 99 before dividing by 100 rounds up: (90 * 720 + 99) / 100 = 64899 / 100 = 648, and
  // minus 1 leaves 647.
  createBlocks(blocks, (currency.upgradeVotingThreshold() * currency.upgradeVotingWindow() + 99) / 100 - 1, 1,
               1);

  UpgradeDetector upgradeDetector(currency, blocks, 2, logger);
  ASSERT_TRUE(upgradeDetector.init());
  ASSERT_EQ(upgradeDetector.votingCompleteHeight(), UpgradeDetector::UNDEF_HEIGHT);
}

// With exactly 648 votes after 720 blocks without one, the chain has 1368 blocks. The window of
// heights 648 to 1367 then just reaches the threshold, so voting completes at the last block,
// 1367.
TEST_F(UpgradeDetector_voting_init, votingIsCompleteAfterMinimumNumberOfVoices) {
  Currency currency = createCurrency(UpgradeDetector::UNDEF_HEIGHT);
  std::vector<BlockEx> blocks;
  createBlocks(blocks, currency.upgradeVotingWindow(), 1, 0);
  createBlocks(blocks, (currency.upgradeVotingThreshold() * currency.upgradeVotingWindow() + 99) / 100, 1, 1);

  UpgradeDetector upgradeDetector(currency, blocks, 2, logger);
  ASSERT_TRUE(upgradeDetector.init());
  ASSERT_EQ(upgradeDetector.votingCompleteHeight(), blocks.size() - 1);
}

TEST_F(UpgradeDetector_voting_init, handlesOneCompleteUpgrade) {
  Currency currency = createCurrency(UpgradeDetector::UNDEF_HEIGHT);
  std::vector<BlockEx> blocks;
  createBlocks(blocks, currency.upgradeVotingWindow(), 1, 1);
  // Equals the voting height plus the window: 720 + 720 - 1 = 1439, the same as 719 + 720. The 719
  // blocks added next fill the chain up to height 1438, which puts the version 2 block at 1439.
  uint64_t upgradeHeight = blocks.size() + currency.upgradeWindow() - 1;
  createBlocks(blocks, currency.upgradeWindow() - 1, 1, 0);
  createBlocks(blocks, 1, 2, 0);

  UpgradeDetector upgradeDetector(currency, blocks, 2, logger);
  ASSERT_TRUE(upgradeDetector.init());
  ASSERT_EQ(upgradeDetector.votingCompleteHeight(), currency.upgradeVotingWindow() - 1);
  ASSERT_EQ(upgradeDetector.upgradeHeight(), upgradeHeight);
}

// Three upgrades follow one another in a single chain. Voting completes at 719, 2159 and 3599, and
// the upgrades fall at 1439, 2879 and 4319.
TEST_F(UpgradeDetector_voting_init, handlesAFewCompleteUpgrades) {
  Currency currency = createCurrency(UpgradeDetector::UNDEF_HEIGHT);
  std::vector<BlockEx> blocks;

  createBlocks(blocks, currency.upgradeVotingWindow(), 1, 1);
  uint64_t votingCompleteHeigntV2 = blocks.size() - 1;
  uint64_t upgradeHeightV2 = votingCompleteHeigntV2 + currency.upgradeWindow();
  // Fills the gap up to the upgrade height: 1439 - 720 = 719 blocks that do not vote. The next
  // block then sits at 1439 and is the first with major version 2.
  createBlocks(blocks, upgradeHeightV2 - blocks.size(), 1, 0);
  createBlocks(blocks, 1, 2, 0);

  // Votes for version 3 are cast by blocks that already run version 2, so the same minor version 1
  // counts for a different target here.
  createBlocks(blocks, currency.upgradeVotingWindow(), 2, 1);
  uint64_t votingCompleteHeigntV3 = blocks.size() - 1;
  uint64_t upgradeHeightV3 = votingCompleteHeigntV3 + currency.upgradeWindow();
  createBlocks(blocks, upgradeHeightV3 - blocks.size(), 2, 0);
  createBlocks(blocks, 1, 3, 0);

  createBlocks(blocks, currency.upgradeVotingWindow(), 3, 1);
  uint64_t votingCompleteHeigntV4 = blocks.size() - 1;
  uint64_t upgradeHeightV4 = votingCompleteHeigntV4 + currency.upgradeWindow();
  createBlocks(blocks, upgradeHeightV4 - blocks.size(), 3, 0);
  createBlocks(blocks, 1, 4, 0);

  // Each detector watches one target version and must pick its own vote out of the shared chain,
  // undisturbed by the votes for the other versions.
  UpgradeDetector upgradeDetectorV2(currency, blocks, 2, logger);
  ASSERT_TRUE(upgradeDetectorV2.init());
  ASSERT_EQ(upgradeDetectorV2.votingCompleteHeight(), votingCompleteHeigntV2);
  ASSERT_EQ(upgradeDetectorV2.upgradeHeight(), upgradeHeightV2);

  UpgradeDetector upgradeDetectorV3(currency, blocks, 3, logger);
  ASSERT_TRUE(upgradeDetectorV3.init());
  ASSERT_EQ(upgradeDetectorV3.votingCompleteHeight(), votingCompleteHeigntV3);
  ASSERT_EQ(upgradeDetectorV3.upgradeHeight(), upgradeHeightV3);

  UpgradeDetector upgradeDetectorV4(currency, blocks, 4, logger);
  ASSERT_TRUE(upgradeDetectorV4.init());
  ASSERT_EQ(upgradeDetectorV4.votingCompleteHeight(), votingCompleteHeigntV4);
  ASSERT_EQ(upgradeDetectorV4.upgradeHeight(), upgradeHeightV4);
}

// A fixed upgrade height is reported at once, even with no blocks, while the voting height stays
// undefined because no vote decides it.
TEST_F(UpgradeDetector_upgradeHeight_init, handlesEmptyBlockchain) {
  const uint64_t upgradeHeight = 17;
  Currency currency = createCurrency(upgradeHeight);
  std::vector<BlockEx> blocks;

  UpgradeDetector upgradeDetector(currency, blocks, 2, logger);
  ASSERT_TRUE(upgradeDetector.init());
  ASSERT_EQ(upgradeDetector.upgradeHeight(), upgradeHeight);
  ASSERT_EQ(upgradeDetector.votingCompleteHeight(), UpgradeDetector::UNDEF_HEIGHT);
}

TEST_F(UpgradeDetector_upgradeHeight_init, handlesBlockchainBeforeUpgrade) {
  const uint64_t upgradeHeight = 17;
  Currency currency = createCurrency(upgradeHeight);
  std::vector<BlockEx> blocks;
  // 17 blocks occupy heights 0 to 16, so the chain stops just before the upgrade height.
  createBlocks(blocks, upgradeHeight, 1, 1);

  UpgradeDetector upgradeDetector(currency, blocks, 2, logger);
  ASSERT_TRUE(upgradeDetector.init());
  ASSERT_EQ(upgradeDetector.upgradeHeight(), upgradeHeight);
  ASSERT_EQ(upgradeDetector.votingCompleteHeight(), UpgradeDetector::UNDEF_HEIGHT);
}

TEST_F(UpgradeDetector_upgradeHeight_init, handlesBlockchainAtUpgrade) {
  const uint64_t upgradeHeight = 17;
  Currency currency = createCurrency(upgradeHeight);
  std::vector<BlockEx> blocks;
  // 18 blocks occupy heights 0 to 17, so the last one sits at the upgrade height itself, still
  // with major version 1.
  createBlocks(blocks, upgradeHeight + 1, 1, 1);

  UpgradeDetector upgradeDetector(currency, blocks, 2, logger);
  ASSERT_TRUE(upgradeDetector.init());
  ASSERT_EQ(upgradeDetector.upgradeHeight(), upgradeHeight);
  ASSERT_EQ(upgradeDetector.votingCompleteHeight(), UpgradeDetector::UNDEF_HEIGHT);
}

TEST_F(UpgradeDetector_upgradeHeight_init, handlesBlockchainAfterUpgrade) {
  const uint64_t upgradeHeight = 17;
  Currency currency = createCurrency(upgradeHeight);
  std::vector<BlockEx> blocks;
  createBlocks(blocks, upgradeHeight + 1, 1, 1);
  // This block lands at height 18, just past the upgrade height, and is the first with major
  // version 2. init has to accept this chain and still report 17.
  createBlocks(blocks, 1, 2, 0);

  UpgradeDetector upgradeDetector(currency, blocks, 2, logger);
  ASSERT_TRUE(upgradeDetector.init());
  ASSERT_EQ(upgradeDetector.upgradeHeight(), upgradeHeight);
  ASSERT_EQ(upgradeDetector.votingCompleteHeight(), UpgradeDetector::UNDEF_HEIGHT);
}

// init sees an empty chain, so everything is learnt through blockAppended. After 720 blocks
// without a vote and 648 with one, voting completes at height 1367, as when init reads a finished
// chain.
TEST_F(UpgradeDetector_voting, handlesVotingCompleteStartingEmptyBlockchain) {
  Currency currency = createCurrency(UpgradeDetector::UNDEF_HEIGHT);
  std::vector<BlockEx> blocks;
  UpgradeDetector upgradeDetector(currency, blocks, 2, logger);
  ASSERT_TRUE(upgradeDetector.init());

  createBlocks(blocks, upgradeDetector, currency.upgradeVotingWindow(), 1, 0);
  createBlocks(blocks, upgradeDetector,
               (currency.upgradeVotingThreshold() * currency.upgradeVotingWindow() + 99) / 100, 1, 1);
  ASSERT_EQ(upgradeDetector.votingCompleteHeight(), blocks.size() - 1);
}

TEST_F(UpgradeDetector_voting, handlesVotingCompleteStartingNonEmptyBlockchain) {
  Currency currency = createCurrency(UpgradeDetector::UNDEF_HEIGHT);
  std::vector<BlockEx> blocks;
  UpgradeDetector upgradeDetector(currency, blocks, 2, logger);

  const uint64_t minimumVotes =
      (currency.upgradeVotingThreshold() * currency.upgradeVotingWindow() + 99) / 100;
  // Dividing by 200 gives half the votes, 64899 / 200 = 324. The other part is later taken as
  // minimumVotes - halfVotes, so the two add up to 648 however this division rounds.
  const uint64_t halfVotes = (currency.upgradeVotingThreshold() * currency.upgradeVotingWindow() + 99) / 200;
  createBlocks(blocks, upgradeDetector, currency.upgradeVotingWindow(), 1, 0);
  createBlocks(blocks, upgradeDetector, halfVotes, 1, 1);
  // init runs with 324 votes already in the chain. These must be counted together with the 324
  // that follow, or voting would not complete at the last block.
  ASSERT_TRUE(upgradeDetector.init());

  createBlocks(blocks, upgradeDetector, minimumVotes - halfVotes, 1, 1);
  ASSERT_EQ(upgradeDetector.votingCompleteHeight(), blocks.size() - 1);
}

// Completed voting stays complete when later blocks do not vote, and is undone only when the
// completing block itself is removed.
TEST_F(UpgradeDetector_voting, handlesVotingCancelling) {
  Currency currency = createCurrency(UpgradeDetector::UNDEF_HEIGHT);
  std::vector<BlockEx> blocks;
  UpgradeDetector upgradeDetector(currency, blocks, 2, logger);
  ASSERT_TRUE(upgradeDetector.init());

  createBlocks(blocks, upgradeDetector, currency.upgradeVotingWindow(), 1, 0);
  createBlocks(blocks, upgradeDetector,
               (currency.upgradeVotingThreshold() * currency.upgradeVotingWindow() + 99) / 100, 1, 1);
  uint64_t votingCompleteHeight = blocks.size() - 1;
  ASSERT_EQ(upgradeDetector.votingCompleteHeight(), votingCompleteHeight);

  uint64_t upgradeHeight = votingCompleteHeight + currency.upgradeWindow();
  // Voting completed at 1367 and the upgrade is due at 2087, so 2087 - 1367 - 1 = 719 blocks are
  // added, up to height 2086. The last 720 blocks now hold a single vote, yet the result must
  // stand.
  createBlocks(blocks, upgradeDetector, upgradeHeight - votingCompleteHeight - 1, 1, 0);
  ASSERT_EQ(upgradeDetector.votingCompleteHeight(), votingCompleteHeight);

  // Takes the same 719 blocks off again, each popped before the detector is told. The block at
  // 1367 is then the last one and voting is still complete.
  for (uint64_t i = 0; i < upgradeHeight - votingCompleteHeight - 1; ++i) {
    blocks.pop_back();
    upgradeDetector.blockRemoved();
  }
  ASSERT_EQ(upgradeDetector.votingCompleteHeight(), votingCompleteHeight);

  // Removes the block at 1367 that brought the 648th vote; with 647 left the voting height becomes
  // undefined again.
  blocks.pop_back();
  upgradeDetector.blockRemoved();
  ASSERT_EQ(upgradeDetector.votingCompleteHeight(), UpgradeDetector::UNDEF_HEIGHT);
}

// Goes further than the previous check by rolling back across the upgrade as well, from a version
// 2 block down to the block that completed the vote.
TEST_F(UpgradeDetector_voting, handlesVotingAndUpgradeCancelling) {
  Currency currency = createCurrency(UpgradeDetector::UNDEF_HEIGHT);
  std::vector<BlockEx> blocks;
  UpgradeDetector upgradeDetector(currency, blocks, 2, logger);
  ASSERT_TRUE(upgradeDetector.init());

  createBlocks(blocks, upgradeDetector, currency.upgradeVotingWindow(), 1, 0);
  createBlocks(blocks, upgradeDetector,
               (currency.upgradeVotingThreshold() * currency.upgradeVotingWindow() + 99) / 100, 1, 1);
  uint64_t votingCompleteHeight = blocks.size() - 1;
  ASSERT_EQ(votingCompleteHeight, upgradeDetector.votingCompleteHeight());

  uint64_t upgradeHeight = votingCompleteHeight + currency.upgradeWindow();
  // Adds 2087 - 1367 = 720 blocks this time, so the chain reaches the upgrade height 2087 with
  // version 1, and the version 2 block comes at 2088.
  createBlocks(blocks, upgradeDetector, upgradeHeight - votingCompleteHeight, 1, 0);
  createBlocks(blocks, upgradeDetector, 1, 2, 0);
  ASSERT_EQ(votingCompleteHeight, upgradeDetector.votingCompleteHeight());

  // Dropping the version 2 block cancels the upgrade but not the vote behind it.
  blocks.pop_back();
  upgradeDetector.blockRemoved();
  ASSERT_EQ(votingCompleteHeight, upgradeDetector.votingCompleteHeight());

  // Removes the 720 blocks at heights 2087 down to 1368, which leaves the completing block on top
  // and the voting height unchanged.
  for (uint64_t i = 0; i < upgradeHeight - votingCompleteHeight; ++i) {
    blocks.pop_back();
    upgradeDetector.blockRemoved();
  }
  ASSERT_EQ(votingCompleteHeight, upgradeDetector.votingCompleteHeight());

  // Only with the block at 1367 gone does the voting height return to undefined.
  blocks.pop_back();
  upgradeDetector.blockRemoved();
  ASSERT_EQ(UpgradeDetector::UNDEF_HEIGHT, upgradeDetector.votingCompleteHeight());
}

}  // namespace
