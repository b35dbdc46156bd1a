/*
 * Takes currency parameters from the builder through to the rules computed from them: genesis
 * block, data file names, block reward, fees, amount texts and difficulty. A test sets parameters
 * on a CurrencyBuilder, calls currency(), which throws when they do not fit together, and queries
 * the Currency it returns. Reward, fee and amount parsing report failure as false and write their
 * results through reference arguments, so the flag and the written values are checked together.
 * The fixture's logger is handed to the builders and collects what they report.
 */
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>

#include "TestLogger.h"
#include "chain/Account.h"
#include "chain/Currency.h"
#include "chain/TransactionExtra.h"
#include "chain/TransactionUtils.h"
#include "crypto/crypto.h"

namespace {

using namespace Quorvel;

class CurrencyTest : public testing::Test {
protected:
  ChainTests::RecordingLogger log;
};

TEST_F(CurrencyTest, builderSettersAreReadBackExactly) {
  CurrencyBuilder builder(log);
  builder.upgradeVotingThreshold(77)
      .upgradeWindow(12345)
      .upgradeVotingWindow(54321)
      .upgradeHeight(17)
      .testnet(true)
      .upperLimitParameter(9223372036854775807ull)
      .blockTimeTarget(3600)
      .fusionTxMinInputCount(7)
      .timestampCheckWindow(11)
      .minimumFee(1);
  const Currency currency = builder.currency();
  EXPECT_EQ(7u, currency.fusionTxMinInputCount());
  EXPECT_EQ(11u, currency.timestampCheckWindow());
  EXPECT_EQ(1u, currency.minimumFee());
  // No setter above names this delta; it is expected to equal the block time target of 3600
  // seconds.
  EXPECT_EQ(3600u, currency.lockedTxAllowedDeltaSeconds());
  EXPECT_EQ(77u, currency.upgradeVotingThreshold());
  EXPECT_EQ(12345u, currency.upgradeWindow());
  EXPECT_EQ(54321u, currency.upgradeVotingWindow());
  EXPECT_EQ(17u, currency.upgradeHeight());
  EXPECT_TRUE(currency.isTestnet());
  EXPECT_EQ(9223372036854775807ull, currency.upperLimitParameter());
  EXPECT_EQ(3600u, currency.blockTimeTarget());
}

TEST_F(CurrencyTest, inconsistentParametersFailWithTheInitialisationText) {
  struct Case {
    const char* what;
    void (*set)(CurrencyBuilder&);
  };
  const Case cases[] = {
      {"block time target 0", [](CurrencyBuilder& b) { b.blockTimeTarget(0); }},
      {"block time target above an hour", [](CurrencyBuilder& b) { b.blockTimeTarget(3601); }},
      {"voting window 0", [](CurrencyBuilder& b) { b.upgradeVotingWindow(0); }},
      {"threshold 0", [](CurrencyBuilder& b) { b.upgradeVotingThreshold(0); }},
      {"threshold above 100", [](CurrencyBuilder& b) { b.upgradeVotingThreshold(101); }},
      {"coin 0", [](CurrencyBuilder& b) { b.coin(0); }},
      {"difficulty cut too large", [](CurrencyBuilder& b) { b.difficultyCut(10); }},
      {"reward window 0", [](CurrencyBuilder& b) { b.blockRewardWindow(0); }},
  };
  for (const auto& c : cases) {
    // A new builder per row keeps the other parameters at their defaults, so the exception can
    // only come from the one value the row sets.
    CurrencyBuilder builder(log);
    c.set(builder);
    try {
      builder.currency();
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ("Failed to initialize currency object", e.what()) << c.what;
    }
  }
  // The log collects over all rows, so this shows that the message was written at least once, not
  // once per row.
  EXPECT_TRUE(log.contains("Invalid currency parameters"));
}

TEST_F(CurrencyTest, builderStaysUsableAndInitIsRepeatable) {
  CurrencyBuilder builder(log);
  builder.blockTimeTarget(0);
  // The refusal must leave the builder intact: the next line replaces the bad target and adds the
  // testnet flag, and the same object then builds.
  EXPECT_THROW(builder.currency(), std::runtime_error);
  builder.blockTimeTarget(60).testnet(true);
  const Currency first = builder.currency();
  const Currency second = builder.currency();
  EXPECT_EQ(60u, second.blockTimeTarget());
  EXPECT_EQ(first.genesisBlockHash(), second.genesisBlockHash());
  // Repeated initialisation does not stack derived values.
  EXPECT_EQ("testnet_blocks.dat", second.blocksFileName());

  // init() runs here on an object that is already initialised, so a prefix simply put before the
  // current name would give testnet_testnet_blocks.dat.
  Currency copy = second;
  EXPECT_TRUE(copy.init());
  EXPECT_EQ(second.genesisBlockHash(), copy.genesisBlockHash());
  EXPECT_EQ("testnet_blocks.dat", copy.blocksFileName());
}

TEST_F(CurrencyTest, genesisBlockIsDeterministicAndDiffersPerNetwork) {
  const Currency main1 = CurrencyBuilder(log).currency();
  const Currency main2 = CurrencyBuilder(log).currency();
  const Currency test = CurrencyBuilder(log).testnet(true).currency();

  EXPECT_EQ(main1.genesisBlockHash(), main2.genesisBlockHash());
  EXPECT_TRUE(main1.genesisBlock() == main2.genesisBlock());
  EXPECT_NE(main1.genesisBlockHash(), test.genesisBlockHash());
  // The stored hash must match one computed afresh from the stored block.
  EXPECT_EQ(get_block_hash(main1.genesisBlock()), main1.genesisBlockHash());

  const Block& genesis = main1.genesisBlock();
  EXPECT_EQ(1, genesis.majorVersion);
  EXPECT_EQ(NULL_HASH, genesis.parentBlockHash);
  EXPECT_EQ(0u, get_block_height(genesis));
  EXPECT_TRUE(genesis.baseTransaction.outputs.empty());
  EXPECT_TRUE(Crypto::check_key(getTransactionPublicKeyFromExtra(genesis.baseTransaction.extra)));

  // Scanning the genesis block is an ordinary, successful scan that finds nothing.
  AccountBase account;
  account.generate();
  std::vector<size_t> outs;
  // Starts at 1 so that the 0 checked below proves the scan wrote its result.
  uint64_t money = 1;
  EXPECT_TRUE(lookup_acc_outs(account.getAccountKeys(), genesis.baseTransaction, outs, money));
  EXPECT_EQ(0u, money);
}

TEST_F(CurrencyTest, seedChainFileNamesCarryTheTestnetPrefix) {
  const Currency main = CurrencyBuilder(log).currency();
  const Currency test = CurrencyBuilder(log).testnet(true).currency();
  EXPECT_EQ("blocks.dat", main.blocksFileName());
  EXPECT_EQ("blockindexes.dat", main.blockIndexesFileName());
  EXPECT_EQ("blockscache.dat", main.blocksCacheFileName());
  EXPECT_EQ("blockchainindices.dat", main.blockchainIndicesFileName());
  EXPECT_EQ("testnet_blockindexes.dat", test.blockIndexesFileName());
  EXPECT_EQ("testnet_blockchainindices.dat", test.blockchainIndicesFileName());
}

// The arguments are median, block size, coins already generated, fee and height, then the two
// results: reward includes the fee, emission does not. A median of 0 is raised to the full reward
// zone, which is why sizes here are multiples of zone. In the last call 2000001 is below twice the
// median, 3000000, so only the upper limit can refuse it.
TEST_F(CurrencyTest, rewardFollowsTheSizeRule) {
  const Currency currency = CurrencyBuilder(log).currency();
  const uint64_t base = currency.baseReward();
  const size_t zone = currency.blockGrantedFullRewardZone();
  uint64_t reward = 0;
  int64_t emission = 0;

  // Up to the effective median the full base is paid, fees on top.
  ASSERT_TRUE(currency.getBlockReward(0, zone, 0, 500, 1, reward, emission));
  EXPECT_EQ(base + 500, reward);
  EXPECT_EQ(static_cast<int64_t>(base), emission);

  // Between M and 2M the base is scaled by size * (2M - size) / M^2.
  const size_t size = zone + zone / 2;
  ASSERT_TRUE(currency.getBlockReward(0, size, 0, 0, 1, reward, emission));
  // At one and a half zones the factor is 1.5 * 0.5 = 0.75. The product is formed in 128 bits
  // because a 14-digit base is multiplied by two sizes, and the division comes last to keep
  // precision.
  const unsigned __int128 expected = static_cast<unsigned __int128>(base) * size * (2 * zone - size) /
                                     (static_cast<unsigned __int128>(zone) * zone);
  EXPECT_EQ(static_cast<uint64_t>(expected), reward);

  // Exactly 2M pays the fees alone; anything above is refused.
  ASSERT_TRUE(currency.getBlockReward(0, 2 * zone, 0, 2400, 1, reward, emission));
  EXPECT_EQ(2400u, reward);
  EXPECT_FALSE(currency.getBlockReward(0, 2 * zone + 1, 0, 0, 1, reward, emission));

  // A larger median moves the limits.
  ASSERT_TRUE(currency.getBlockReward(100000, 100000, 0, 0, 1, reward, emission));
  EXPECT_EQ(base, reward);

  // The upper limit caps even a large median.
  EXPECT_FALSE(currency.getBlockReward(1500000, 2000001, 0, 0, 1, reward, emission));
}

TEST_F(CurrencyTest, rewardNeverMintsPastTheLargestAmount) {
  const Currency currency = CurrencyBuilder(log).currency();
  uint64_t reward = 0;
  int64_t emission = 0;
  // Leaves room for exactly 1000 units, far less than the base, so the reward is cut to that
  // remainder; with nothing left, the next call pays only its fee of 7.
  const uint64_t generated = std::numeric_limits<uint64_t>::max() - 1000;
  ASSERT_TRUE(currency.getBlockReward(0, 0, generated, 0, 5, reward, emission));
  EXPECT_EQ(1000u, reward);
  ASSERT_TRUE(currency.getBlockReward(0, 0, std::numeric_limits<uint64_t>::max(), 7, 5, reward, emission));
  EXPECT_EQ(7u, reward);
  // Fees that would wrap the reward are refused.
  EXPECT_FALSE(currency.getBlockReward(0, 0, 0, std::numeric_limits<uint64_t>::max(), 5, reward, emission));
}

TEST_F(CurrencyTest, penaltyStaysExactForHugeMedians) {
  const Currency currency = CurrencyBuilder(log).upperLimitParameter(9223372036854775807ull).currency();
  uint64_t reward = 0;
  int64_t emission = 0;
  // With M = 2^40 the square is 2^80, beyond 64 bits. The default upper limit would refuse such
  // sizes, hence the raised one.
  const size_t median = size_t(1) << 40;
  ASSERT_TRUE(currency.getBlockReward(median, median * 2, 0, 0, 1, reward, emission));
  EXPECT_EQ(0u, reward);
  ASSERT_TRUE(currency.getBlockReward(median, median + median / 2, 0, 0, 1, reward, emission));
  // Three quarters is exact: the base of 12345678123456 divides by 4 to 3086419530864, so dividing
  // first drops nothing, and the result is 9259258592592.
  EXPECT_EQ(currency.baseReward() / 4 * 3, reward);
}

TEST_F(CurrencyTest, penaltyOfOddHugeMediansNeverWraps) {
  // Scaling an odd median and twice it down by whole bits can leave the size one above
  // twice the median; the reward must still fall to 0 there, never wrap to garbage.
  const Currency currency = CurrencyBuilder(log).upperLimitParameter(9223372036854775807ull).currency();
  const size_t medians[] = {(size_t(1) << 32) + 1, (size_t(1) << 33) + 3, (size_t(1) << 45) + 12345};
  for (size_t median : medians) {
    SCOPED_TRACE(median);
    uint64_t reward = 1;
    int64_t emission = 1;
    ASSERT_TRUE(currency.getBlockReward(median, median * 2, 0, 0, 1, reward, emission));
    EXPECT_EQ(0u, reward);
    EXPECT_EQ(0, emission);
    ASSERT_TRUE(currency.getBlockReward(median, median * 2 - 1, 0, 0, 1, reward, emission));
    // One below twice the median the exact factor is about 2 / M, which gives under 6000 units
    // even for the smallest median here. The bound, some 12 billion units, leaves ample room for
    // scaling errors.
    EXPECT_LE(reward, currency.baseReward() / 1000);
    ASSERT_TRUE(currency.getBlockReward(median, median + median / 2, 0, 0, 1, reward, emission));
    // An odd median makes median / 2 round down, so the factor is not exactly 0.75; the tolerance
    // is about 12.3 million units.
    EXPECT_NEAR(static_cast<double>(currency.baseReward()) * 0.75, static_cast<double>(reward),
                static_cast<double>(currency.baseReward()) * 1e-6);
  }
}

TEST_F(CurrencyTest, transactionFeeIsInputsMinusOutputs) {
  const Currency currency = CurrencyBuilder(log).currency();
  Transaction tx;
  KeyInput in;
  in.amount = 1000;
  tx.inputs.push_back(in);
  TransactionOutput out;
  out.amount = 700;
  out.target = KeyOutput{};
  tx.outputs.push_back(out);
  EXPECT_EQ(300u, currency.getTransactionFee(tx, 5));

  // Outputs one above the inputs would wrap an unsigned subtraction to 2^64 - 1; the call must
  // return false with a fee of 0 instead.
  tx.outputs[0].amount = 1001;
  uint64_t fee = 1;
  EXPECT_FALSE(currency.getTransactionFee(tx, fee, 5));
  EXPECT_EQ(0u, fee);

  Transaction miner;
  // A base input carries no amount, so outputs of 700 without any input sum are still accepted and
  // the fee is 0.
  miner.inputs.push_back(BaseInput{3});
  miner.outputs.push_back(out);
  EXPECT_TRUE(currency.getTransactionFee(miner, fee, 3));
  EXPECT_EQ(0u, fee);
}

TEST_F(CurrencyTest, amountTextsRoundTrip) {
  const Currency currency = CurrencyBuilder(log).currency();
  struct Case {
    uint64_t amount;
    const char* text;
  };
  const Case cases[] = {{0, "0.000000"},
                        {1, "0.000001"},
                        {1000000, "1.000000"},
                        {12345678123456, "12345678.123456"},
                        {18446744073709551615ull, "18446744073709.551615"}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, currency.formatAmount(c.amount));
    uint64_t parsed = 0;
    EXPECT_TRUE(currency.parseAmount(c.text, parsed)) << c.text;
    EXPECT_EQ(c.amount, parsed);
  }
  EXPECT_EQ("-1.500000", currency.formatAmount(int64_t(-1500000)));
  // The smallest int64_t has no positive counterpart, so formatting cannot simply negate it as a
  // signed value.
  EXPECT_EQ("-9223372036854.775808", currency.formatAmount(std::numeric_limits<int64_t>::min()));

  uint64_t parsed = 0;
  EXPECT_TRUE(currency.parseAmount("2", parsed));
  EXPECT_EQ(2000000u, parsed);
  EXPECT_TRUE(currency.parseAmount("0.5", parsed));
  EXPECT_EQ(500000u, parsed);
  // Seven decimals, a sign and a point with no digit after it are refused, and
  // 18446744073709.551616 is one unit above the largest 64-bit amount.
  for (const char* bad : {"", ".", "1.", "1.0000001", "1a", "-1", "18446744073709.551616", "1.2.3"}) {
    EXPECT_FALSE(currency.parseAmount(bad, parsed)) << bad;
  }
}

TEST_F(CurrencyTest, difficultyFollowsTheWindowOnTheMainNetwork) {
  const Currency currency = CurrencyBuilder(log).currency();
  std::vector<uint64_t> timestamps;
  std::vector<uint64_t> cumulative;
  for (uint64_t i = 0; i < currency.difficultyWindow(); ++i) {
    timestamps.push_back(1000 + i * currency.blockTimeTarget());
    cumulative.push_back((i + 1) * 500);
  }
  // Blocks exactly on target keep the difficulty.
  EXPECT_EQ(500u, currency.nextDifficulty(timestamps, cumulative));
  // Twice as fast doubles it.
  for (auto& t : timestamps) {
    // Halves the distance to the first timestamp and leaves that one at 1000; 500 of work per
    // block in half the time gives 1000.
    t = 1000 + (t - 1000) / 2;
  }
  EXPECT_EQ(1000u, currency.nextDifficulty(timestamps, cumulative));
  EXPECT_EQ(1u, currency.nextDifficulty({5}, {5}));

  // Work beyond what 64 bits hold within the time span never comes out as difficulty 0,
  // which every hash would meet.
  for (auto& c : cumulative) {
    c *= UINT64_C(1) << 50;
  }
  for (auto& t : timestamps) {
    // Equal timestamps reduce the measured time span to zero; the result is expected to stop at
    // the largest 64-bit value.
    t = 1000;
  }
  EXPECT_EQ(std::numeric_limits<uint64_t>::max(), currency.nextDifficulty(timestamps, cumulative));
}

}  // namespace
