// Alternative blocks and chain switches: a branch that is not heavier is checked on
// arrival and kept; a heavier one is pushed with full validation; a failing switch leaves
// the main chain and the pool exactly as they were.
#include <gtest/gtest.h>

#include "BlockchainMessages/MessageQueue.h"
#include "core/CoreFixture.h"
#include "dispatcher/Dispatcher.h"

namespace CoreTests {
namespace {

Crypto::KeyImage imageOf(const Transaction& tx) {
  return boost::get<KeyInput>(tx.inputs[0]).spentKeyImage;
}

using Snapshot = CoreState;

class CountingObserver : public ICoreObserver {
public:
  void blockchainUpdated() override { ++chainUpdates; }
  void poolUpdated() override { ++poolUpdates; }
  int chainUpdates = 0;
  int poolUpdates = 0;
};

class CoreSwitch : public CoreFixture {
protected:
  // Main chain of blocks 0..12 where block 12 (`m_fork`) is the fork point.
  void SetUp() override {
    start(12);
    m_fork = m_blocks.back();
  }
  Block m_fork;
};

TEST_F(CoreSwitch, BranchAsHeavyAsTheMainChainIsKeptAsAlternativeAndTheFirstChainStays) {
  const Block main13 = next(m_fork);
  ASSERT_TRUE(addMain(main13).addedToMainChain);
  // Its transaction is not in the pool: an alternative that does not take over is not
  // validated beyond its version and base transaction.
  const Transaction unknown = spendBlock(1);
  const block_verification_context bvc = add(next(m_fork, {unknown}));
  EXPECT_FALSE(bvc.addedToMainChain);
  EXPECT_FALSE(bvc.verificationFailed);
  EXPECT_FALSE(bvc.markedAsOrphaned);
  EXPECT_EQ(get_block_hash(main13), m_core.get_tail_id());
  EXPECT_EQ(14u, m_core.get_current_blockchain_height());
  EXPECT_EQ(1u, m_core.get_alternative_blocks_count());
}

TEST_F(CoreSwitch, AlternativeFailingItsArrivalChecksIsRefusedAndNotKept) {
  ASSERT_TRUE(addMain(next(m_fork)).addedToMainChain);
  Block wrongVersion = m_chain.next(m_fork, {}, 2);
  EXPECT_TRUE(add(wrongVersion).verificationFailed);
  Block wrongBase = next(m_fork);
  boost::get<BaseInput>(wrongBase.baseTransaction.inputs[0]).height += 1;
  EXPECT_TRUE(add(wrongBase).verificationFailed);
  EXPECT_EQ(0u, m_core.get_alternative_blocks_count());
}

TEST_F(CoreSwitch, HeavierBranchTakesOverAndThePoolFollows) {
  CountingObserver observer;
  ASSERT_TRUE(m_core.addObserver(&observer));
  // Main: block 13 carries t1 (spends block 2). Pool: t3 (spends block 3).
  const Transaction t1 = spendBlock(2);
  const Transaction t3 = spendBlock(3);
  ASSERT_TRUE(addTx(t1).addedToPool);
  const Block main13 = next(m_fork, {t1});
  ASSERT_TRUE(addMain(main13).addedToMainChain);
  ASSERT_TRUE(addTx(t3).addedToPool);
  // Branch: a13 carries t4, a second spend of block 2 (kept by block); a14 carries t3.
  const Transaction t4 = spendBlock(2, 2);
  ASSERT_TRUE(addTx(t4, true).addedToPool);
  const Block a13 = next(m_fork, {t4});
  ASSERT_FALSE(add(a13).addedToMainChain);
  const Block a14 = next(a13, {t3});
  observer.chainUpdates = 0;
  const block_verification_context bvc = add(a14);
  EXPECT_TRUE(bvc.addedToMainChain);
  EXPECT_TRUE(bvc.switchedToAltChain);
  EXPECT_FALSE(bvc.verificationFailed);
  EXPECT_EQ(1, observer.chainUpdates);

  EXPECT_EQ(get_block_hash(a14), m_core.get_tail_id());
  EXPECT_EQ(15u, m_core.get_current_blockchain_height());
  EXPECT_EQ(17u, m_core.get_blockchain_total_transactions());
  // The detached block is an alternative now, equal to what the main chain held.
  std::list<Block> alternatives;
  ASSERT_TRUE(m_core.get_alternative_blocks(alternatives));
  ASSERT_EQ(1u, alternatives.size());
  EXPECT_TRUE(alternatives.front() == main13);
  // t1 is back in the pool although the new chain spends its input (a later switch back
  // may need it); t3 and t4 are on the chain.
  const std::vector<Transaction> pool = m_core.getPoolTransactions();
  ASSERT_EQ(1u, pool.size());
  EXPECT_TRUE(pool[0] == t1);
  EXPECT_TRUE(m_core.isKeyImageSpentInChain(imageOf(t4)));
  EXPECT_TRUE(m_core.isKeyImageSpentInChain(imageOf(t3)));
  m_core.removeObserver(&observer);
}

TEST_F(CoreSwitch, LooseTransactionsThatNoLongerHoldOnTheNewChainLeaveThePool) {
  // Main: blocks 13 .. 13 + W on the fork, so block 13's output is unlocked at the top.
  const size_t unlockWindow = m_currency.minedMoneyUnlockWindow();
  Block top = m_fork;
  for (size_t i = 0; i <= unlockWindow; ++i) {
    top = next(top);
    ASSERT_TRUE(addMain(top).addedToMainChain);
  }
  const Transaction onlyOnMain = spendBlock(13);  // its output goes with the main branch
  const Transaction shared = spendBlock(1);       // holds on both branches
  const Transaction doubleSpent = spendBlock(2);  // the branch spends block 2 otherwise
  ASSERT_TRUE(addTx(onlyOnMain).addedToPool);
  ASSERT_TRUE(addTx(shared).addedToPool);
  ASSERT_TRUE(addTx(doubleSpent).addedToPool);
  const Transaction branchSpend = spendBlock(2, 2);
  ASSERT_TRUE(addTx(branchSpend, true).addedToPool);
  CountingObserver observer;
  ASSERT_TRUE(m_core.addObserver(&observer));

  // Branch: one block more than the main branch, its first block carrying branchSpend.
  Block branch = next(m_fork, {branchSpend});
  ASSERT_FALSE(add(branch).verificationFailed);
  block_verification_context bvc;
  for (size_t i = 0; i <= unlockWindow; ++i) {
    branch = next(branch);
    bvc = add(branch);
  }
  ASSERT_TRUE(bvc.switchedToAltChain);
  EXPECT_EQ(get_block_hash(branch), m_core.get_tail_id());

  const std::vector<Transaction> pool = m_core.getPoolTransactions();
  ASSERT_EQ(1u, pool.size());
  EXPECT_TRUE(pool[0] == shared);
  EXPECT_FALSE(m_core.isKeyImageSpentInPool(imageOf(onlyOnMain)));
  EXPECT_TRUE(m_core.isKeyImageSpentInChain(imageOf(branchSpend)));
  EXPECT_GE(observer.poolUpdates, 1);
  // A pool reader that knew the dropped ones is told they are gone.
  std::vector<Transaction> added;
  std::vector<Crypto::Hash> deleted;
  m_core.getPoolChanges({getObjectHash(onlyOnMain), getObjectHash(shared), getObjectHash(doubleSpent)}, added,
                        deleted);
  EXPECT_TRUE(added.empty());
  EXPECT_EQ(2u, deleted.size());
  // Judged again, the dropped ones are refused as new transactions too.
  EXPECT_TRUE(addTx(onlyOnMain).verificationFailed);
  EXPECT_TRUE(addTx(doubleSpent).verificationFailed);
  m_core.removeObserver(&observer);
}

TEST_F(CoreSwitch, FailedSwitchRestoresChainAndPoolExactly) {
  // Main: block 13 spends block 1 with t0; block 14 spends block 2 with t1.
  const Transaction t0 = spendBlock(1);
  ASSERT_TRUE(addTx(t0).addedToPool);
  const Block main13 = next(m_fork, {t0});
  ASSERT_TRUE(addMain(main13).addedToMainChain);
  const Transaction t1 = spendBlock(2);
  ASSERT_TRUE(addTx(t1).addedToPool);
  ASSERT_TRUE(addMain(next(main13, {t1})).addedToMainChain);
  // Pool: t3 (block 3), and t2, a second spend of block 1, kept by block.
  const Transaction t3 = spendBlock(3);
  ASSERT_TRUE(addTx(t3).addedToPool);
  const Transaction t2 = spendBlock(1, 2);
  ASSERT_TRUE(addTx(t2, true).addedToPool);

  // Branch from block 13: b14 carries t2 (invalid there: block 13 spent that output).
  const Block b14 = next(main13, {t2});
  ASSERT_FALSE(add(b14).verificationFailed);
  ASSERT_EQ(1u, m_core.get_alternative_blocks_count());
  const Snapshot before(m_core);

  const Block b15 = next(b14);
  const block_verification_context bvc = add(b15);
  // b14 failed, not the arriving block: b15 is neither added nor failed.
  EXPECT_FALSE(bvc.addedToMainChain);
  EXPECT_FALSE(bvc.verificationFailed);
  EXPECT_FALSE(bvc.switchedToAltChain);

  const Snapshot after(m_core);
  EXPECT_EQ(before.tail, after.tail);
  EXPECT_EQ(before.height, after.height);
  EXPECT_EQ(before.transactions, after.transactions);
  EXPECT_TRUE(before.pool == after.pool);
  EXPECT_TRUE(m_core.isKeyImageSpentInChain(imageOf(t0)));
  EXPECT_TRUE(m_core.isKeyImageSpentInChain(imageOf(t1)));
  EXPECT_FALSE(m_core.isKeyImageSpentInPool(imageOf(t1)));
  EXPECT_TRUE(m_core.isKeyImageSpentInPool(imageOf(t2)));
  EXPECT_TRUE(m_core.isKeyImageSpentInPool(imageOf(t3)));
  EXPECT_FALSE(m_core.isKeyImageSpentInChain(imageOf(t3)));
  // The failing block and its descendant are gone; a child of b15 is an orphan.
  EXPECT_EQ(0u, m_core.get_alternative_blocks_count());
  EXPECT_FALSE(m_core.have_block(get_block_hash(b14)));
  const block_verification_context orphan = add(next(b15));
  EXPECT_TRUE(orphan.markedAsOrphaned);
  EXPECT_FALSE(orphan.verificationFailed);
  // The restored chain still grows.
  EXPECT_TRUE(addMain(next(m_blocks.back(), {t3})).addedToMainChain);
}

TEST_F(CoreSwitch, SwitchFailingAtTheArrivingBlockReportsItFailedAndKeepsTheValidPart) {
  const Block main13 = next(m_fork);
  ASSERT_TRUE(addMain(main13).addedToMainChain);
  const Block a13 = next(m_fork);
  ASSERT_FALSE(add(a13).verificationFailed);
  Block a14 = next(a13);
  a14.baseTransaction.outputs[0].amount += 1;  // pays more than the reward
  const Snapshot before(m_core);
  const block_verification_context bvc = add(a14);
  EXPECT_TRUE(bvc.verificationFailed);
  EXPECT_FALSE(bvc.addedToMainChain);
  EXPECT_TRUE(before == Snapshot(m_core));
  EXPECT_TRUE(m_core.have_block(get_block_hash(a13)));
  EXPECT_FALSE(m_core.have_block(get_block_hash(a14)));
  // A valid sibling of the failed block still takes the branch over.
  const block_verification_context good = add(next(a13));
  EXPECT_TRUE(good.switchedToAltChain);
  EXPECT_EQ(1u, m_core.get_alternative_blocks_count());
}

TEST_F(CoreSwitch, SwitchingBackAndForthKeepsEveryLosingBlockCounted) {
  const Block main13 = next(m_fork);
  ASSERT_TRUE(addMain(main13).addedToMainChain);
  const Block a13 = next(m_fork);
  const Block a14 = next(a13);
  add(a13);
  ASSERT_TRUE(add(a14).switchedToAltChain);
  EXPECT_EQ(1u, m_core.get_alternative_blocks_count());
  const Block main14 = next(main13);
  EXPECT_FALSE(add(main14).addedToMainChain);  // a tie again: the current chain stays
  EXPECT_EQ(get_block_hash(a14), m_core.get_tail_id());
  const block_verification_context back = add(next(main14));
  EXPECT_TRUE(back.switchedToAltChain);
  EXPECT_EQ(16u, m_core.get_current_blockchain_height());
  EXPECT_EQ(2u, m_core.get_alternative_blocks_count());
}

TEST_F(CoreSwitch, ListenersHearOfNewBlocksAlternativesAndSwitchesThroughTheirQueues) {
  System::Dispatcher dispatcher;
  MessageQueue<BlockchainMessage> queue(dispatcher);
  ASSERT_TRUE(m_core.addMessageQueue(queue));
  const Block main13 = next(m_fork);
  const Block a13 = next(m_fork);
  const Block a14 = next(a13);
  ASSERT_TRUE(addMain(main13).addedToMainChain);
  add(a13);
  ASSERT_TRUE(add(a14).switchedToAltChain);

  Crypto::Hash hash;
  ASSERT_TRUE(queue.front().getNewBlockHash(hash));
  EXPECT_EQ(get_block_hash(main13), hash);
  queue.pop();
  ASSERT_TRUE(queue.front().getNewAlternativeBlockHash(hash));
  EXPECT_EQ(get_block_hash(a13), hash);
  queue.pop();
  std::vector<Crypto::Hash> fromRoot;
  ASSERT_TRUE(queue.front().getChainSwitch(fromRoot));
  const std::vector<Crypto::Hash> expected{get_block_hash(m_fork), get_block_hash(a13), get_block_hash(a14)};
  EXPECT_EQ(expected, fromRoot);
  queue.pop();
  ASSERT_TRUE(m_core.removeMessageQueue(queue));
}

// Upgrade votes on one branch only: voting window 10, threshold 90 %, upgrade window 5,
// no fixed upgrade height. The voting branch votes at 4..13 (complete at 12, upgrade
// height 17): version 1 up to 17, version 2 from 18. The other branch never votes.
struct VoteCase {
  const char* name;
  bool mainVotes;  // the main chain (0..20) votes, else the branch from block 3 (4..21)
};

class CoreBranchVotes : public ::testing::TestWithParam<VoteCase> {
protected:
  static void votingCurrency(CurrencyBuilder& builder) {
    builder.upgradeVotingWindow(10).upgradeVotingThreshold(90).upgradeWindow(5).upgradeHeight(
        UpgradeDetectorBase::UNDEF_HEIGHT);
  }

  // Blocks of one branch on `parent` up to `lastHeight`, voting or not.
  static std::vector<Block> grow(CoreContext& c, Block parent, uint32_t lastHeight, bool votes) {
    std::vector<Block> blocks;
    for (uint32_t height = c.m_chain.info(parent).height + 1; height <= lastHeight; ++height) {
      const bool vote = votes && height >= 4 && height <= 13;
      const uint8_t major = votes && height >= 18 ? 2 : 1;
      parent = c.m_chain.next(parent, {}, major, vote ? 1 : 0);
      blocks.push_back(parent);
    }
    return blocks;
  }
};

TEST_P(CoreBranchVotes, AlternativeVersionFollowsItsOwnBranchVotesAndTheHeavierBranchWins) {
  CoreContext c(votingCurrency);
  c.start(3);
  const Block fork = c.m_blocks.back();
  const std::vector<Block> main = grow(c, fork, 20, GetParam().mainVotes);
  const std::vector<Block> branch = grow(c, fork, 21, !GetParam().mainVotes);

  // The branch alone is a valid chain.
  CoreContext fresh(votingCurrency);
  ASSERT_TRUE(fresh.m_core.initWithFirstBlock(c.m_blocks[0]));
  for (size_t h = 1; h <= 3; ++h) {
    ASSERT_TRUE(fresh.add(c.m_blocks[h]).addedToMainChain);
  }
  for (const Block& b : branch) {
    ASSERT_TRUE(fresh.add(b).addedToMainChain) << "height " << c.m_chain.info(b).height;
  }

  for (const Block& b : main) {
    ASSERT_TRUE(c.add(b).addedToMainChain);
  }
  // Each branch block arrives as an alternative, judged by the branch's votes; the last
  // one makes the branch heavier.
  block_verification_context bvc;
  for (size_t i = 0; i < branch.size(); ++i) {
    // A sibling with the other version is refused at the heights where the two differ.
    const uint32_t height = c.m_chain.info(branch[i]).height;
    if (height >= 18 && i + 1 < branch.size()) {
      const Block& parent = i == 0 ? fork : branch[i - 1];
      const uint8_t other = branch[i].majorVersion == 2 ? 1 : 2;
      EXPECT_TRUE(c.add(c.m_chain.next(parent, {}, other, 0)).verificationFailed) << "height " << height;
    }
    bvc = c.add(branch[i]);
    ASSERT_FALSE(bvc.verificationFailed) << "height " << height;
    ASSERT_FALSE(bvc.markedAsOrphaned) << "height " << height;
  }
  EXPECT_TRUE(bvc.switchedToAltChain);
  EXPECT_EQ(get_block_hash(branch.back()), c.m_core.get_tail_id());
  EXPECT_EQ(22u, c.m_core.get_current_blockchain_height());
  // The next block follows the new chain's votes.
  Block tmpl;
  uint64_t difficulty = 0;
  uint32_t height = 0;
  ASSERT_TRUE(
      c.m_core.get_block_template(tmpl, c.m_chain.miner().getAccountKeys().address, difficulty, height, {}));
  EXPECT_EQ(GetParam().mainVotes ? 1 : 2, tmpl.majorVersion);
}

INSTANTIATE_TEST_SUITE_P(Votes, CoreBranchVotes,
                         ::testing::Values(VoteCase{"VotingBranchUnvotedMain", false},
                                           VoteCase{"UnvotedBranchVotingMain", true}),
                         [](const ::testing::TestParamInfo<VoteCase>& info) { return info.param.name; });

}  // namespace
}  // namespace CoreTests
