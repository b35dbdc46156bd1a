/*
 * Feeds small hand-made blocks and transactions to four chain indexes and checks what find reports
 * after adds, repeated adds and removes. The helpers at the top make inputs whose hashes can be
 * told apart, and each test starts with an empty index. Several result lists start out holding
 * hashOf(99), because find appends to the caller's list and a failed lookup must leave it as it
 * was.
 */
#include <gtest/gtest.h>

#include <vector>

#include "chain/BlockchainIndexes.h"
#include "chain/TransactionExtra.h"

namespace {

using namespace Quorvel;

// Different seeds give different hashes, and the fixed last byte keeps even seed 0 from giving an
// all-zero hash.
Crypto::Hash hashOf(uint8_t seed) {
  Crypto::Hash hash = {};
  hash.data[0] = seed;
  hash.data[31] = 0x5a;
  return hash;
}

// The base input carries the height the indexes file the block under, and the nonce gives two
// blocks at one height different hashes. In the generated totals such a block counts as
// transactions + 1, for its base transaction.
Block blockAt(uint32_t height, size_t transactions, uint32_t nonce = 0) {
  Block block;
  block.nonce = nonce;
  block.baseTransaction.inputs.push_back(BaseInput{height});
  for (size_t i = 0; i < transactions; ++i) {
    block.transactionHashes.push_back(hashOf(static_cast<uint8_t>(i + 1)));
  }
  return block;
}

// Different unlock values give transactions that share a payment id different hashes.
Transaction transactionWithPaymentId(const Crypto::Hash& paymentId, uint64_t unlock) {
  Transaction tx;
  tx.lockUntil = unlock;
  std::vector<uint8_t> nonce;
  setPaymentIdToTransactionExtraNonce(nonce, paymentId);
  // EXPECT rather than ASSERT, because a fatal assertion returns no value and cannot be used in a
  // function that returns a Transaction.
  EXPECT_TRUE(addExtraNonceToTransactionExtra(tx.extra, nonce));
  return tx;
}

TEST(PaymentIdIndex, findsTransactionsByPaymentIdInOrderAdded) {
  PaymentIdIndex index;
  const Transaction a = transactionWithPaymentId(hashOf(1), 1);
  const Transaction b = transactionWithPaymentId(hashOf(1), 2);
  const Transaction c = transactionWithPaymentId(hashOf(2), 3);
  Transaction plain;

  EXPECT_TRUE(index.add(a));
  EXPECT_TRUE(index.add(b));
  EXPECT_TRUE(index.add(c));
  EXPECT_FALSE(index.add(a)) << "a second add of the same transaction is refused";
  EXPECT_FALSE(index.add(plain)) << "no payment id, nothing to index";

  std::vector<Crypto::Hash> found = {hashOf(99)};
  ASSERT_TRUE(index.find(hashOf(1), found));
  EXPECT_EQ((std::vector<Crypto::Hash>{hashOf(99), getObjectHash(a), getObjectHash(b)}), found);

  std::vector<Crypto::Hash> none = {hashOf(99)};
  EXPECT_FALSE(index.find(hashOf(3), none));
  EXPECT_EQ(std::vector<Crypto::Hash>{hashOf(99)}, none);

  EXPECT_TRUE(index.remove(a));
  EXPECT_FALSE(index.remove(a));
  found.clear();
  ASSERT_TRUE(index.find(hashOf(1), found));
  EXPECT_EQ(std::vector<Crypto::Hash>{getObjectHash(b)}, found);
  EXPECT_TRUE(index.remove(b));
  EXPECT_FALSE(index.find(hashOf(1), found));
}

TEST(TimestampTransactionsIndex, idsByTimestampWithLimitAndCount) {
  TimestampTransactionsIndex index;
  // Timestamps 10, 20, 20, 30, 40 (the two at 20 in the order added).
  ASSERT_TRUE(index.add(20, hashOf(2)));
  ASSERT_TRUE(index.add(10, hashOf(1)));
  ASSERT_TRUE(index.add(40, hashOf(5)));
  ASSERT_TRUE(index.add(20, hashOf(3)));
  ASSERT_TRUE(index.add(30, hashOf(4)));
  EXPECT_FALSE(index.add(30, hashOf(4)));
  EXPECT_TRUE(index.add(31, hashOf(4))) << "the same id at another timestamp is another entry";
  // Taken out again so that the cases below still find five entries.
  ASSERT_TRUE(index.remove(31, hashOf(4)));
  EXPECT_FALSE(index.remove(31, hashOf(4)));

  struct Case {
    uint64_t begin, end, limit;
    uint64_t count;
    std::vector<uint8_t> ids;
  };
  // A range without a match still succeeds, with count 0. Limit 0 lists nothing but still counts:
  // 15..25 holds both entries at 20, so the count is 2.
  const Case cases[] = {
      {0, 100, 100, 5, {1, 2, 3, 4, 5}},
      {0, 100, 2, 5, {1, 2}},       // the limit cuts the list, not the count
      {20, 30, 100, 3, {2, 3, 4}},  // both ends included
      {21, 29, 100, 0, {}},
      {15, 25, 0, 2, {}},
      {40, 40, 1, 1, {5}},
      {41, UINT64_MAX, 10, 0, {}},
  };
  for (const Case& c : cases) {
    std::vector<Crypto::Hash> hashes = {hashOf(99)};
    uint64_t count = 12345;
    ASSERT_TRUE(index.find(c.begin, c.end, c.limit, hashes, count)) << c.begin << ".." << c.end;
    EXPECT_EQ(c.count, count) << c.begin << ".." << c.end;
    std::vector<Crypto::Hash> expected = {hashOf(99)};
    for (uint8_t id : c.ids) {
      expected.push_back(hashOf(id));
    }
    EXPECT_EQ(expected, hashes) << c.begin << ".." << c.end << " limit " << c.limit;
  }

  // A reversed range is refused and writes nothing.
  std::vector<Crypto::Hash> hashes;
  uint64_t count = 777;
  EXPECT_FALSE(index.find(30, 20, 10, hashes, count));
  EXPECT_TRUE(hashes.empty());
  EXPECT_EQ(777u, count);
}

TEST(GeneratedTransactionsIndex, runningTotalsFollowTheChainItIsFed) {
  GeneratedTransactionsIndex index;
  uint64_t total = 42;
  EXPECT_FALSE(index.find(0, total));
  EXPECT_EQ(42u, total);

  EXPECT_FALSE(index.add(blockAt(1, 0))) << "a gap is refused";
  ASSERT_TRUE(index.add(blockAt(0, 0)));
  ASSERT_TRUE(index.add(blockAt(1, 2)));
  ASSERT_TRUE(index.add(blockAt(2, 1)));
  // Each block adds its base transaction and its listed ones: 1, then 1 + 3 = 4, then 4 + 2 = 6.
  const uint64_t expected[] = {1, 4, 6};
  for (uint32_t h = 0; h < 3; ++h) {
    ASSERT_TRUE(index.find(h, total));
    EXPECT_EQ(expected[h], total) << h;
  }
  EXPECT_FALSE(index.find(3, total));

  // A block at a recorded height replaces it and drops what lies above (a cut chain
  // that grows again).
  ASSERT_TRUE(index.add(blockAt(1, 0, 7)));
  ASSERT_TRUE(index.find(1, total));
  // One transaction from height 0 plus the base transaction of the replacement, which lists no
  // others.
  EXPECT_EQ(2u, total);
  EXPECT_FALSE(index.find(2, total));

  Block noBase;
  EXPECT_FALSE(index.add(noBase));
  EXPECT_FALSE(index.remove(blockAt(0, 0))) << "only the highest block can be removed";
  // The recorded block has nonce 7 and this one nonce 0, so remove matches by height here and not
  // by block hash.
  EXPECT_TRUE(index.remove(blockAt(1, 0)));
  EXPECT_FALSE(index.find(1, total));
  EXPECT_TRUE(index.find(0, total));
}

TEST(OrphanBlocksIndex, orphansByHeight) {
  OrphanBlocksIndex index;
  const Block a = blockAt(5, 0, 1);
  const Block b = blockAt(5, 0, 2);
  const Block c = blockAt(6, 0, 3);
  EXPECT_TRUE(index.add(a));
  EXPECT_TRUE(index.add(b));
  EXPECT_TRUE(index.add(c));
  EXPECT_FALSE(index.add(a));
  EXPECT_FALSE(index.add(Block())) << "a block without a base input claims no height";

  std::vector<Crypto::Hash> hashes = {hashOf(99)};
  ASSERT_TRUE(index.find(5, hashes));
  EXPECT_EQ((std::vector<Crypto::Hash>{hashOf(99), get_block_hash(a), get_block_hash(b)}), hashes);
  hashes.clear();
  ASSERT_TRUE(index.find(6, hashes));
  EXPECT_EQ(std::vector<Crypto::Hash>{get_block_hash(c)}, hashes);
  // Emptied first because find appends; otherwise the result from height 6 would hide whether the
  // failed lookup wrote anything.
  hashes.clear();
  EXPECT_FALSE(index.find(4, hashes));
  EXPECT_TRUE(hashes.empty());

  EXPECT_TRUE(index.remove(a));
  EXPECT_FALSE(index.remove(a));
  ASSERT_TRUE(index.find(5, hashes));
  EXPECT_EQ(std::vector<Crypto::Hash>{get_block_hash(b)}, hashes);
  // Block c at height 6 was not removed before, so the failed lookup that follows is the work of
  // clear.
  index.clear();
  EXPECT_FALSE(index.find(6, hashes));
}

}  // namespace
