/*
 * Drives a fresh TestBlockchainGenerator through mining, pool, cut, orphan and lookup calls, then
 * checks the resulting chain through the generator's own query methods. The Generator fixture
 * gives each test its own generator, whose chain starts with the genesis block and one mined
 * block, so literal sizes and heights below count from two. Tests that compare before and after
 * hold a copy of the chain, which later calls cannot alter. Output indexes are counted per amount
 * and per output kind, so tests needing exact indexes use an amount that nothing else pays.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <numeric>

#include "chain/TransactionExtra.h"
#include "chain/TransactionUtils.h"
#include "stub-node/StubTestSupport.h"
#include "unit-support/TestBlockchainGenerator.h"
#include "unit-support/TransactionForAddressCreator.h"

namespace {

using namespace Quorvel;
using StubTests::plainTransaction;

// A block's height is read from the first input of its base transaction. A missing input makes
// at() throw and an input of another type makes boost::get throw, so a malformed block fails the
// test instead of yielding a wrong height.
uint32_t heightOf(const Block& block) {
  return boost::get<BaseInput>(block.baseTransaction.inputs.at(0)).height;
}

// CurrencyFixture is a base rather than a member so that the currency is built before the
// generator that receives it and destroyed after it.
class Generator : public testing::Test, public StubTests::CurrencyFixture {
public:
  // Members are initialised in declaration order, so the clock is read before the generator mines
  // its first block. The receiver has no keys until the constructor body runs.
  Generator() : before(static_cast<uint64_t>(time(nullptr))), generator(currency) { receiver.generate(); }

  // Asks a separate creator for the amount, so the tests hold no copy of the number. The check is
  // EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  uint64_t sourceAmount() {
    TransactionForAddressCreator creator;
    EXPECT_TRUE(creator.init());
    return creator.sourceAmount();
  }

  // Lower bound for the first mined block's timestamp; it must stay declared above the generator.
  uint64_t before;
  TestBlockchainGenerator generator;
  AccountBase receiver;
};

TEST_F(Generator, startsWithGenesisAndOneMinedBlock) {
  // Upper bound for the timestamp, read after the fixture has built the chain. Both bounds are
  // whole seconds and can equal the block's time, hence the inclusive comparisons.
  const uint64_t after = static_cast<uint64_t>(time(nullptr));
  const auto chain = generator.getBlockchain();
  ASSERT_EQ(2u, chain.size());
  EXPECT_EQ(currency.genesisBlockHash(), get_block_hash(chain[0]));
  EXPECT_EQ(1u, heightOf(chain[1]));
  EXPECT_EQ(get_block_hash(chain[0]), chain[1].parentBlockHash);
  EXPECT_GE(chain[1].timestamp, before);
  EXPECT_LE(chain[1].timestamp, after);

  // Block 1 pays the miner account.
  std::vector<size_t> outs;
  uint64_t money = 0;
  ASSERT_TRUE(
      lookup_acc_outs(generator.getMinerAccount().getAccountKeys(), chain[1].baseTransaction, outs, money));
  // Equal counts mean that every output of the base transaction belongs to the miner, not just
  // some of them.
  EXPECT_EQ(chain[1].baseTransaction.outputs.size(), outs.size());
  EXPECT_GT(money, 0u);
}

TEST_F(Generator, rewardTransactionPaysTheSourceInDecimalDigitsLowestFirst) {
  const uint64_t amount = sourceAmount();
  const size_t blocksBefore = generator.getBlockchainSize();
  ASSERT_TRUE(generator.getBlockRewardForAddress(receiver.getAccountKeys().address));

  const auto chain = generator.getBlockchain();
  ASSERT_EQ(blocksBefore + 1, chain.size());
  ASSERT_EQ(1u, chain.back().transactionHashes.size());
  // Heights start at 0, so a block added to a chain of N blocks has height N.
  EXPECT_EQ(blocksBefore, heightOf(chain.back()));

  Transaction tx;
  ASSERT_TRUE(generator.getTransactionByHash(chain.back().transactionHashes[0], tx));
  // The unlock height is ten above the height of the block that carries the transaction: here the
  // block lands at height 2 and the outputs unlock at 12.
  EXPECT_EQ(blocksBefore + 10, tx.lockUntil);

  std::vector<uint64_t> expected;
  // Splits the amount into its non-zero decimal digits from the lowest up: 1050 gives 50 and then
  // 1000, with nothing for the zeros. For a twenty-digit amount order wraps only after the last
  // digit has been used.
  for (uint64_t rest = amount, order = 1; rest != 0; rest /= 10, order *= 10) {
    if (rest % 10 != 0) {
      expected.push_back(rest % 10 * order);
    }
  }
  std::vector<uint64_t> amounts;
  for (const auto& output : tx.outputs) {
    amounts.push_back(output.amount);
  }
  // The vectors are compared element by element, so the order of the outputs is checked along with
  // their amounts.
  EXPECT_EQ(expected, amounts);
  EXPECT_EQ(amount, std::accumulate(amounts.begin(), amounts.end(), uint64_t(0)));

  std::vector<size_t> outs;
  uint64_t money = 0;
  ASSERT_TRUE(lookup_acc_outs(receiver.getAccountKeys(), tx, outs, money));
  EXPECT_EQ(tx.outputs.size(), outs.size());
  EXPECT_EQ(amount, money);
}

TEST_F(Generator, severalRewardTransactionsShareOneBlockAndOneUnlockTime) {
  const size_t blocksBefore = generator.getBlockchainSize();
  ASSERT_TRUE(generator.generateTransactionsInOneBlock(receiver.getAccountKeys().address, 3));
  auto chain = generator.getBlockchain();
  ASSERT_EQ(blocksBefore + 1, chain.size());
  ASSERT_EQ(3u, chain.back().transactionHashes.size());
  // Every listed hash must resolve to a stored transaction, and all three share the unlock height
  // derived from the one block that holds them.
  for (const auto& hash : chain.back().transactionHashes) {
    Transaction tx;
    ASSERT_TRUE(generator.getTransactionByHash(hash, tx));
    EXPECT_EQ(blocksBefore + 10, tx.lockUntil);
  }

  // A count of zero still mines a block, with an empty transaction list: the chain goes from 2 to
  // 3 blocks above and to 4 here.
  ASSERT_TRUE(generator.generateTransactionsInOneBlock(receiver.getAccountKeys().address, 0));
  chain = generator.getBlockchain();
  ASSERT_EQ(blocksBefore + 2, chain.size());
  EXPECT_TRUE(chain.back().transactionHashes.empty());
}

TEST_F(Generator, failedTransactionConstructionAddsNothing) {
  const auto chainBefore = generator.getBlockchain();
  AccountPublicAddress bad;
  // Neither key is a curve point, so no output can be derived for this address and construction
  // fails before there is anything to put in a block.
  bad.spendingPublicKey = StubTests::notAPoint();
  bad.viewingPublicKey = StubTests::notAPoint();

  EXPECT_FALSE(generator.getBlockRewardForAddress(bad));
  EXPECT_FALSE(generator.generateTransactionsInOneBlock(bad, 2));
  // More than the ring source holds: outputs would exceed inputs.
  EXPECT_FALSE(generator.getSingleOutputTransaction(receiver.getAccountKeys().address, sourceAmount() + 1));

  // Compares whole blocks, so a replaced or altered block would show as well as an added one.
  EXPECT_EQ(chainBefore, generator.getBlockchain());
  // The next block is built on the unchanged top and numbers its outputs as if nothing
  // had been tried.
  ASSERT_TRUE(generator.generateEmptyBlocks(1));
  const auto chain = generator.getBlockchain();
  EXPECT_EQ(get_block_hash(chainBefore.back()), chain.back().parentBlockHash);
  std::vector<uint32_t> indexes;
  ASSERT_TRUE(
      generator.getTransactionGlobalIndexesByHash(getObjectHash(chain.back().baseTransaction), indexes));
  ASSERT_FALSE(indexes.empty());
  // The chain now has 3 blocks, so index 1 is expected: block 1 took index 0 for this amount. A
  // number used up by one of the failed attempts would push the index higher.
  EXPECT_EQ(chain.size() - 2, indexes[0]) << "one earlier output of this amount per mined block";
}

TEST_F(Generator, singleOutputTransactionPaysExactlyTheAmount) {
  // 1234 stays one output here; the digit split used for rewards would give 4, 30, 200 and 1000.
  ASSERT_TRUE(generator.getSingleOutputTransaction(receiver.getAccountKeys().address, 1234));
  const auto chain = generator.getBlockchain();
  ASSERT_EQ(1u, chain.back().transactionHashes.size());
  Transaction tx;
  ASSERT_TRUE(generator.getTransactionByHash(chain.back().transactionHashes[0], tx));
  ASSERT_EQ(1u, tx.outputs.size());
  EXPECT_EQ(1234u, tx.outputs[0].amount);
  EXPECT_EQ(0u, tx.lockUntil);
}

TEST_F(Generator, globalIndexesNumberBlockTransactionsBeforeTheBaseTransaction) {
  ASSERT_TRUE(generator.getBlockRewardForAddress(receiver.getAccountKeys().address));
  const auto chain = generator.getBlockchain();
  const Block& block = chain.back();
  Transaction reward;
  ASSERT_TRUE(generator.getTransactionByHash(block.transactionHashes[0], reward));

  std::vector<uint32_t> rewardIndexes, baseIndexes;
  ASSERT_TRUE(generator.getTransactionGlobalIndexesByHash(getObjectHash(reward), rewardIndexes));
  ASSERT_TRUE(generator.getTransactionGlobalIndexesByHash(getObjectHash(block.baseTransaction), baseIndexes));
  // The index list runs parallel to the outputs, one index for each, which is what lets the loop
  // below use the same position in both.
  ASSERT_EQ(reward.outputs.size(), rewardIndexes.size());
  ASSERT_EQ(block.baseTransaction.outputs.size(), baseIndexes.size());

  // For every amount both pay, the base transaction's output comes right after.
  size_t shared = 0;
  // Compares each base output with each reward output. The difference of exactly one relies on an
  // amount occurring once per transaction, as it does in a digit split: if the reward's output of
  // an amount has index 4, the base transaction's has 5.
  for (size_t b = 0; b < block.baseTransaction.outputs.size(); ++b) {
    for (size_t r = 0; r < reward.outputs.size(); ++r) {
      if (reward.outputs[r].amount == block.baseTransaction.outputs[b].amount) {
        EXPECT_EQ(rewardIndexes[r] + 1, baseIndexes[b]) << reward.outputs[r].amount;
        ++shared;
      }
    }
  }
  // Without a shared amount the loop would compare nothing and the test would pass without proving
  // the order.
  EXPECT_GT(shared, 0u) << "the reward and the base transaction share some digit amounts";

  // Never indexed: false and the list untouched.
  std::vector<uint32_t> untouched{7};
  EXPECT_FALSE(generator.getTransactionGlobalIndexesByHash(getObjectHash(plainTransaction(5)), untouched));
  EXPECT_EQ(std::vector<uint32_t>{7}, untouched);
}

TEST_F(Generator, keyAndMultisignatureOutputsAreNumberedApart) {
  Transaction tx = plainTransaction(1);
  const uint64_t amount = 7777;  // paid by nothing else
  tx.outputs.push_back(
      TransactionOutput{amount, KeyOutput{receiver.getAccountKeys().address.spendingPublicKey}});
  MultisignatureOutput msig;
  // One transaction carries a key output and two multisignature outputs of the same amount, so
  // only the output kind can separate their numbering.
  msig.keys = {receiver.getAccountKeys().address.spendingPublicKey,
               receiver.getAccountKeys().address.viewingPublicKey};
  msig.requiredSignatureCount = 2;
  msig.term = 9;
  tx.outputs.push_back(TransactionOutput{amount, msig});
  tx.outputs.push_back(TransactionOutput{amount, msig});
  ASSERT_TRUE(generator.addTxToBlockchain(tx));

  std::vector<uint32_t> indexes;
  ASSERT_TRUE(generator.getTransactionGlobalIndexesByHash(getObjectHash(tx), indexes));
  // The key output is number 0 in its own list and the multisignature outputs are 0 and 1 in
  // theirs. A single shared list would give 0, 1, 2.
  EXPECT_EQ((std::vector<uint32_t>{0, 0, 1}), indexes);

  MultisignatureOutput out;
  ASSERT_TRUE(generator.getMultisignatureOutputByGlobalIndex(amount, 1, out));
  EXPECT_EQ(msig, out);
  EXPECT_FALSE(generator.getMultisignatureOutputByGlobalIndex(amount, 2, out))
      << "index equal to the list length";
  EXPECT_FALSE(generator.getMultisignatureOutputByGlobalIndex(amount + 1, 0, out));

  std::vector<std::pair<uint32_t, Crypto::PublicKey>> keys;
  // Up to ten are requested and one comes back, so the two multisignature outputs of this amount
  // are not offered as key outputs.
  ASSERT_TRUE(generator.getKeyOutputsForAmount(amount, 10, keys));
  ASSERT_EQ(1u, keys.size());
  EXPECT_EQ(0u, keys[0].first);
  EXPECT_EQ(receiver.getAccountKeys().address.spendingPublicKey, keys[0].second);
}

TEST_F(Generator, poolSymmetricDifference) {
  // The seeds differ, so the three hashes differ. The third transaction is never put into the
  // pool.
  const Transaction a = plainTransaction(1), b = plainTransaction(2), x = plainTransaction(3);
  generator.putTxToPool(a);
  generator.putTxToPool(b);
  generator.putTxToPool(b);  // one entry

  // A stale tail: the flag is false and nothing else is written.
  bool actual = true;
  // Both vectors start non-empty, so clearing, appending or overwriting would be noticed.
  std::vector<Transaction> added{x};
  std::vector<Crypto::Hash> deleted{getObjectHash(x)};
  // NULL_HASH is not the hash of the top block, so the caller's view of the chain counts as
  // outdated.
  generator.getPoolSymmetricDifference({getObjectHash(a)}, NULL_HASH, actual, added, deleted);
  EXPECT_FALSE(actual);
  EXPECT_EQ(std::vector<Transaction>{x}, added);
  EXPECT_EQ(std::vector<Crypto::Hash>{getObjectHash(x)}, deleted);

  // The current tail, known {A, X} against the pool {A, B}: B is added (behind what the
  // vector held) and deleted becomes {X} (replacing what it held).
  added = {x};
  deleted = {getObjectHash(a), getObjectHash(b)};
  generator.getPoolSymmetricDifference({getObjectHash(a), getObjectHash(x)}, generator.getTopBlockHash(),
                                       actual, added, deleted);
  EXPECT_TRUE(actual);
  EXPECT_EQ((std::vector<Transaction>{x, b}), added);
  EXPECT_EQ(std::vector<Crypto::Hash>{getObjectHash(x)}, deleted);

  // Nothing known: the whole pool is new, nothing deleted.
  added.clear();
  // The added list is cleared first because the call appends to it. The deleted list still holds a
  // hash from the previous call and must come back empty.
  generator.getPoolSymmetricDifference({}, generator.getTopBlockHash(), actual, added, deleted);
  EXPECT_EQ(2u, added.size());
  EXPECT_TRUE(deleted.empty());
}

TEST_F(Generator, poolGoesIntoOneBlockAndEmptyPoolsStillMakeOne) {
  generator.putTxToPool(plainTransaction(1));
  generator.putTxToPool(plainTransaction(2));
  size_t size = generator.getBlockchainSize();
  ASSERT_TRUE(generator.putTxPoolToBlockchain());
  ASSERT_EQ(size + 1, generator.getBlockchainSize());
  Block top;
  // The size before mining is also the position of the new block.
  ASSERT_TRUE(generator.getBlockAt(static_cast<uint32_t>(size), top));
  EXPECT_EQ(2u, top.transactionHashes.size());
  Transaction tx;
  // Found without the pool flag, so the transaction is now known as a block transaction.
  EXPECT_TRUE(generator.getTransactionByHash(getObjectHash(plainTransaction(1)), tx));

  // The empty block also shows that the first call drained the pool; leftover transactions would
  // be listed again here.
  ASSERT_TRUE(generator.putTxPoolToBlockchain());
  ASSERT_EQ(size + 2, generator.getBlockchainSize());
  ASSERT_TRUE(generator.getBlockAt(static_cast<uint32_t>(size + 1), top));
  EXPECT_TRUE(top.transactionHashes.empty());

  generator.putTxToPool(plainTransaction(3));
  generator.clearTxPool();
  // The lookup is told to search the pool too, so a miss means that clearing removed the
  // transaction.
  EXPECT_FALSE(generator.getTransactionByHash(getObjectHash(plainTransaction(3)), tx, true));
}

TEST_F(Generator, transactionLookupAsksThePoolOnlyWhenTold) {
  const Transaction pooled = plainTransaction(11);
  generator.putTxToPool(pooled);
  // Prefilled with a different transaction to show that a failed lookup leaves the output argument
  // as it was.
  Transaction tx = plainTransaction(99);
  EXPECT_FALSE(generator.getTransactionByHash(getObjectHash(pooled), tx));
  EXPECT_EQ(plainTransaction(99), tx);
  ASSERT_TRUE(generator.getTransactionByHash(getObjectHash(pooled), tx, true));
  EXPECT_EQ(pooled, tx);
}

TEST_F(Generator, cutBlockchainKeepsTransactionsAndRefusesCutsThatWouldChangeNothingOrEverything) {
  ASSERT_TRUE(generator.getBlockRewardForAddress(receiver.getAccountKeys().address));
  ASSERT_TRUE(generator.generateEmptyBlocks(3));
  const auto chain = generator.getBlockchain();
  // Two starting blocks, one reward block and three empty ones; the reward block is therefore at
  // position 2.
  ASSERT_EQ(6u, chain.size());
  const Crypto::Hash rewardHash = chain[2].transactionHashes.at(0);

  // Beyond the end, at the end, and the genesis block: nothing changes.
  EXPECT_FALSE(generator.cutBlockchain(100));
  EXPECT_FALSE(generator.cutBlockchain(6));
  EXPECT_FALSE(generator.cutBlockchain(0));
  EXPECT_EQ(chain, generator.getBlockchain());

  // The argument is the number of blocks to keep, which is also the height of the first block
  // removed: blocks 0 and 1 stay.
  ASSERT_TRUE(generator.cutBlockchain(2));
  EXPECT_EQ(2u, generator.getBlockchainSize());
  Transaction tx;
  // The block that held the reward is gone, yet the transaction and its indexes can still be
  // looked up by hash.
  EXPECT_TRUE(generator.getTransactionByHash(rewardHash, tx));
  std::vector<uint32_t> indexes;
  EXPECT_TRUE(generator.getTransactionGlobalIndexesByHash(rewardHash, indexes));

  // Growth resumes from the new top, heights equal to positions.
  ASSERT_TRUE(generator.generateEmptyBlocks(2));
  const auto grown = generator.getBlockchain();
  ASSERT_EQ(4u, grown.size());
  for (uint32_t h = 0; h < grown.size(); ++h) {
    EXPECT_EQ(h, heightOf(grown[h]));
  }
  EXPECT_EQ(get_block_hash(chain[1]), grown[2].parentBlockHash);
  // The old block at height 2 listed the reward transaction and the new one is empty, so equal
  // hashes would mean that the cut block had survived.
  EXPECT_NE(get_block_hash(chain[2]), get_block_hash(grown[2]));
}

// A transaction mined again after a cut (as after a reorganisation) is known by the indexes
// of its new place only: a wallet that kept the old ones would spend an output the chain
// no longer has there. The old entries stay taken in the per-amount list.
TEST_F(Generator, transactionAddedAgainAfterACutHasItsNewGlobalIndexesOnly) {
  Transaction tx = plainTransaction(2);
  const uint64_t amount = 6666;  // paid by nothing else
  tx.outputs.push_back(
      TransactionOutput{amount, KeyOutput{receiver.getAccountKeys().address.spendingPublicKey}});
  // Cutting back to this size removes just the block added in each round.
  const uint32_t height = static_cast<uint32_t>(generator.getBlockchainSize());
  std::vector<uint32_t> indexes;
  for (uint32_t round = 0; round < 3; ++round) {
    ASSERT_TRUE(generator.addTxToBlockchain(tx)) << round;
    ASSERT_TRUE(generator.getTransactionGlobalIndexesByHash(getObjectHash(tx), indexes)) << round;
    // Earlier entries keep their numbers, so the rounds yield 0, 1 and 2. The vector is reused, so
    // a call that appended would give two elements in the second round and fail.
    EXPECT_EQ(std::vector<uint32_t>{round}, indexes) << "added " << round + 1 << " times";
    ASSERT_TRUE(generator.cutBlockchain(height)) << round;
  }
  std::vector<std::pair<uint32_t, Crypto::PublicKey>> keys;
  ASSERT_TRUE(generator.getKeyOutputsForAmount(amount, 10, keys));
  // All three entries remain in the list for this amount, although the last cut has removed the
  // transaction from the chain again.
  EXPECT_EQ(3u, keys.size());
}

TEST_F(Generator, indexesAnswerForTheChain) {
  // Payment ids of block transactions.
  Transaction withId = plainTransaction(1);
  Crypto::Hash paymentId = {};
  paymentId.data[0] = 0x42;
  std::vector<uint8_t> nonce;
  setPaymentIdToTransactionExtraNonce(nonce, paymentId);
  // The payment id is wrapped in a nonce and the nonce goes into the extra field. This must happen
  // before the transaction is added, because the extra is part of what is hashed.
  ASSERT_TRUE(addExtraNonceToTransactionExtra(withId.extra, nonce));
  ASSERT_TRUE(generator.addTxToBlockchain(withId));
  std::vector<Crypto::Hash> ids;
  ASSERT_TRUE(generator.getTransactionIdsByPaymentId(paymentId, ids));
  EXPECT_EQ(std::vector<Crypto::Hash>{getObjectHash(withId)}, ids);

  // Generated transactions: 1 per block plus the listed ones.
  uint64_t total = 0;
  // Height 2 covers three blocks with one base transaction each, plus the one carrying the payment
  // id, which makes 4. Height 3 is past the top and is refused.
  ASSERT_TRUE(generator.getGeneratedTransactionsNumber(2, total));
  EXPECT_EQ(4u, total);
  EXPECT_FALSE(generator.getGeneratedTransactionsNumber(3, total));

  // Block ids by timestamp.
  const auto chain = generator.getBlockchain();
  ids.clear();
  uint32_t within = 0;
  // The limit caps the list but not the count: three blocks match and the first two, in chain
  // order, are returned.
  ASSERT_TRUE(generator.getBlockIdsByTimestamp(0, UINT64_MAX, 2, ids, within));
  EXPECT_EQ(3u, within);
  ASSERT_EQ(2u, ids.size());
  EXPECT_EQ(get_block_hash(chain[0]), ids[0]);
  ids.clear();
  // Begin and end are the same timestamp, so a match requires both ends of the range to be
  // inclusive. The count of 1 also requires that no other block shares that time.
  ASSERT_TRUE(generator.getBlockIdsByTimestamp(chain[2].timestamp, chain[2].timestamp, 10, ids, within));
  EXPECT_EQ(1u, within);
  EXPECT_EQ(std::vector<Crypto::Hash>{get_block_hash(chain[2])}, ids);

  // Pool ids: when the range is accepted, the count is the pool size and the limit caps
  // the list.
  generator.putTxToPool(plainTransaction(7));
  generator.putTxToPool(plainTransaction(8));
  ids.clear();
  uint64_t poolCount = 0;
  // A limit of 0 still reports how many transactions the pool holds while listing none.
  ASSERT_TRUE(generator.getPoolTransactionIdsByTimestamp(0, 1, 0, ids, poolCount));
  EXPECT_EQ(2u, poolCount);
  EXPECT_TRUE(ids.empty());
  ASSERT_TRUE(generator.getPoolTransactionIdsByTimestamp(0, 1, 1, ids, poolCount));
  EXPECT_EQ(1u, ids.size());
  poolCount = 55;
  // The range begins after it ends, so it is refused and the single id from the previous call
  // stays in the list.
  EXPECT_FALSE(generator.getPoolTransactionIdsByTimestamp(2, 1, 5, ids, poolCount));
  EXPECT_EQ(1u, ids.size());
}

TEST_F(Generator, orphansByHeight) {
  std::vector<Crypto::Hash> ids;
  EXPECT_FALSE(generator.getOrphanBlockIdsByHeight(0, ids));
  // The orphan takes height 0, which the genesis block already occupies, so the lookup below must
  // tell orphans from chain blocks at the same height.
  ASSERT_TRUE(generator.addOrphan(NULL_HASH, 0));
  ASSERT_TRUE(generator.getOrphanBlockIdsByHeight(0, ids));
  ASSERT_EQ(1u, ids.size());
  EXPECT_FALSE(generator.getOrphanBlockIdsByHeight(1, ids));
  EXPECT_EQ(2u, generator.getBlockchainSize()) << "an orphan does not enter the chain";
  const auto chain = generator.getBlockchain();
  EXPECT_NE(get_block_hash(chain[0]), ids[0]);
}

TEST_F(Generator, minerAccountCanBeReplaced) {
  AccountBase other;
  other.generate();
  generator.setMinerAccount(other);
  EXPECT_EQ(other.getAccountKeys().address, generator.getMinerAccount().getAccountKeys().address);
  // Mined after the switch, so its base transaction must pay the new account.
  ASSERT_TRUE(generator.generateEmptyBlocks(1));
  std::vector<size_t> outs;
  uint64_t money = 0;
  ASSERT_TRUE(
      lookup_acc_outs(other.getAccountKeys(), generator.getBlockchain().back().baseTransaction, outs, money));
  EXPECT_GT(money, 0u);

  // The account passed here receives the base transaction, although the generator's miner account
  // is still the other one.
  ASSERT_TRUE(generator.generateFromBaseTx(receiver));
  ASSERT_TRUE(lookup_acc_outs(receiver.getAccountKeys(), generator.getBlockchain().back().baseTransaction,
                              outs, money));
  EXPECT_GT(money, 0u);
}

}  // namespace
