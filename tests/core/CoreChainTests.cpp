/*
 * Drives the core through whole scenarios: blocks and transactions go in, then heights, pool
 * counts, hashes and verification flags are read back. The fixture-based tests first call
 * start(n), which leaves n blocks on top of the first one, so m_blocks[h] is the block at height h
 * and the chain height is n + 1. Later steps build on that state, so the order of adds within a
 * test matters. The timestamp test instead builds its own core and chain, because it needs
 * settings of its own.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <set>

#include "core/CoreFixture.h"

namespace CoreTests {
namespace {

// googletest constructs a new fixture object for each TEST_F, so a test can't rely on blocks or
// pool entries added by another.
class CoreChain : public CoreFixture {};

TEST_F(CoreChain, SimpleChainGrowsAndCountsBaseTransactions) {
  start(12);
  EXPECT_EQ(13u, m_core.get_current_blockchain_height());
  EXPECT_EQ(13u, m_core.get_blockchain_total_transactions());
  EXPECT_EQ(get_block_hash(m_blocks.back()), m_core.get_tail_id());
  std::list<Block> blocks;
  // Asking for 100 blocks when 13 exist is not an error; the list just ends at the tail.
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
  ASSERT_TRUE(addMain(next(m_blocks.back(), {tx})).addedToMainChain);
  EXPECT_EQ(0u, m_core.get_pool_transactions_count());
  // 13 base transactions from start(12), plus the new block's own base transaction and tx, make
  // 15.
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
  // Heights count from 0, so with 13 blocks present (0 to 12) the template is for height 13.
  EXPECT_EQ(13u, height);
  EXPECT_EQ(1u, difficulty);
  EXPECT_EQ(1u, b.majorVersion);
  EXPECT_EQ(1u, b.minorVersion);
  EXPECT_EQ(1u, b.transactionHashes.size());
  // The template is added as returned, with no nonce search: at difficulty 1 any hash is good
  // enough.
  EXPECT_TRUE(add(b).addedToMainChain);
  EXPECT_EQ(0u, m_core.get_pool_transactions_count());
}

TEST_F(CoreChain, UnknownParentIsAnOrphanNotAFailureAndNotKept) {
  start(3);
  Block lost = m_chain.next(m_blocks.back());
  // Flipping one bit is enough to make the parent hash match no block of the chain.
  lost.parentBlockHash.data[0] ^= 1;
  const block_verification_context bvc = add(lost);
  EXPECT_TRUE(bvc.markedAsOrphaned);
  EXPECT_FALSE(bvc.verificationFailed);
  EXPECT_FALSE(bvc.addedToMainChain);
  EXPECT_FALSE(m_core.have_block(get_block_hash(lost)));
  EXPECT_EQ(0u, m_core.get_alternative_blocks_count());
}

TEST_F(CoreChain, KnownBlockIsReportedAsExisting) {
  start(3);
  const block_verification_context bvc = add(m_blocks[2]);
  EXPECT_TRUE(bvc.alreadyExists);
  EXPECT_FALSE(bvc.verificationFailed);
  // The height stays at 4, the first block plus three, so the repeated block was not appended
  // again.
  EXPECT_EQ(4u, m_core.get_current_blockchain_height());
}

TEST_F(CoreChain, RandomOutputsAreDistinctAndUnlocked) {
  start(14);  // 15 outputs of the base reward; those of heights 0..5 are 10 blocks deep
  COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_request request;
  request.amounts = {parameters::BASE_REWARD, 12345};
  // The counts cover none, fewer than, exactly and more than the 6 unlocked outputs. A request for
  // 100 gives 6 and still succeeds.
  for (uint64_t count : {0u, 4u, 6u, 100u}) {
    request.outs_count = count;
    COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_response response;
    ASSERT_TRUE(m_core.get_random_outs_for_amounts(request, response));
    ASSERT_EQ(2u, response.outs.size());
    EXPECT_EQ(parameters::BASE_REWARD, response.outs[0].amount);
    EXPECT_EQ(std::min<uint64_t>(count, 6), response.outs[0].outs.size());
    std::set<uint64_t> seen;
    for (const auto& out : response.outs[0].outs) {
      EXPECT_LT(out.global_amount_index, 6u);
      EXPECT_TRUE(seen.insert(out.global_amount_index).second);
      // Each block adds one output of this amount, so the global index equals the block height and
      // can index m_blocks directly.
      EXPECT_EQ(TestChain::outputKey(m_blocks[out.global_amount_index]), out.out_key);
    }
    // An amount with no outputs still gets its entry in the response, which keeps the entries
    // aligned with the requested amounts.
    EXPECT_TRUE(response.outs[1].outs.empty());
  }
}

TEST_F(CoreChain, TemplateSucceedsWithConflictingPoolTransactions) {
  start(12);
  // Two spends of one output (the second kept by block) and one version-2 transaction
  // that a version-1 block may not carry.
  ASSERT_TRUE(addTx(spendBlock(1)).addedToPool);
  ASSERT_TRUE(addTx(spendBlock(1, 2), true).addedToPool);
  ASSERT_TRUE(addTx(spendBlock(2, 1, 0, 2)).addedToPool);
  Block b;
  uint64_t difficulty = 0;
  uint32_t height = 0;
  ASSERT_TRUE(m_core.get_block_template(b, m_chain.miner().getAccountKeys().address, difficulty, height, {}));
  // Only one of the two conflicting spends can be in a block, and the version-2 transaction is
  // passed over, so one of three is chosen.
  EXPECT_EQ(1u, b.transactionHashes.size());
  const block_verification_context bvc = add(b);
  EXPECT_TRUE(bvc.addedToMainChain);
  // Mining one transaction removes just that one; the losing spend and the version-2 transaction
  // remain, 3 - 1 = 2.
  EXPECT_EQ(2u, m_core.get_pool_transactions_count());
}

TEST_F(CoreChain, SparseChainAndSupplementFollowTheMainChain) {
  start(20);
  // The distance from the top doubles after the first step: 0, 1, 2, 4, 8, 16. The next, 32, would
  // pass the start, so the first block closes the list.
  const std::vector<Crypto::Hash> sparse = m_core.buildSparseChain();
  // Heights 20, 19, 18, 16, 12, 4 and the first block.
  ASSERT_EQ(7u, sparse.size());
  EXPECT_EQ(get_block_hash(m_blocks[20]), sparse[0]);
  EXPECT_EQ(get_block_hash(m_blocks[4]), sparse[5]);
  EXPECT_EQ(get_block_hash(m_blocks[0]), sparse[6]);
  uint32_t total = 0;
  uint32_t start = 0;
  // The client's ids go newest first and end with the first block, like a sparse chain. The answer
  // begins at the shared block itself, so a limit of 5 from height 7 covers heights 7 to 11.
  const std::vector<Crypto::Hash> supplement = m_core.findBlockchainSupplement(
      {get_block_hash(m_blocks[7]), get_block_hash(m_blocks[0])}, 5, total, start);
  EXPECT_EQ(21u, total);
  EXPECT_EQ(7u, start);
  ASSERT_EQ(5u, supplement.size());
  EXPECT_EQ(get_block_hash(m_blocks[11]), supplement[4]);
}

// A node's core: difficulty from the chain, proof of work and timestamps checked.
TEST(CoreNodeSettings, TimestampsAreBoundedByTheMedianAndTheClock) {
  NullLogger logger;
  const Currency currency = CurrencyBuilder(logger).currency();
  CoreSettings settings;
  settings.fixedDifficulty = false;
  settings.checkTimestamps = true;
  core node(currency, logger, std::unique_ptr<IBlockchainStorage>(new MemoryBlockchainStorage()), settings);
  TestChain chain(currency);
  std::vector<Block> blocks{chain.first()};
  ASSERT_TRUE(node.initWithFirstBlock(blocks.back()));
  auto add = [&](const Block& b) {
    block_verification_context bvc;
    node.handle_incoming_block(b, bvc, false, false);
    return bvc;
  };
  // Filling the whole window on top of the first block gives the median check a full set of
  // timestamps to work on.
  for (size_t i = 0; i < currency.timestampCheckWindow(); ++i) {
    blocks.push_back(chain.next(blocks.back()));
    ASSERT_TRUE(add(blocks.back()).addedToMainChain) << i;
  }
  uint64_t difficulty = 0;
  ASSERT_TRUE(node.getBlockDifficulty(node.get_current_blockchain_height() - 1, difficulty));
  EXPECT_GE(difficulty, 1u);

  std::vector<uint64_t> last;
  // There is one block more than the window holds, so this starts at index 1 and leaves out the
  // first block.
  for (size_t i = blocks.size() - currency.timestampCheckWindow(); i < blocks.size(); ++i) {
    last.push_back(blocks[i].timestamp);
  }
  const uint64_t median = Common::medianValue(last);
  // All three candidates build on the same tip. The two rejected ones don't move it, so the median
  // computed above still holds for the last; the accepted one must come last.
  Block early = chain.next(blocks.back());
  early.timestamp = median - 1;
  EXPECT_TRUE(add(early).verificationFailed);
  Block future = chain.next(blocks.back());
  // The extra 100 keeps the block beyond the limit even if the clock advances a little before the
  // core reads it.
  future.timestamp = static_cast<uint64_t>(std::time(nullptr)) + currency.blockFutureTimeLimit() + 100;
  EXPECT_TRUE(add(future).verificationFailed);
  Block onMedian = chain.next(blocks.back());
  // A timestamp equal to the median passes while median - 1 fails, so the lower bound is
  // inclusive.
  onMedian.timestamp = median;
  EXPECT_TRUE(add(onMedian).addedToMainChain);
}

TEST_F(CoreChain, PoolChangesNameWhatTheClientLacksAndWhatLeft) {
  start(12);
  const Transaction t1 = spendBlock(1);
  const Transaction t2 = spendBlock(2);
  const Transaction t3 = spendBlock(3);
  for (const Transaction& tx : {t1, t2, t3}) {
    ASSERT_TRUE(addTx(tx).addedToPool);
  }
  const Crypto::Hash i1 = getObjectHash(t1), i2 = getObjectHash(t2), i3 = getObjectHash(t3);
  Crypto::Hash gone1{}, gone2{};
  // The first bytes fix the id order: gone2 (0x11) sorts before gone1 (0xee), whichever order the
  // client sends them in.
  gone1.data[0] = 0xee;
  gone2.data[0] = 0x11;
  struct Case {
    const char* what;
    std::vector<Crypto::Hash> known;
    std::vector<Crypto::Hash> added;    // in the pool's arrival order
    std::vector<Crypto::Hash> deleted;  // in id order, each once
  };
  const Case cases[] = {
      {"an empty client", {}, {i1, i2, i3}, {}},
      {"a client that knows the pool", {i3, i1, i2}, {}, {}},
      {"a client that knows part of it and ids gone", {gone1, i2, gone2}, {i1, i3}, {gone2, gone1}},
      {"ids sent twice", {gone1, i1, gone1, i1}, {i2, i3}, {gone1}},
      {"only gone ids", {gone2, gone1}, {i1, i2, i3}, {gone2, gone1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The return value only says whether the client's tail is the current one. With gone1 as a
    // tail that matches no block it is false, yet both lists must be filled just the same.
    for (const Crypto::Hash& tail : {m_core.get_tail_id(), gone1}) {
      std::vector<Transaction> added;
      std::vector<Crypto::Hash> deleted;
      EXPECT_EQ(tail == m_core.get_tail_id(), m_core.getPoolChanges(tail, c.known, added, deleted));
      std::vector<Crypto::Hash> addedIds;
      for (const Transaction& tx : added) {
        addedIds.push_back(getObjectHash(tx));
      }
      EXPECT_EQ(c.added, addedIds);
      EXPECT_EQ(c.deleted, deleted);

      std::vector<TransactionPrefixInfo> lite;
      // The vector is reused, so it is emptied to let the next comparison see only what the lite
      // call produced.
      deleted.clear();
      EXPECT_EQ(tail == m_core.get_tail_id(), m_core.getPoolChangesLite(tail, c.known, lite, deleted));
      addedIds.clear();
      for (const TransactionPrefixInfo& info : lite) {
        addedIds.push_back(info.txHash);
      }
      EXPECT_EQ(c.added, addedIds);
      EXPECT_EQ(c.deleted, deleted);
    }
    std::vector<Transaction> added;
    std::vector<Crypto::Hash> deleted;
    // This overload takes no tail. Contents and order were compared above, so the number of added
    // transactions is enough here.
    m_core.getPoolChanges(c.known, added, deleted);
    EXPECT_EQ(c.added.size(), added.size());
    EXPECT_EQ(c.deleted, deleted);
  }
}

}  // namespace
}  // namespace CoreTests
