// Pins every default currency parameter. Each check's name says which behaviour
// elsewhere depends on the value, so a change here is a deliberate decision.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "TestLogger.h"
#include "chain/Currency.h"
#include "chain/QuorvelConfig.h"
#include "crypto/crypto.h"

namespace {

using namespace Quorvel;

class CurrencyParameters : public testing::Test {
protected:
  ChainTests::RecordingLogger log;
  Currency currency = CurrencyBuilder(log).currency();
};

size_t nonZeroDigits(uint64_t value) {
  size_t count = 0;
  for (; value != 0; value /= 10) {
    count += value % 10 != 0 ? 1 : 0;
  }
  return count;
}

// Digit parts of a coinbase as constructMinerTx pays them (no merging).
std::multiset<uint64_t> coinbaseAmounts(const Currency& currency, uint64_t fee) {
  Transaction tx;
  AccountPublicAddress address;
  Crypto::SecretKey ignored;
  Crypto::generate_keys(address.spendingPublicKey, ignored);
  Crypto::generate_keys(address.viewingPublicKey, ignored);
  EXPECT_TRUE(currency.constructMinerTx(1, 0, 0, 0, fee, address, tx, {}, 0));
  std::multiset<uint64_t> amounts;
  for (const auto& out : tx.outputs) {
    amounts.insert(out.amount);
  }
  return amounts;
}

TEST_F(CurrencyParameters, coinIsTenToTheSixthBecauseScenariosCountInUnitsOfOneMillion) {
  EXPECT_EQ(1000000u, currency.coin());
  EXPECT_EQ("1.000000", currency.formatAmount(currency.coin()));
}

TEST_F(CurrencyParameters, minimumFeeIsSmallButPositiveSoFeeTotalsKeepTheRewardDigits) {
  EXPECT_EQ(100u, currency.minimumFee());
  // Fee totals up to 876,500 (the largest the scenarios pay into one block) must keep
  // at least 11 non-zero reward digits and never create an output of exactly one coin.
  for (uint64_t fee : {uint64_t(0), uint64_t(100), uint64_t(2400), uint64_t(876500)}) {
    const uint64_t reward = currency.baseReward() + fee;
    EXPECT_GE(nonZeroDigits(reward), 11u) << "fee " << fee;
    EXPECT_EQ(0u, coinbaseAmounts(currency, fee).count(currency.coin())) << "fee " << fee;
  }
}

TEST_F(CurrencyParameters, unlockWindowIsTenBecauseScenariosNeedItEvenAtLeastFiveAtMostTen) {
  EXPECT_EQ(10u, currency.minedMoneyUnlockWindow());
  EXPECT_EQ(0u, currency.minedMoneyUnlockWindow() % 2);  // half-unlocked random outputs
  EXPECT_GE(currency.minedMoneyUnlockWindow(), 5u);      // transfers checks wait past it
  EXPECT_LE(currency.minedMoneyUnlockWindow(), 10u);     // pool detach checks mine that many
}

TEST_F(CurrencyParameters, baseRewardHasManyNonZeroDigitsAndNoCoinSizedPartForScenarioRings) {
  EXPECT_EQ(UINT64_C(12345678123456), currency.baseReward());
  EXPECT_EQ(14u, nonZeroDigits(currency.baseReward()));
  // The 10^6 digit is 8: no coinbase part is ever exactly one coin.
  EXPECT_EQ(8u, (currency.baseReward() / currency.coin()) % 10);
}

TEST_F(CurrencyParameters, baseRewardIsLargeEnoughForWalletDetachRuns) {
  EXPECT_GE(currency.baseReward(), UINT64_C(6370000000000));
}

TEST_F(CurrencyParameters, blockRewardWindowIsTwentyToBoundMaximumSizeBlockScenarios) {
  EXPECT_EQ(20u, currency.blockRewardWindow());
}

TEST_F(CurrencyParameters, fullRewardZoneIsTwentyKilobytesSoTheRealisticMinerTransactionBuilds) {
  EXPECT_EQ(20000u, currency.blockGrantedFullRewardZone());
  // A 33094-byte block over a median of 17353 stays below twice the zone.
  EXPECT_GT(2 * currency.blockGrantedFullRewardZone(), 33094u);
  // The ring-signature scenarios' largest block (about 22 KB) is accepted.
  EXPECT_GE(currency.maxBlockSize(0), 22000u);
}

TEST_F(CurrencyParameters, upperLimitIsTwoMillionBytesAsAnAbsoluteBlockSizeCap) {
  EXPECT_EQ(2000000u, currency.upperLimitParameter());
  EXPECT_EQ(2000000u, currency.maxBlockSize(5000000));
}

TEST_F(CurrencyParameters, blockTimeTargetIsTwoMinutesWithinTheUpgradeNoticeRange) {
  EXPECT_EQ(120u, currency.blockTimeTarget());
  EXPECT_GE(currency.blockTimeTarget(), 1u);
  EXPECT_LE(currency.blockTimeTarget(), 3600u);
}

TEST_F(CurrencyParameters, difficultyLagPlusCutExceedsTheUnlockWindowForNetworkRuns) {
  EXPECT_EQ(20u, currency.difficultyWindow());
  EXPECT_EQ(2u, currency.difficultyCut());
  EXPECT_EQ(10u, currency.difficultyLag());
  EXPECT_EQ(30u, currency.difficultyBlocksCount());
  EXPECT_GT(currency.difficultyLag() + currency.difficultyCut(), currency.minedMoneyUnlockWindow());
}

TEST_F(CurrencyParameters, upgradeDefaultsAreNinetyPercentOfSevenHundredTwentyForVotingScenarios) {
  EXPECT_EQ(90u, currency.upgradeVotingThreshold());
  EXPECT_EQ(720u, currency.upgradeVotingWindow());
  EXPECT_EQ(720u, currency.upgradeWindow());
}

TEST_F(CurrencyParameters, upgradeHeightDefaultsToVotingSoVersionOneBlocksStayValid) {
  EXPECT_EQ(UINT64_MAX, currency.upgradeHeight());
}

TEST_F(CurrencyParameters, depositMinimumsAreOneCoinAndTenBlocksForTheUpgradeScenario) {
  EXPECT_EQ(1000000u, currency.depositMinAmount());
  EXPECT_EQ(10u, currency.depositMinTerm());
}

TEST_F(CurrencyParameters, testnetDifficultyIsOneSoTemplatesNeedNoProofOfWorkSearch) {
  Currency testnet = CurrencyBuilder(log).testnet(true).currency();
  EXPECT_EQ(1u, testnet.nextDifficulty({1, 2, 3}, {10, 20, 30}));
  EXPECT_EQ(1u, testnet.nextDifficulty({}, {}));
}

TEST_F(CurrencyParameters, testnetRewardChangesFromHeightToHeightSoPendingBalancesNeverCancel) {
  Currency testnet = CurrencyBuilder(log).testnet(true).currency();
  uint64_t previous = testnet.baseRewardAt(0, 0);
  for (uint32_t h = 1; h < 2000; ++h) {
    const uint64_t reward = testnet.baseRewardAt(h, 0);
    ASSERT_EQ(previous - 10000000, reward) << "height " << h;
    previous = reward;
  }
  // The digit that keeps parts away from one coin is untouched by the steps.
  EXPECT_EQ(8u, (testnet.baseRewardAt(1000000, 0) / 1000000) % 10);
  EXPECT_GT(testnet.baseRewardAt(UINT32_MAX, 0), 0u);
  // The main network's reward does not depend on the height.
  EXPECT_EQ(currency.baseRewardAt(0, 0), currency.baseRewardAt(123456, 0));
}

TEST_F(CurrencyParameters, nameIsVokraAndTheNodeProgramIsNamedAfterIt) {
  EXPECT_STREQ("Vokra", QUORVEL_NAME);
  EXPECT_EQ("Vokrad", std::string(QUORVEL_NAME) + "d");
  EXPECT_EQ("Vokra", currency.name());
}

}  // namespace
