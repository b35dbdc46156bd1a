// The block factory and TestGenerator: block shape, rewards that match the reward rule
// for the block's own size, records, masks, maximum-size blocks and padding.
#include <gtest/gtest.h>

#include <list>
#include <vector>

#include "Common/Math.h"
#include "chain-scenarios/TestGenerator.h"
#include "chain/TransactionExtra.h"
#include "chain/TransactionUtils.h"
#include "chain/TransactionValidation.h"
#include "logging/LoggerGroup.h"
#include "scenario-driver/BlockFactory.h"
#include "scenario-driver/MinerTransactions.h"

using namespace Quorvel;

namespace {

// Gives each test its own currency, miner and factory. The factory remembers the blocks it makes,
// so a fresh one per test keeps the records of one test out of the next.
class BlockFactoryTest : public testing::Test {
protected:
  // The currency is built with the logger and the factory with the currency, so this relies on the
  // members being declared in that order.
  BlockFactoryTest() : currency(CurrencyBuilder(logger).currency()), factory(currency) { miner.generate(); }

  // The size that counts for the reward is the base transaction plus the listed transactions; the
  // block's header fields are left out. The caller passes the total of the transactions, since a
  // block holds only their hashes.
  size_t blockSize(const Block& block, size_t txsSize = 0) {
    return getObjectBinarySize(block.baseTransaction) + txsSize;
  }

  // The reward the rule grants for the block, over the median of `sizes`.
  uint64_t expectedReward(const Block& block, const std::vector<size_t>& sizes, uint64_t generated,
                          size_t txsSize = 0, uint64_t fee = 0) {
    // Works on a widened copy, so taking the median cannot reorder the caller's sizes.
    std::vector<uint64_t> values(sizes.begin(), sizes.end());
    uint64_t reward = 0;
    int64_t emission = 0;
    // EXPECT is needed here because the ASSERT macros return without a value and so cannot be used
    // in a function that returns one. A refused reward is reported as a test failure and leaves 0
    // to be compared.
    EXPECT_TRUE(currency.getBlockReward(Common::medianValue(values), blockSize(block, txsSize), generated,
                                        fee, get_block_height(block), reward, emission));
    return reward;
  }

  // A chain of `count` blocks after the first; returns the last.
  Block chain(size_t count, Block first) {
    // A count of 0 returns the given block unchanged. That block must already be in the factory's
    // records, or the first step fails.
    Block top = first;
    for (size_t i = 0; i < count; ++i) {
      Block next;
      EXPECT_TRUE(factory.constructBlock(next, top, miner, {}));
      top = next;
    }
    return top;
  }

  Logging::LoggerGroup logger;
  Currency currency;
  test_generator factory;
  AccountBase miner;
};

}  // namespace

// With no earlier blocks there is no median to exceed and nothing minted yet, so the base reward
// is due in full.
TEST_F(BlockFactoryTest, FirstBlockStartsAChainAndPaysTheFullReward) {
  Block first;
  ASSERT_TRUE(factory.constructBlock(first, miner, 1338224400));
  EXPECT_EQ(NULL_HASH, first.parentBlockHash);
  EXPECT_EQ(1u, first.majorVersion);
  EXPECT_EQ(0u, first.minorVersion);
  EXPECT_EQ(1338224400u, first.timestamp);
  EXPECT_EQ(0u, get_block_height(first));
  EXPECT_TRUE(first.transactionHashes.empty());
  EXPECT_EQ(currency.baseReward(), get_outs_money_amount(first.baseTransaction));
  EXPECT_EQ(currency.minedMoneyUnlockWindow(), first.baseTransaction.lockUntil);
  std::vector<size_t> outs;
  uint64_t money = 0;
  // Scans the outputs with the miner's own keys. Their sum must equal the whole reward, which
  // shows that no output went to anyone else.
  ASSERT_TRUE(lookup_acc_outs(miner.getAccountKeys(), first.baseTransaction, outs, money));
  EXPECT_EQ(currency.baseReward(), money);
  EXPECT_EQ(currency.baseReward(), factory.getAlreadyGeneratedCoins(first));
}

TEST_F(BlockFactoryTest, NextBlockFollowsItsParentAndCollectsTheFees) {
  Block first;
  factory.constructBlock(first, miner, 1338224400);
  // The first block's reward is locked until the height minedMoneyUnlockWindow, and this many
  // further blocks bring the top to just that height.
  Block funded = chain(currency.minedMoneyUnlockWindow(), first);

  // A transfer from the first block's largest output.
  TransactionSourceEntry source;
  const auto& outputs = first.baseTransaction.outputs;
  const size_t largest = outputs.size() - 1;
  // The ring holds only the output being spent, with no decoys, so its key must be the one at
  // sourceOutputIndex.
  source.ringMembers.push_back({0, boost::get<KeyOutput>(outputs[largest].target).key});
  // The key published in the extra field is needed, along with the miner's secret keys, to derive
  // the one-time key that unlocks the output.
  source.sourceTransactionKey = getTransactionPublicKeyFromExtra(first.baseTransaction.extra);
  source.sourceOutputIndex = largest;
  source.amount = outputs[largest].amount;
  AccountBase receiver;
  receiver.generate();
  // The fee is never written down in the transaction; it is what remains when the single output is
  // made 12345 smaller than the input.
  const uint64_t fee = 12345;
  Transaction tx;
  ASSERT_TRUE(constructTransaction(miner.getAccountKeys(), {source},
                                   {{source.amount - fee, receiver.getAccountKeys().address}}, {}, 0, {}, tx,
                                   0, logger));

  // Set only after the funding chain is built, so it affects just the block made below.
  factory.defaultMajorVersion = 2;
  Block next;
  ASSERT_TRUE(factory.constructBlock(next, funded, miner, {tx}));
  EXPECT_EQ(get_block_hash(funded), next.parentBlockHash);
  EXPECT_EQ(get_block_height(funded) + 1, get_block_height(next));
  EXPECT_EQ(funded.timestamp + currency.blockTimeTarget(), next.timestamp);
  EXPECT_EQ(2u, next.majorVersion);
  ASSERT_EQ(1u, next.transactionHashes.size());
  EXPECT_EQ(getObjectHash(tx), next.transactionHashes[0]);

  std::vector<size_t> sizes;
  // The window ends at the parent: a block's own size is judged against the median of those before
  // it and is not part of that median.
  factory.getLastNBlockSizes(sizes, get_block_hash(funded), currency.blockRewardWindow());
  const uint64_t generated = factory.getAlreadyGeneratedCoins(funded);
  EXPECT_EQ(expectedReward(next, sizes, generated, getObjectBinarySize(tx), fee),
            get_outs_money_amount(next.baseTransaction));
  // Fees pass from the sender to the miner and create no coins, so the running total grows by the
  // base reward alone although the miner received more.
  EXPECT_EQ(generated + currency.baseReward(), factory.getAlreadyGeneratedCoins(next));
}

// A new block needs its parent's height, size history and coin total from the records. All three
// construction forms must return false for a parent that was never recorded, while the plain query
// answers 0.
TEST_F(BlockFactoryTest, UnrecordedParentsAreRefused) {
  Block stranger;
  stranger.timestamp = 5;
  Block out;
  EXPECT_FALSE(factory.constructBlock(out, stranger, miner, {}));
  EXPECT_FALSE(factory.constructBlockManually(out, stranger, miner, test_generator::bf_major_ver, 2));
  EXPECT_FALSE(factory.constructMaxSizeBlock(out, stranger, miner));
  EXPECT_EQ(0u, factory.getAlreadyGeneratedCoins(stranger));
  // Filled beforehand, so that the empty result proves the call clears old content even when it
  // finds no block.
  std::vector<size_t> sizes{1, 2};
  factory.getLastNBlockSizes(sizes, get_block_hash(stranger), 5);
  EXPECT_TRUE(sizes.empty());
}

TEST_F(BlockFactoryTest, LastBlockSizesStopAtTheFirstBlock) {
  Block first;
  factory.constructBlock(first, miner, 1338224400);
  Block top = chain(3, first);
  const Crypto::Hash head = get_block_hash(top);
  std::vector<size_t> sizes;
  // The chain holds four blocks: the first and the three after it. Asking for 100 therefore gives
  // 4, and asking for 0 gives none. The same vector is reused, so sizes left over from one round
  // would show up in the next.
  for (size_t count : {size_t(0), size_t(1), size_t(4), size_t(100)}) {
    factory.getLastNBlockSizes(sizes, head, count);
    EXPECT_EQ(std::min<size_t>(count, 4), sizes.size()) << count;
  }
  factory.getLastNBlockSizes(sizes, head, 2);
  ASSERT_EQ(2u, sizes.size());
  // Sizes run from oldest to newest, so the head's own size comes last.
  EXPECT_EQ(blockSize(top), sizes[1]);
}

TEST_F(BlockFactoryTest, ManualFieldsTakeOnlyTheMaskedArguments) {
  Block first;
  factory.constructBlock(first, miner, 1338224400);
  Crypto::Hash other{};
  other.data[3] = 7;

  Block versionOnly;
  // Only the major version is named in the mask. The minor version 5, the timestamp 77 and the
  // other hash are passed too, and must be ignored in favour of 0, the parent's time plus the
  // block target, and the parent's hash.
  ASSERT_TRUE(factory.constructBlockManually(versionOnly, first, miner, test_generator::bf_major_ver, 2, 5,
                                             77, other));
  EXPECT_EQ(2u, versionOnly.majorVersion);
  EXPECT_EQ(0u, versionOnly.minorVersion);
  EXPECT_EQ(first.timestamp + currency.blockTimeTarget(), versionOnly.timestamp);
  EXPECT_EQ(get_block_hash(first), versionOnly.parentBlockHash);

  Block both;
  ASSERT_TRUE(factory.constructBlockManually(
      both, first, miner, test_generator::bf_major_ver | test_generator::bf_minor_ver, 1, 1));
  EXPECT_EQ(1u, both.majorVersion);
  EXPECT_EQ(1u, both.minorVersion);

  Transaction handMade;
  // Made for height 1, which fits a child of the first block at height 0.
  ASSERT_TRUE(constructMinerTxManually(currency, 1, factory.getAlreadyGeneratedCoins(first),
                                       miner.getAccountKeys().address, handMade, 0));
  ASSERT_EQ(1u, handMade.outputs.size());
  Block withMinerTx;
  ASSERT_TRUE(factory.constructBlockManually(withMinerTx, first, miner, test_generator::bf_miner_tx, 0, 0, 0,
                                             Crypto::Hash(), 0, handMade));
  EXPECT_TRUE(withMinerTx.baseTransaction == handMade);
  // A block with a base transaction from outside is still recorded under its final hash, so later
  // blocks can build on it.
  EXPECT_TRUE(factory.m_blocksInfo.count(get_block_hash(withMinerTx)) == 1);

  const std::vector<Crypto::Hash> hashes{other};
  Block listing;
  // No transactions stand behind the hash, so the factory cannot work out their size or fees. It
  // has to take the 100 bytes and the fee of 700 from the caller, and the reward check below uses
  // the same two numbers.
  ASSERT_TRUE(factory.constructBlockManually(listing, first, miner, test_generator::bf_tx_hashes, 0, 0, 0,
                                             Crypto::Hash(), 0, Transaction(), hashes, 100, 700));
  EXPECT_EQ(hashes, listing.transactionHashes);
  std::vector<size_t> sizes;
  factory.getLastNBlockSizes(sizes, get_block_hash(first), currency.blockRewardWindow());
  EXPECT_EQ(expectedReward(listing, sizes, factory.getAlreadyGeneratedCoins(first), 100, 700),
            get_outs_money_amount(listing.baseTransaction));
}

TEST_F(BlockFactoryTest, MaxSizeBlockFillsTheSizeRuleExactly) {
  Block first;
  factory.constructBlock(first, miner, 1338224400);
  Block top = first;
  // Repeats on top of its own results, so the full-size blocks enter the median that sets the next
  // limit.
  for (int i = 0; i < 3; ++i) {
    Block big;
    ASSERT_TRUE(factory.constructMaxSizeBlock(big, top, miner));
    std::vector<size_t> sizes;
    factory.getLastNBlockSizes(sizes, get_block_hash(top), currency.blockRewardWindow());
    std::vector<uint64_t> values(sizes.begin(), sizes.end());
    const size_t limit = currency.maxBlockSize(Common::medianValue(values));
    const size_t size = blockSize(big);
    // One byte below the limit is accepted because padding cannot produce each possible size: a
    // length prefix that grows by a byte skips one.
    EXPECT_TRUE(size == limit || size + 1 == limit) << size << " for a limit of " << limit;
    EXPECT_EQ(expectedReward(big, sizes, factory.getAlreadyGeneratedCoins(top)),
              get_outs_money_amount(big.baseTransaction));
    std::vector<size_t> recorded;
    factory.getLastNBlockSizes(recorded, get_block_hash(big), 1);
    // The recorded size must be the one measured here, since later medians are taken from the
    // records.
    EXPECT_EQ(std::vector<size_t>{size}, recorded);
    top = big;
  }
}

TEST(MinerTransactions, PaddingReachesEveryReachableSize) {
  Transaction base;
  base.extra.assign(33, 1);  // a public key field
  // Here the extra takes 34 bytes: 33 of content and a one-byte length prefix.
  const size_t start = getObjectBinarySize(base);
  // The extra's length prefix grows to two bytes at 128: that one size cannot be made.
  const size_t unreachable = start - 34 + 129;
  for (size_t target = start; target < start + 700; ++target) {
    Transaction tx = base;
    if (target == unreachable) {
      EXPECT_FALSE(ScenarioFactory::padTransactionToSize(tx, target));
      // A failed attempt must put the extra back as it was, so the caller can try another size
      // with the same transaction.
      EXPECT_EQ(base.extra, tx.extra);
      continue;
    }
    ASSERT_TRUE(ScenarioFactory::padTransactionToSize(tx, target)) << target;
    EXPECT_EQ(target, getObjectBinarySize(tx));
    std::vector<TransactionExtraField> fields;
    // Padding has to remain well-formed extra fields; filler that merely gave the right length
    // would fail to parse.
    EXPECT_TRUE(parseTransactionExtra(tx.extra, fields)) << target;
  }
  Transaction tx = base;
  // Padding only adds bytes, so a target below the present size is refused.
  EXPECT_FALSE(ScenarioFactory::padTransactionToSize(tx, start - 1));
  EXPECT_EQ(base.extra, tx.extra);
}

TEST(MinerTransactions, BySizePaysTheRewardOfTheTargetBlockSize) {
  Logging::LoggerGroup logger;
  Currency currency = CurrencyBuilder(logger).currency();
  AccountBase miner;
  miner.generate();
  // Twenty equal sizes make the median 30000 whichever way it is computed.
  std::vector<size_t> sizes(20, 30000);
  const size_t median = 30000;
  Transaction tx;
  // Two sizes are given: 50000 is the size of this transaction and 60000 that of the whole block.
  // The reward follows the second, as if 10000 bytes of other transactions were in the block.
  ASSERT_TRUE(constructMinerTxBySize(currency, tx, 25, 1000, miner.getAccountKeys().address, sizes, 50000,
                                     2 * median, 700));
  EXPECT_EQ(50000u, getObjectBinarySize(tx));
  uint64_t reward = 0;
  int64_t emission = 0;
  ASSERT_TRUE(currency.getBlockReward(median, 2 * median, 1000, 700, 25, reward, emission));
  EXPECT_EQ(700u, reward);  // twice the median: the fees alone
  EXPECT_EQ(reward, get_outs_money_amount(tx));
  // At 60001 bytes the block is more than twice the median, where the rule grants no reward at
  // all, so no transaction can be made.
  EXPECT_FALSE(constructMinerTxBySize(currency, tx, 25, 1000, miner.getAccountKeys().address, sizes, 50000,
                                      2 * median + 1, 700));
}

TEST(TestGeneratorTest, AppendsEveryBlockAndCallbackToTheVector) {
  Logging::LoggerGroup logger;
  Currency currency = CurrencyBuilder(logger).currency();
  std::vector<chain_event> events;
  TestGenerator generator(currency, events);
  ASSERT_EQ(1u, events.size());
  // Refers into the vector, so it is used only before more events are added; growth may move the
  // elements and leave it dangling.
  const Block& first = boost::get<Block>(events[0]);
  EXPECT_EQ(1338224400u, first.timestamp);
  EXPECT_EQ(1u, first.majorVersion);
  EXPECT_TRUE(first == generator.firstBlock);

  // A count of 0 must append nothing, not even with a version given.
  generator.generateBlocks(0, 2);
  EXPECT_EQ(1u, events.size());
  generator.generateBlocks(3, 2);
  ASSERT_EQ(4u, events.size());
  for (size_t i = 1; i < 4; ++i) {
    const Block& block = boost::get<Block>(events[i]);
    EXPECT_EQ(2u, block.majorVersion);
    EXPECT_EQ(0u, block.minorVersion);
    EXPECT_EQ(get_block_hash(boost::get<Block>(events[i - 1])), block.parentBlockHash);
  }
  // Counts the blocks made by generateBlocks; the first block, made in the constructor, is not
  // among them.
  EXPECT_EQ(3u, generator.blocksMade);

  // A copy grows a second branch from the same top into the same vector.
  TestGenerator branch(generator);
  generator.makeNextBlock();
  branch.makeNextBlock();
  ASSERT_EQ(6u, events.size());
  EXPECT_EQ(boost::get<Block>(events[4]).parentBlockHash, boost::get<Block>(events[5]).parentBlockHash);
  EXPECT_FALSE(boost::get<Block>(events[4]) == boost::get<Block>(events[5]));

  generator.addCallback("check");
  ASSERT_EQ(7u, events.size());
  EXPECT_EQ("check", boost::get<callback_entry>(events[6]).callback_name);

  // The continuation form appends nothing and pays a miner of its own.
  TestGenerator continued(generator.blockFactory, generator.rewardAccount, generator.topBlock, events);
  EXPECT_EQ(7u, events.size());
  EXPECT_FALSE(continued.rewardAccount.getAccountKeys().address ==
               generator.rewardAccount.getAccountKeys().address);
  continued.makeNextBlock();
  EXPECT_EQ(get_block_hash(generator.topBlock), boost::get<Block>(events[7]).parentBlockHash);
}

TEST_F(BlockFactoryTest, ExplicitFormAndAddedBlocksFeedTheRecords) {
  // The generated chain of the unit checks makes its blocks with the explicit form.
  std::vector<size_t> sizes{300, 100, 200};
  Block explicitBlock;
  // An arbitrary hash that was never recorded. The explicit form accepts it because height, coin
  // total and sizes come as arguments instead of being looked up through the parent.
  const Crypto::Hash parent = {{9}};
  ASSERT_TRUE(factory.constructBlock(explicitBlock, 7, parent, miner, 5000, 1000, sizes, {}));
  EXPECT_EQ(7u, get_block_height(explicitBlock));
  EXPECT_TRUE(parent == explicitBlock.parentBlockHash);
  EXPECT_EQ(5000u, explicitBlock.timestamp);
  EXPECT_EQ((std::vector<size_t>{300, 100, 200}), sizes) << "the caller's sizes stay as given";
  EXPECT_EQ(1000 + currency.baseReward(), factory.getAlreadyGeneratedCoins(explicitBlock));

  // A block made elsewhere, recorded with the coins minted before it, can be built on.
  Block outside;
  outside.majorVersion = 1;
  outside.timestamp = 7000;
  ASSERT_TRUE(
      constructMinerTxManually(currency, 0, 0, miner.getAccountKeys().address, outside.baseTransaction, 0));
  std::vector<size_t> none;
  // The last argument is the total before this block, so the record holds 50 plus the block's own
  // reward. Without this call the block would be refused as a parent.
  factory.addBlock(outside, 0, 0, none, 50);
  EXPECT_EQ(50 + currency.baseReward(), factory.getAlreadyGeneratedCoins(outside));
  Block next;
  ASSERT_TRUE(factory.constructBlock(next, outside, miner, {}));
  EXPECT_EQ(1u, get_block_height(next));
  EXPECT_EQ(7000 + currency.blockTimeTarget(), next.timestamp);
}
