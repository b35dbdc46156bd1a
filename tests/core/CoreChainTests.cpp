#include <gtest/gtest.h>

#include "core/CoreFixture.h"

namespace CoreTests {
namespace {

class CoreChain : public CoreFixture {};

TEST_F(CoreChain, SimpleChainGrowsAndCountsBaseTransactions) {
  start(12);
  EXPECT_EQ(13u, m_core.get_current_blockchain_height());
  EXPECT_EQ(13u, m_core.get_blockchain_total_transactions());
  EXPECT_EQ(get_block_hash(m_blocks.back()), m_core.get_tail_id());
  std::list<Block> blocks;
  ASSERT_TRUE(m_core.get_blocks(0, 100, blocks));
  ASSERT_EQ(13u, blocks.size());
  EXPECT_TRUE(blocks.back() == m_blocks.back());
  EXPECT_EQ(0u, m_core.get_alternative_blocks_count());
}

TEST_F(CoreChain, PoolTransactionIsMinedAndLeavesThePool) {
  start(12);
  const Transaction tx = spendBlock(1, 3);
  const tx_verification_context tvc = addTx(tx);
  ASSERT_TRUE(tvc.addedToPool);
  EXPECT_FALSE(tvc.verificationFailed);
  EXPECT_EQ(1u, m_core.get_pool_transactions_count());
  ASSERT_TRUE(addMain(m_chain.next(m_blocks.back(), {tx})).addedToMainChain);
  EXPECT_EQ(0u, m_core.get_pool_transactions_count());
  EXPECT_EQ(15u, m_core.get_blockchain_total_transactions());
  std::vector<uint32_t> indexes;
  EXPECT_TRUE(m_core.get_tx_outputs_gindexs(getObjectHash(tx), indexes));
  EXPECT_EQ(tx.outputs.size(), indexes.size());
}

TEST_F(CoreChain, TemplateIsAValidNextBlock) {
  start(12);
  ASSERT_TRUE(addTx(spendBlock(1, 2)).addedToPool);
  Block b;
  uint64_t difficulty = 0;
  uint32_t height = 0;
  ASSERT_TRUE(m_core.get_block_template(b, m_chain.miner().getAccountKeys().address, difficulty, height, {}));
  EXPECT_EQ(13u, height);
  EXPECT_EQ(1u, difficulty);
  EXPECT_EQ(1u, b.majorVersion);
  EXPECT_EQ(1u, b.minorVersion);
  EXPECT_EQ(1u, b.transactionHashes.size());
  EXPECT_TRUE(add(b).addedToMainChain);
  EXPECT_EQ(0u, m_core.get_pool_transactions_count());
}

}  // namespace
}  // namespace CoreTests
