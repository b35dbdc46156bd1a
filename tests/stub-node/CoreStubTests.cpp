/*
 * Pins down what the core and protocol-query stubs answer, working on plain in-memory objects.
 * Blocks and pool transactions are put in first and then looked up by id, height or contained
 * transaction, while the setters fix what later calls report. Each test builds its own stub, but
 * inside a test the state adds up: blocks, pool entries, set results and reused out lists carry
 * over from one check to the next, so the checks depend on their order.
 */
#include <gtest/gtest.h>

#include "stub-node/StubTestSupport.h"
#include "unit-support/ICoreStub.h"
#include "unit-support/IQuorvelProtocolQueryStub.h"

namespace {

using namespace Quorvel;
using StubTests::plainTransaction;

// The height lives only in the base input. The nonce gives a second block at the same height
// another id, as with blockAt(1) and blockAt(1, 7).
Block blockAt(uint32_t height, uint32_t nonce = 0) {
  Block block;
  block.nonce = nonce;
  block.baseTransaction.inputs.push_back(BaseInput{height});
  return block;
}

TEST(ICoreStub, freshStubKnowsNothingUntilTheSparseChainRecordsAZeroId) {
  ICoreStub core;
  EXPECT_FALSE(core.have_block(NULL_HASH));
  EXPECT_EQ(NULL_HASH, core.getBlockIdByHeight(0));
  EXPECT_TRUE(core.buildSparseChain().empty());
  // Both start at 9 so that the zeros below prove the stub wrote them.
  uint32_t total = 9, start = 9;
  EXPECT_TRUE(core.findBlockchainSupplement({}, 10, total, start).empty());
  EXPECT_EQ(0u, total);
  EXPECT_EQ(0u, start);

  Crypto::Hash any = {};
  any.data[0] = 1;
  // Asking for a sparse chain from an id changes the stub: the call without an argument returned
  // nothing above, but returns the zero id after this one.
  EXPECT_EQ(std::vector<Crypto::Hash>{NULL_HASH}, core.buildSparseChain(any));
  EXPECT_EQ(std::vector<Crypto::Hash>{NULL_HASH}, core.buildSparseChain());

  uint32_t height = 5;
  Crypto::Hash top = any;
  core.get_blockchain_top(height, top);
  EXPECT_EQ(0u, height);
  EXPECT_EQ(NULL_HASH, top);
}

TEST(ICoreStub, blocksKeepTheirFirstEntryAndRaiseTheTop) {
  const Block genesis = blockAt(0);
  ICoreStub core(genesis);
  uint32_t height = 9;
  Crypto::Hash top;
  core.get_blockchain_top(height, top);
  // The genesis block is stored, yet the top id stays zero until a block at height 1 or more
  // arrives.
  EXPECT_EQ(0u, height) << "a block at height 0 does not raise the top";
  EXPECT_EQ(NULL_HASH, top);

  Block second = blockAt(1);
  // Only the hash is listed; the transaction itself is not given to the stub. The lookup by
  // contained transaction further down works from the block's hash list alone.
  second.transactionHashes.push_back(getObjectHash(plainTransaction(1)));
  core.addBlock(second);
  core.addBlock(second);
  core.addBlock(blockAt(1, 7));  // another block at height 1: the first stays
  core.get_blockchain_top(height, top);
  EXPECT_EQ(1u, height);
  EXPECT_EQ(get_block_hash(second), top);
  EXPECT_EQ(get_block_hash(second), core.getBlockIdByHeight(1));
  // The rival block lost the place at height 1 but is still known by its id, so the lookups by
  // height and by id can disagree.
  EXPECT_TRUE(core.have_block(get_block_hash(blockAt(1, 7))));

  Crypto::Hash blockId;
  uint32_t blockHeight = 0;
  ASSERT_TRUE(core.getBlockContainingTx(getObjectHash(plainTransaction(1)), blockId, blockHeight));
  EXPECT_EQ(get_block_hash(second), blockId);
  EXPECT_EQ(1u, blockHeight);
  // The base transaction is not in transactionHashes, but it leads to its block as well.
  ASSERT_TRUE(core.getBlockContainingTx(getObjectHash(second.baseTransaction), blockId, blockHeight));
  EXPECT_FALSE(core.getBlockContainingTx(getObjectHash(plainTransaction(2)), blockId, blockHeight));

  Block out;
  ASSERT_TRUE(core.getBlockByHash(get_block_hash(second), out));
  EXPECT_EQ(second, out);
  EXPECT_TRUE(core.getBlockHeight(get_block_hash(second), blockHeight));
  EXPECT_FALSE(core.getBlockHeight(NULL_HASH, blockHeight));

  // A block without a base input is refused before anything changes.
  Block bad;
  EXPECT_THROW(core.addBlock(bad), boost::bad_get);
  EXPECT_FALSE(core.have_block(get_block_hash(bad)));

  uint32_t total = 0, start = 9;
  EXPECT_EQ((std::vector<Crypto::Hash>{get_block_hash(genesis), get_block_hash(second)}),
            core.findBlockchainSupplement({}, 2, total, start));
  // Three distinct blocks were added (genesis, second and the rival at height 1), and the total
  // counts them all, while the list above holds one id for each of the two heights.
  EXPECT_EQ(3u, total);
  EXPECT_EQ(0u, start);
}

TEST(ICoreStub, poolKeepsTheFirstCopyWhateverTheVerificationResult) {
  ICoreStub core;
  const Transaction tx = plainTransaction(1);
  const Crypto::Hash id = getObjectHash(tx);
  tx_verification_context tvc;
  EXPECT_TRUE(core.handleIncomingTransaction(tx, id, 0, tvc, false, 0));
  EXPECT_TRUE(tvc.addedToPool);
  EXPECT_FALSE(tvc.verificationFailed);
  EXPECT_TRUE(tvc.shouldBeRelayed);

  tvc = tx_verification_context();
  // The set result drives the return value and verificationFailed; addedToPool depends only on
  // whether the id was new.
  core.setPoolTxVerificationResult(false);
  // The pool goes by the id passed in, not by the transaction's own hash: a different transaction
  // under a used id counts as a duplicate.
  EXPECT_FALSE(core.handleIncomingTransaction(plainTransaction(2), id, 0, tvc, false, 0));
  EXPECT_FALSE(tvc.addedToPool) << "the same id twice: the first copy stays";
  EXPECT_TRUE(tvc.verificationFailed);

  tvc = tx_verification_context();
  const Transaction other = plainTransaction(3);
  EXPECT_FALSE(core.handleIncomingTransaction(other, getObjectHash(other), 0, tvc, false, 0));
  EXPECT_TRUE(tvc.addedToPool) << "entered the pool all the same";

  // Pool changes: unknown pool entries added, absent known ids deleted once each.
  std::vector<Transaction> added;
  std::vector<Crypto::Hash> deleted;
  EXPECT_TRUE(core.getPoolChanges(NULL_HASH, {}, added, deleted));
  EXPECT_EQ(2u, added.size());
  EXPECT_TRUE(deleted.empty());
  added.clear();
  core.setPoolChangesResult(false);
  // The id already in the pool is held back from the added list, leaving only the other
  // transaction. The set result changes the return value, not the lists.
  EXPECT_FALSE(core.getPoolChanges(NULL_HASH, {id, NULL_HASH, NULL_HASH}, added, deleted));
  EXPECT_EQ(std::vector<Transaction>{other}, added);
  EXPECT_EQ((std::vector<Crypto::Hash>{NULL_HASH, NULL_HASH}), deleted);

  std::vector<TransactionPrefixInfo> lite;
  deleted.clear();
  core.getPoolChangesLite(NULL_HASH, {id}, lite, deleted);
  ASSERT_EQ(1u, lite.size());
  EXPECT_EQ(getObjectHash(other), lite[0].txHash);
  // The cast compares the prefix part alone, which is what the lite answer carries beside the
  // hash.
  EXPECT_EQ(static_cast<const TransactionPrefix&>(other), lite[0].txPrefix);

  // Lookups: chain first, then (when asked) the pool.
  core.addTransaction(plainTransaction(5));
  std::list<Transaction> found;
  std::list<Crypto::Hash> missed;
  // The id sits in the pool, but without the last argument the pool is not searched, so it is
  // reported as missed.
  core.getTransactions({getObjectHash(plainTransaction(5)), id}, found, missed);
  EXPECT_EQ(1u, found.size());
  EXPECT_EQ(std::list<Crypto::Hash>{id}, missed);
  // The lists are not emptied between the calls: found goes in with one transaction and missed
  // with one id, and they come out with two and none.
  core.getTransactions({}, found, missed, true);
  EXPECT_EQ(2u, found.size());
  EXPECT_TRUE(missed.empty());
}

TEST(ICoreStub, cannedAnswers) {
  ICoreStub core;
  std::vector<uint32_t> indexes;
  EXPECT_FALSE(core.get_tx_outputs_gindexs(NULL_HASH, indexes));
  core.set_outputs_gindexs({1, 2}, true);
  EXPECT_TRUE(core.get_tx_outputs_gindexs(NULL_HASH, indexes));
  // The repeated call shows that the stored indexes are not used up by the first one.
  EXPECT_TRUE(core.get_tx_outputs_gindexs(NULL_HASH, indexes));
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 1, 2}), indexes) << "appended, not replaced";

  COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_response stored;
  stored.status = "OK";
  stored.outs.resize(1);
  stored.outs[0].amount = 10;
  core.set_random_outs(stored, true);
  COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_response response;
  // The old status shows that the stored response replaces what the caller passed in.
  response.status = "old";
  EXPECT_TRUE(
      core.get_random_outs_for_amounts(COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_request(), response));
  EXPECT_EQ("OK", response.status);
  ASSERT_EQ(1u, response.outs.size());
  EXPECT_EQ(10u, response.outs[0].amount);

  EXPECT_EQ(nullptr, core.get_protocol());
  EXPECT_FALSE(core.getBlock(NULL_HASH));
  EXPECT_EQ(std::make_error_code(std::errc::io_error),
            core.executeLocked([] { return std::make_error_code(std::errc::io_error); }));
  // The callable is invoked without a test for emptiness, so an empty one ends in the standard
  // library's exception.
  EXPECT_THROW(core.executeLocked(std::function<std::error_code()>()), std::bad_function_call);
}

TEST(IQuorvelProtocolQueryStub, settableState) {
  IQuorvelProtocolQueryStub query;
  EXPECT_EQ(0u, query.getPeerCount());
  EXPECT_EQ(0u, query.getObservedHeight());
  EXPECT_FALSE(query.isSynchronized());
  query.setPeerCount(3);
  query.setObservedHeight(70);
  query.setSynchronizedStatus(true);
  EXPECT_EQ(3u, query.getPeerCount());
  EXPECT_EQ(70u, query.getObservedHeight());
  EXPECT_TRUE(query.isSynchronized());
  // A null observer is refused with false, not with an exception.
  EXPECT_FALSE(query.addObserver(nullptr));
  EXPECT_FALSE(query.removeObserver(nullptr));
}

}  // namespace
