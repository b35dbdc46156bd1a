/*
 * Runs three node stubs through the INode interface: a dummy with no chain, one that reads and
 * extends a generated chain, and one that also remembers relayed transactions for its pool
 * answers. The generator owns the chain and the pool, so a test changes it and looks through the
 * node, or acts on the node and looks into the generator. Callbacks run before the operation
 * returns, which lets the tests read the out values on the next line and keep counters on the
 * stack. The pool stub offers relayed transactions only after startAlternativeChain has set a
 * height to compare with.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "chain/TransactionExtra.h"
#include "stub-node/StubTestSupport.h"
#include "unit-support/INodeStubWithPoolTx.h"

namespace {

using namespace Quorvel;
using StubTests::plainTransaction;

// Counts the calls of one callback.
struct CallCounter {
  // Grows over the counter's whole life, so a counter reused for several operations holds their
  // sum.
  int calls = 0;
  // Holds the newest result only; an earlier error is overwritten by the next call.
  std::error_code last;
  INode::Callback callback() {
    // The callback keeps a pointer to this counter, so the counter must outlive the operation it
    // is handed to.
    return [this](std::error_code ec) {
      ++calls;
      last = ec;
    };
  }
};

// Calls every asynchronous operation of the node once, with arguments that either name
// nothing (`valid` false) or something the generated chain has.
void callEveryOperation(INode& node, const Crypto::Hash& knownBlock, const Crypto::Hash& knownTx,
                        const std::function<void(const std::string&, CallCounter&)>& check) {
  {
    // Each operation gets its own counter and is checked straight after it returns. A callback
    // that came later would show up here as zero calls.
    CallCounter c;
    node.init(c.callback());
    check("init", c);
  }
  {
    CallCounter c;
    // On the stubs backed by the generator this mines a block, so the operations below, and the
    // nodes tried afterwards, see a longer chain.
    node.relayTransaction(plainTransaction(77), c.callback());
    check("relayTransaction", c);
  }
  {
    CallCounter c;
    std::vector<COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_outs_for_amount> outs;
    node.getRandomOutsByAmounts({1, 2}, 3, outs, c.callback());
    check("getRandomOutsByAmounts", c);
  }
  {
    CallCounter c;
    std::vector<block_complete_entry> blocks;
    uint32_t start = 0;
    node.getNewBlocks({knownBlock}, blocks, start, c.callback());
    check("getNewBlocks", c);
  }
  {
    CallCounter c;
    std::vector<uint32_t> indexes;
    node.getTransactionOutsGlobalIndices(knownTx, indexes, c.callback());
    check("getTransactionOutsGlobalIndices", c);
  }
  {
    CallCounter c;
    std::vector<BlockShortEntry> blocks;
    uint32_t start = 0;
    node.queryBlocks({knownBlock}, 0, blocks, start, c.callback());
    check("queryBlocks", c);
  }
  {
    CallCounter c;
    bool actual = false;
    std::vector<std::unique_ptr<ITransactionReader>> added;
    std::vector<Crypto::Hash> deleted;
    node.getPoolSymmetricDifference({}, knownBlock, actual, added, deleted, c.callback());
    check("getPoolSymmetricDifference", c);
  }
  {
    CallCounter c;
    MultisignatureOutput out;
    // Amount 1, index 0 names the one multisignature output the calling test has mined. Without
    // that transaction this operation could not succeed in the round that expects no errors.
    node.getMultisignatureOutputByGlobalIndex(1, 0, out, c.callback());
    check("getMultisignatureOutputByGlobalIndex", c);
  }
  {
    CallCounter c;
    std::vector<std::vector<BlockDetails>> blocks;
    // Height 0 is the genesis block, so this request can be met whichever ids were passed in.
    node.getBlocks(std::vector<uint32_t>{0}, blocks, c.callback());
    check("getBlocks(heights)", c);
  }
  {
    CallCounter c;
    std::vector<BlockDetails> blocks;
    node.getBlocks(std::vector<Crypto::Hash>{knownBlock}, blocks, c.callback());
    check("getBlocks(hashes)", c);
  }
  {
    CallCounter c;
    std::vector<BlockDetails> blocks;
    uint32_t within = 0;
    node.getBlocks(0, UINT64_MAX, 10, blocks, within, c.callback());
    check("getBlocks(timestamps)", c);
  }
  {
    CallCounter c;
    std::vector<TransactionDetails> txs;
    node.getTransactions({knownTx}, txs, c.callback());
    check("getTransactions", c);
  }
  {
    CallCounter c;
    std::vector<TransactionDetails> txs;
    node.getTransactionsByPaymentId(NULL_HASH, txs, c.callback());
    check("getTransactionsByPaymentId", c);
  }
  {
    CallCounter c;
    std::vector<TransactionDetails> txs;
    uint64_t within = 0;
    node.getPoolTransactions(0, 1, 10, txs, within, c.callback());
    check("getPoolTransactions", c);
  }
  {
    CallCounter c;
    bool synchronized = false;
    node.isSynchronized(synchronized, c.callback());
    check("isSynchronized", c);
  }
}

// The currency comes from a base class, and bases are built before members, so it is ready when
// the generator is constructed from it.
class NodeStubs : public testing::Test, public StubTests::CurrencyFixture {
public:
  NodeStubs() : generator(currency) {}

  Crypto::Hash genesisHash() { return get_block_hash(generator.getBlockchain()[0]); }
  // The position in the chain is the height. It is not checked, so it must not exceed the top; a
  // fresh generator has heights 0 and 1.
  Crypto::Hash baseTxOf(uint32_t height) {
    return getObjectHash(generator.getBlockchain()[height].baseTransaction);
  }

  // Shared by the nodes of one test: a block mined or cut through one of them is seen by the
  // others built on it.
  TestBlockchainGenerator generator;
};

TEST_F(NodeStubs, everyCallbackIsCalledExactlyOnceBeforeTheOperationReturns) {
  Transaction multisignature = plainTransaction(3);
  MultisignatureOutput msig;
  msig.keys.push_back(generator.getMinerAccount().getAccountKeys().address.spendingPublicKey);
  msig.requiredSignatureCount = 1;
  // One output of amount 1 becomes global index 0 for that amount, the pair callEveryOperation
  // asks for.
  multisignature.outputs.push_back(TransactionOutput{1, msig});
  ASSERT_TRUE(generator.addTxToBlockchain(multisignature));

  INodeDummyStub dummy;
  INodeTrivialRefreshStub trivial(generator);
  INodeStubWithPoolTx pool(generator);

  // The ids used here are the genesis block and the base transaction at height 1. They stay valid
  // across the three nodes because the operations called only lengthen the chain.
  for (INode* node : std::vector<INode*>{&dummy, &trivial, &pool}) {
    // With ids the chain has: success everywhere.
    callEveryOperation(*node, genesisHash(), baseTxOf(1), [&](const std::string& name, CallCounter& c) {
      EXPECT_EQ(1, c.calls) << name;
      EXPECT_FALSE(c.last) << name << ": " << c.last.message();
    });
    // With ids it does not have: still exactly one call each (some of them errors).
    callEveryOperation(*node, NULL_HASH, NULL_HASH,
                       [&](const std::string& name, CallCounter& c) { EXPECT_EQ(1, c.calls) << name; });
  }
}

TEST_F(NodeStubs, dummyAnswersTrivially) {
  // There is no generator behind this stub, so the counts and the timestamp are plain zeros even
  // though the fixture has a chain.
  INodeDummyStub node;
  EXPECT_TRUE(node.shutdown());
  EXPECT_EQ(0u, node.getPeerCount());
  EXPECT_EQ(0u, node.getLastLocalBlockTimestamp());
  EXPECT_EQ(0u, node.getLastLocalBlockHeight());
}

// Records what a node tells it. The fields are atomic, and the height is stored before the count
// goes up, so a reader that sees the new count also sees its height.
struct HeightObserver : public INodeObserver {
  std::atomic<int> calls{0};
  std::atomic<uint32_t> height{0};
  void lastKnownBlockHeightUpdated(uint32_t h) override {
    height = h;
    ++calls;
  }
};

TEST_F(NodeStubs, heightsFollowTheGeneratorAndObserversHearOfChanges) {
  INodeTrivialRefreshStub node(generator);
  // Heights start at 0, so the top height is one less than the block count: two blocks give height
  // 1.
  EXPECT_EQ(1u, node.getLastLocalBlockHeight());
  EXPECT_EQ(1u, node.getLastKnownBlockHeight());
  EXPECT_EQ(2u, node.getLocalBlockCount());
  EXPECT_EQ(2u, node.getKnownBlockCount());

  // The argument is the number of blocks to keep, not a height: 1 leaves the genesis block alone.
  ASSERT_TRUE(generator.cutBlockchain(1));
  EXPECT_EQ(0u, node.getLastLocalBlockHeight());
  EXPECT_EQ(0u, node.getLastKnownBlockHeight());
  EXPECT_EQ(1u, node.getLocalBlockCount());
  EXPECT_EQ(1u, node.getKnownBlockCount());

  HeightObserver observer, removed;
  EXPECT_TRUE(node.addObserver(&observer));
  // A second registration is refused, so the observer still gets one call for one update.
  EXPECT_FALSE(node.addObserver(&observer));
  EXPECT_TRUE(node.addObserver(&removed));
  EXPECT_TRUE(node.removeObserver(&removed));
  EXPECT_FALSE(node.removeObserver(&removed));
  ASSERT_TRUE(generator.generateEmptyBlocks(3));
  // Three blocks were mined, but the count of 1 below shows that mining itself notified nobody;
  // the observer hears of the new top through this call only.
  node.updateObservers();
  EXPECT_EQ(1, observer.calls.load());
  EXPECT_EQ(3u, observer.height.load());
  EXPECT_EQ(0, removed.calls.load());
  // The observer is declared after the node and so is destroyed before it; it is taken off the
  // node's list first.
  node.removeObserver(&observer);
}

TEST_F(NodeStubs, relayPutsTheTransactionInANewTopBlock) {
  INodeTrivialRefreshStub node(generator);
  const Transaction tx = plainTransaction(5);
  CallCounter c;
  node.relayTransaction(tx, c.callback());
  ASSERT_EQ(1, c.calls);
  EXPECT_FALSE(c.last);
  const uint32_t top = node.getLastLocalBlockHeight();
  EXPECT_EQ(2u, top);
  // The fresh chain ends at height 1, so the relayed transaction lands in block 2, as the only one
  // listed there.
  EXPECT_EQ(std::vector<Crypto::Hash>{getObjectHash(tx)}, generator.getBlockchain()[top].transactionHashes);

  // The node reports it in that block.
  std::vector<TransactionDetails> details;
  node.getTransactions({getObjectHash(tx)}, details, c.callback());
  ASSERT_EQ(1u, details.size());
  EXPECT_TRUE(details[0].inBlockchain);
  EXPECT_EQ(top, details[0].blockHeight);
}

TEST_F(NodeStubs, startAlternativeChainCutsAboveTheHeight) {
  INodeTrivialRefreshStub node(generator);
  ASSERT_TRUE(generator.generateEmptyBlocks(4));  // heights 0..5
  // A copy, not a view: it must keep the old blocks 4 and 5 for comparison after the fork has
  // removed them.
  const auto before = generator.getBlockchain();

  node.startAlternativeChain(100);  // above the top: nothing
  node.startAlternativeChain(5);    // at the top: nothing above it
  EXPECT_EQ(before, generator.getBlockchain());

  // Here the argument is a height, unlike in cutBlockchain: 3 keeps heights 0 to 3, which is four
  // blocks.
  node.startAlternativeChain(3);
  ASSERT_EQ(4u, generator.getBlockchainSize()) << "the block at the fork height stays";
  ASSERT_TRUE(generator.generateEmptyBlocks(2));
  const auto after = generator.getBlockchain();
  ASSERT_EQ(6u, after.size());
  for (uint32_t h = 0; h <= 3; ++h) {
    EXPECT_EQ(before[h], after[h]) << h;
  }
  // The heights match, but the ids must differ, or the fork would be indistinguishable from the
  // chain it replaced.
  EXPECT_NE(get_block_hash(before[4]), get_block_hash(after[4]));
  EXPECT_EQ(5u, node.getLastLocalBlockHeight());
}

TEST_F(NodeStubs, newBlocksStartAtTheNewestKnownBlock) {
  INodeTrivialRefreshStub node(generator);
  // Mines one block with a reward transaction at height 2, the block the request below starts
  // from.
  ASSERT_TRUE(generator.getBlockRewardForAddress(generator.getMinerAccount().getAccountKeys().address));
  ASSERT_TRUE(generator.generateEmptyBlocks(2));
  const auto chain = generator.getBlockchain();  // 5 blocks

  CallCounter c;
  std::vector<block_complete_entry> blocks;
  uint32_t start = 99;
  // The known ids go from newest to oldest. The zero id is not in the chain and is passed over,
  // the block at height 2 is the first match, and the older genesis id no longer matters. The
  // answer includes the matching block itself: heights 2, 3 and 4.
  node.getNewBlocks({NULL_HASH, get_block_hash(chain[2]), get_block_hash(chain[0])}, blocks, start,
                    c.callback());
  ASSERT_FALSE(c.last);
  EXPECT_EQ(2u, start);
  ASSERT_EQ(3u, blocks.size());
  Block decoded;
  ASSERT_TRUE(fromBinaryArray(decoded, blocks[0].block));
  EXPECT_EQ(chain[2], decoded);
  ASSERT_EQ(1u, blocks[0].txs.size()) << "the reward transaction comes with its block";
  Transaction tx;
  ASSERT_TRUE(fromBinaryArray(tx, blocks[0].txs[0]));
  EXPECT_EQ(chain[2].transactionHashes[0], getObjectHash(tx));

  // Nothing known: an error, out values untouched.
  blocks.clear();
  // Set to a value the chain does not reach, so that a write on the error path would be noticed.
  start = 99;
  node.getNewBlocks({NULL_HASH}, blocks, start, c.callback());
  EXPECT_TRUE(c.last);
  EXPECT_TRUE(blocks.empty());
  EXPECT_EQ(99u, start);
}

TEST_F(NodeStubs, queryBlocksSendsOlderBlocksAsIdsOnly) {
  INodeTrivialRefreshStub node(generator);
  ASSERT_TRUE(generator.generateEmptyBlocks(3));
  const auto chain = generator.getBlockchain();

  CallCounter c;
  std::vector<BlockShortEntry> entries;
  uint32_t start = 0;
  // The timestamp of block 3 is the dividing line. Blocks 0 to 2 are older and come as ids only,
  // while 3 and 4 come in full. This relies on the generator giving block 3 a later timestamp than
  // block 2.
  node.queryBlocks({get_block_hash(chain[0])}, chain[3].timestamp, entries, start, c.callback());
  ASSERT_FALSE(c.last);
  EXPECT_EQ(0u, start);
  ASSERT_EQ(chain.size(), entries.size());
  for (uint32_t h = 0; h < chain.size(); ++h) {
    EXPECT_EQ(get_block_hash(chain[h]), entries[h].blockHash);
    EXPECT_EQ(h >= 3, entries[h].hasBlock) << h;
  }
  EXPECT_EQ(chain[4], entries[4].block);
}

TEST_F(NodeStubs, globalIndexesPassThroughTheFunctor) {
  INodeTrivialRefreshStub node(generator);
  std::vector<uint32_t> expected;
  ASSERT_TRUE(generator.getTransactionGlobalIndexesByHash(baseTxOf(1), expected));
  CallCounter c;
  std::vector<uint32_t> indexes;
  node.getTransactionOutsGlobalIndices(baseTxOf(1), indexes, c.callback());
  EXPECT_EQ(expected, indexes);

  // The functor gets the out vector to add to, so a test can slip in indexes that the chain does
  // not have.
  node.getGlobalOutsFunctor = [](const Crypto::Hash&, std::vector<uint32_t>& out) { out.push_back(12345); };
  // The vector goes in holding the first answer and comes out as that answer plus one 12345;
  // nothing is doubled.
  node.getTransactionOutsGlobalIndices(baseTxOf(1), indexes, c.callback());
  expected.push_back(12345);
  EXPECT_EQ(expected, indexes);
}

TEST_F(NodeStubs, blockAndTransactionDetails) {
  INodeTrivialRefreshStub node(generator);
  Transaction withId = plainTransaction(3);
  Crypto::Hash paymentId = {};
  paymentId.data[5] = 9;
  std::vector<uint8_t> nonce;
  // The payment id travels inside the extra nonce, which must be in the transaction before it is
  // mined because extra is part of what is hashed.
  setPaymentIdToTransactionExtraNonce(nonce, paymentId);
  ASSERT_TRUE(addExtraNonceToTransactionExtra(withId.extra, nonce));
  ASSERT_TRUE(generator.addTxToBlockchain(withId));
  const auto chain = generator.getBlockchain();

  CallCounter c;
  std::vector<std::vector<BlockDetails>> byHeight;
  // The heights are out of order on purpose: the outer vector follows the request, so entry 0 is
  // height 2 and entry 1 is the genesis block.
  node.getBlocks(std::vector<uint32_t>{2, 0}, byHeight, c.callback());
  ASSERT_FALSE(c.last);
  ASSERT_EQ(2u, byHeight.size());
  ASSERT_EQ(1u, byHeight[0].size());
  const BlockDetails& block = byHeight[0][0];
  EXPECT_EQ(2u, block.height);
  EXPECT_EQ(get_block_hash(chain[2]), block.hash);
  ASSERT_EQ(2u, block.transactions.size()) << "the base transaction, then the listed one";
  EXPECT_EQ(getObjectHash(withId), block.transactions[1].hash);
  // Counts up to and including this block: three base transactions at heights 0, 1 and 2 plus the
  // one added makes 4.
  EXPECT_EQ(4u, block.alreadyGeneratedTransactions);
  EXPECT_EQ(0u, byHeight[1][0].height);

  std::vector<TransactionDetails> txs;
  node.getTransactionsByPaymentId(paymentId, txs, c.callback());
  ASSERT_EQ(1u, txs.size());
  EXPECT_TRUE(txs[0].hasPaymentId);
  EXPECT_EQ(paymentId, txs[0].paymentId);
  EXPECT_EQ(2u, txs[0].blockHeight);

  // A height past the top is an error and leaves the out value as it was.
  node.getBlocks(std::vector<uint32_t>{3}, byHeight, c.callback());
  EXPECT_TRUE(c.last);
  EXPECT_EQ(2u, byHeight.size());

  std::vector<BlockDetails> byTime;
  uint32_t within = 0;
  node.getBlocks(0, UINT64_MAX, 2, byTime, within, c.callback());
  ASSERT_FALSE(c.last);
  // The full time range matches three blocks, and this number reports them all, although the limit
  // of 2 cuts the returned list short.
  EXPECT_EQ(3u, within);
  EXPECT_EQ(2u, byTime.size());

  generator.putTxToPool(plainTransaction(8));
  uint64_t poolWithin = 0;
  node.getPoolTransactions(0, 1, 10, txs, poolWithin, c.callback());
  ASSERT_FALSE(c.last);
  EXPECT_EQ(1u, poolWithin);
  // The vector still held the payment id match from before; one entry now means it was replaced,
  // not added to.
  ASSERT_EQ(1u, txs.size());
  EXPECT_FALSE(txs[0].inBlockchain);
  // The height reported for a transaction that is in no block, so inBlockchain has to be read
  // first.
  EXPECT_EQ(0xFFFFFFFFu, txs[0].blockHeight);
}

TEST_F(NodeStubs, poolDifferenceThroughTheTrivialStubComesAsReaders) {
  INodeTrivialRefreshStub node(generator);
  const Transaction tx = plainTransaction(21);
  generator.putTxToPool(tx);
  CallCounter c;
  bool actual = false;
  std::vector<std::unique_ptr<ITransactionReader>> added;
  std::vector<Crypto::Hash> deleted;
  // The tail given is the current top, so the answer is marked actual. The pool transaction is not
  // among the known ids and is added; the zero id is known but not in the pool and is deleted.
  node.getPoolSymmetricDifference({NULL_HASH}, generator.getTopBlockHash(), actual, added, deleted,
                                  c.callback());
  ASSERT_EQ(1, c.calls);
  EXPECT_TRUE(actual);
  ASSERT_EQ(1u, added.size());
  EXPECT_EQ(getObjectHash(tx), added[0]->getTransactionHash());
  EXPECT_EQ(std::vector<Crypto::Hash>{NULL_HASH}, deleted);
}

// One thread mines and relays while another reads the chain through the node: the
// generator's locked copies keep this free of data races (run under ThreadSanitizer).
TEST_F(NodeStubs, miningWhileAnotherThreadQueriesIsRaceFree) {
  INodeTrivialRefreshStub node(generator);
  const Crypto::Hash genesis = genesisHash();
  std::atomic<bool> done(false);
  // The chain also shrinks (the fork below), so the reader checks against the most blocks it
  // can ever have held: the miner raises this bound before each block it adds.
  std::atomic<uint64_t> mostBlocks(node.getLocalBlockCount());

  std::thread reader([&] {
    while (!done) {
      // Each pass has its own counter, so its plain fields are not shared with the mining thread.
      CallCounter c;
      std::vector<block_complete_entry> blocks;
      uint32_t start = 0;
      // The genesis block survives the fork, so this request has a match at whatever moment it
      // runs.
      node.getNewBlocks({genesis}, blocks, start, c.callback());
      EXPECT_FALSE(c.last);
      // The bound is read after the blocks were fetched and is not lowered again, so a block in
      // the answer has already been counted.
      EXPECT_LE(blocks.size(), mostBlocks.load());

      std::vector<BlockShortEntry> entries;
      node.queryBlocks({genesis}, 0, entries, start, c.callback());
      if (!entries.empty()) {
        std::vector<uint32_t> indexes;
        // The fork may remove this block between the two calls, so neither the result nor the
        // indexes are checked.
        node.getTransactionOutsGlobalIndices(getObjectHash(entries.back().block.baseTransaction), indexes,
                                             c.callback());
      }
      // The chain starts with its top at height 1, and the single cut keeps heights up to 10.
      EXPECT_GE(node.getLastLocalBlockHeight(), 1u);
      generator.getMinerAccount();
    }
  });

  const AccountPublicAddress miner = generator.getMinerAccount().getAccountKeys().address;
  for (int i = 0; i < 10; ++i) {
    // Raised before mining: if it came after, the reader could fetch the new blocks while the
    // bound was still too low.
    mostBlocks += 2;
    ASSERT_TRUE(generator.generateEmptyBlocks(2));
    CallCounter c;
    mostBlocks += 1;  // the trivial stub mines a relayed transaction at once
    node.relayTransaction(plainTransaction(1000 + i), c.callback());
    if (i % 4 == 0) {
      mostBlocks += 1;
      ASSERT_TRUE(generator.getBlockRewardForAddress(miner));
    }
    if (i == 5) {
      // By now 22 blocks exist (2 at the start, 3 in each of six rounds, and rewards in rounds 0
      // and 4), so the cut leaves 11 and the reader meets a shrinking chain.
      node.startAlternativeChain(10);
    }
  }
  // The reader loops until it sees this flag, so it must be set before the join.
  done = true;
  reader.join();
}

TEST_F(NodeStubs, poolStubOffersNothingBeforeADetach) {
  INodeStubWithPoolTx node(generator);
  CallCounter c;
  node.relayTransaction(plainTransaction(1), c.callback());
  node.relayTransaction(plainTransaction(2), c.callback());
  ASSERT_EQ(2, c.calls);

  bool actual = false;
  std::vector<std::unique_ptr<ITransactionReader>> added;
  // Filled beforehand to show that the call leaves this list alone.
  std::vector<Crypto::Hash> deleted{NULL_HASH};
  node.getPoolSymmetricDifference({}, NULL_HASH, actual, added, deleted, c.callback());
  EXPECT_EQ(3, c.calls);
  EXPECT_FALSE(c.last);
  // The zero id passed as the tail is not the top of the chain, yet the answer is still marked
  // actual: this stub does not compare the two.
  EXPECT_TRUE(actual);
  EXPECT_TRUE(added.empty());
  EXPECT_EQ(std::vector<Crypto::Hash>{NULL_HASH}, deleted);
}

TEST_F(NodeStubs, poolStubOffersTransactionsRecordedAtOrAboveTheDetachHeightLowestFirst) {
  INodeStubWithPoolTx node(generator);
  CallCounter c;
  // Recorded heights 7, 5, 6 (the chain is cut back between relays), plus 4.
  ASSERT_TRUE(generator.generateEmptyBlocks(6));  // top 7
  // The recorded height is the top before the relay's own block: this one is recorded at 7 and
  // mined into block 8. The number given to plainTransaction repeats the recorded height, which
  // makes the order checks below readable.
  node.relayTransaction(plainTransaction(7), c.callback());
  ASSERT_TRUE(generator.cutBlockchain(6));                   // top 5
  node.relayTransaction(plainTransaction(5), c.callback());  // block 6
  node.relayTransaction(plainTransaction(6), c.callback());  // block 7
  ASSERT_TRUE(generator.cutBlockchain(5));                   // top 4
  node.relayTransaction(plainTransaction(4), c.callback());
  ASSERT_EQ(4, c.calls);

  // The last relay left the top at 5, so nothing is cut here; the call only sets the detach
  // height. The transaction recorded at 4 falls below it, and those at 5, 6 and 7 qualify.
  node.startAlternativeChain(5);
  EXPECT_EQ(6u, generator.getBlockchainSize());

  // Entries already in the vector stay in front; known ids do not filter.
  std::vector<std::unique_ptr<ITransactionReader>> added;
  added.push_back(createTransactionPrefix(plainTransaction(99)));
  bool actual = false;
  std::vector<Crypto::Hash> deleted;
  const std::vector<Crypto::Hash> known{getObjectHash(plainTransaction(5))};
  // The second round shows that asking does not use the transactions up.
  for (int round = 0; round < 2; ++round) {
    // Drops what the last round added and keeps the reader placed in front.
    added.resize(1);
    // A fresh copy is passed each time, so the known ids are still there for the second round.
    node.getPoolSymmetricDifference(std::vector<Crypto::Hash>(known), NULL_HASH, actual, added, deleted,
                                    c.callback());
    EXPECT_FALSE(c.last);
    ASSERT_EQ(4u, added.size()) << "round " << round;
    EXPECT_EQ(getObjectHash(plainTransaction(99)), added[0]->getTransactionHash());
    EXPECT_EQ(getObjectHash(plainTransaction(5)), added[1]->getTransactionHash());
    EXPECT_EQ(getObjectHash(plainTransaction(6)), added[2]->getTransactionHash());
    EXPECT_EQ(getObjectHash(plainTransaction(7)), added[3]->getTransactionHash());
  }

  // A later fork replaces the height.
  node.startAlternativeChain(6);
  added.clear();
  node.getPoolSymmetricDifference({}, NULL_HASH, actual, added, deleted, c.callback());
  // Only the transactions recorded at 6 and 7 reach the new height; the one at 5 is no longer
  // offered.
  ASSERT_EQ(2u, added.size());
}

TEST_F(NodeStubs, poolStubDetachedWithEmptyPoolOffersNothing) {
  INodeStubWithPoolTx node(generator);
  // Height 0 would let a transaction of whatever recorded height through, so the empty answer
  // comes from nothing having been relayed, not from the height test.
  node.startAlternativeChain(0);
  CallCounter c;
  bool actual = false;
  std::vector<std::unique_ptr<ITransactionReader>> added;
  std::vector<Crypto::Hash> deleted;
  node.getPoolSymmetricDifference({}, NULL_HASH, actual, added, deleted, c.callback());
  EXPECT_EQ(1, c.calls);
  EXPECT_FALSE(c.last);
  EXPECT_TRUE(actual);
  EXPECT_TRUE(added.empty());
}

}  // namespace
