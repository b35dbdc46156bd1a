// The double-spend, chain switch and chain split scenarios beyond their driver runs: the
// layout the replay setting gives the multisignature scenarios, the double-spend hooks,
// the core's verdict on each block of the alternative-chain scenarios, and the failure
// lines of the switch and split checks when the core is not where they expect it.
#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <string>
#include <vector>

#include "chain-scenarios/ChainSplit.h"
#include "chain-scenarios/ChainSwitch.h"
#include "chain-scenarios/DoubleSpend.h"
#include "chain-scenarios/ScenarioTestTools.h"
#include "core/Core.h"
#include "logging/LoggerGroup.h"
#include "scenario-driver/ScenarioRegistry.h"
#include "scenario-driver/ScenarioReplay.h"

using namespace Quorvel;
using namespace ScenarioDriver;
using namespace ScenarioTestTools;

namespace {

template <typename Scenario>
std::function<bool(std::vector<chain_event>&)> generatorOf(bool flag) {
  return [flag](std::vector<chain_event>& events) { return Scenario(flag).generate(events); };
}

}  // namespace

// What the flag changes in each multisignature scenario's vector: the settings event
// carries it, and a "mark_invalid_tx" entry stands right before the second spend exactly
// when the scenario expects the core to refuse that spend at the pool.
TEST(DoubleSpendLayout, FlagDecidesWhetherTheSecondSpendIsMarkedForRefusal) {
  struct Case {
    const char* name;
    std::function<bool(std::vector<chain_event>&)> generate;
    bool flag;
    size_t invalidTxMarks;
    size_t invalidBlockMarks;
  };
  const Case cases[] = {
      {"InTx", generatorOf<MultiSigTx_DoubleSpendInTx>(false), false, 1, 1},
      {"InTx", generatorOf<MultiSigTx_DoubleSpendInTx>(true), true, 1, 1},
      {"SameBlock", generatorOf<MultiSigTx_DoubleSpendSameBlock>(false), false, 1, 1},
      {"SameBlock", generatorOf<MultiSigTx_DoubleSpendSameBlock>(true), true, 0, 1},
      {"DifferentBlocks", generatorOf<MultiSigTx_DoubleSpendDifferentBlocks>(false), false, 1, 1},
      {"DifferentBlocks", generatorOf<MultiSigTx_DoubleSpendDifferentBlocks>(true), true, 0, 1},
      {"AltChainSameBlock", generatorOf<MultiSigTx_DoubleSpendAltChainSameBlock>(false), false, 0, 0},
      {"AltChainSameBlock", generatorOf<MultiSigTx_DoubleSpendAltChainSameBlock>(true), true, 0, 0},
      {"AltChainDifferentBlocks", generatorOf<MultiSigTx_DoubleSpendAltChainDifferentBlocks>(false), false, 1,
       1},
      {"AltChainDifferentBlocks", generatorOf<MultiSigTx_DoubleSpendAltChainDifferentBlocks>(true), true, 0,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.flag ? " true" : " false"));
    std::vector<chain_event> events;
    ASSERT_TRUE(c.generate(events));

    const std::vector<size_t> settings = indexesOfKind(events, 6);
    ASSERT_EQ(1u, settings.size());
    const auto& setting = boost::get<event_visitor_settings>(events[settings[0]]);
    EXPECT_EQ(event_visitor_settings::set_txs_kept_by_block, setting.mask);
    EXPECT_EQ(c.flag, setting.flag);

    // The funding transaction comes before the setting; every spend after it.
    const std::vector<size_t> txs = indexesOfKind(events, 1);
    ASSERT_FALSE(txs.empty());
    EXPECT_LT(txs.front(), settings[0]);
    const size_t lastSpend = txs.back();
    EXPECT_GT(lastSpend, settings[0]);

    const std::vector<size_t> txMarks = callbackIndexes(events, "mark_invalid_tx");
    ASSERT_EQ(c.invalidTxMarks, txMarks.size());
    if (!txMarks.empty()) {
      EXPECT_EQ(lastSpend, txMarks[0] + 1);
    }
    const std::vector<size_t> blockMarks = callbackIndexes(events, "mark_invalid_block");
    ASSERT_EQ(c.invalidBlockMarks, blockMarks.size());
    if (!blockMarks.empty()) {
      EXPECT_EQ(0, events.at(blockMarks[0] + 1).which());
    }
    EXPECT_EQ(std::vector<size_t>{events.size() - 1}, callbackIndexes(events, "check_double_spend"));
  }
}

// Hooks: a marked event must be refused; any other transaction must be taken into the
// pool (clear flags alone are not enough) and any other block must not be refused.
TEST(DoubleSpendHooks, MarkedEventsMustBeRefusedAndOthersTaken) {
  Logging::LoggerGroup logger;
  DoubleSpendBase scenario;
  core c(scenario.currency(), logger);
  const std::vector<chain_event> events;
  tx_verification_context refusedTx{};
  refusedTx.verificationFailed = true;
  tx_verification_context takenTx{};
  takenTx.addedToPool = true;
  const tx_verification_context ignoredTx{};
  block_verification_context refusedBlock{};
  refusedBlock.verificationFailed = true;
  block_verification_context orphan{};
  orphan.markedAsOrphaned = true;

  // Nothing marked: all-ones marks match no event.
  EXPECT_TRUE(scenario.check_tx_verification_context(takenTx, true, 5, Transaction()));
  EXPECT_FALSE(scenario.check_tx_verification_context(ignoredTx, false, 5, Transaction()));
  EXPECT_FALSE(scenario.check_tx_verification_context(refusedTx, false, 5, Transaction()));
  EXPECT_TRUE(scenario.check_block_verification_context(orphan, 6, Block()));
  EXPECT_FALSE(scenario.check_block_verification_context(refusedBlock, 6, Block()));

  ASSERT_TRUE(scenario.verify("mark_invalid_tx", c, 4, events));
  ASSERT_TRUE(scenario.verify("mark_invalid_block", c, 5, events));
  EXPECT_TRUE(scenario.check_tx_verification_context(refusedTx, false, 5, Transaction()));
  EXPECT_FALSE(scenario.check_tx_verification_context(takenTx, true, 5, Transaction()));
  EXPECT_TRUE(scenario.check_block_verification_context(refusedBlock, 6, Block()));
  EXPECT_FALSE(scenario.check_block_verification_context(orphan, 6, Block()));
  // Other indexes keep the ordinary expectation.
  EXPECT_TRUE(scenario.check_tx_verification_context(takenTx, true, 4, Transaction()));
  EXPECT_FALSE(scenario.check_block_verification_context(refusedBlock, 7, Block()));
}

// Both spends in one alternative block, then a longer branch on it. The second branch
// block tries to take over; the switch fails at the first block (its second spend), which
// is discarded with its descendants, so the arriving block is neither added nor failed
// and every later one is an orphan. The main chain and the pool stay as they were.
TEST(DoubleSpendAltChainSameBlock, SwitchFailsAtTheFirstAlternativeBlockAndNothingIsReportedFailed) {
  MultiSigTx_DoubleSpendAltChainSameBlock scenario(true);
  std::vector<chain_event> events;
  ASSERT_TRUE(scenario.generate(events));
  Logging::LoggerGroup logger;
  RecordingCore c(scenario.currency(), logger);
  const ReplayResult result = replay(scenario, c, events);
  ASSERT_TRUE(result.passed) << result.reason << " at event " << result.eventIndex;

  const size_t unlockWindow = scenario.currency().minedMoneyUnlockWindow();
  ASSERT_GE(unlockWindow, 1u);
  // Blocks after the first: 2 x UW + 1 of the preparation, the main block, then the
  // alternative block with both spends and UW more.
  const size_t prepared = 2 * unlockWindow + 1;
  ASSERT_EQ(prepared + 2 + unlockWindow, c.blockVerdicts.size());
  const block_verification_context& main = c.blockVerdicts[prepared];
  EXPECT_TRUE(main.addedToMainChain);
  const block_verification_context& withBothSpends = c.blockVerdicts[prepared + 1];
  EXPECT_FALSE(withBothSpends.addedToMainChain || withBothSpends.verificationFailed ||
               withBothSpends.markedAsOrphaned);
  const block_verification_context& takingOver = c.blockVerdicts[prepared + 2];
  EXPECT_FALSE(takingOver.addedToMainChain || takingOver.verificationFailed || takingOver.markedAsOrphaned ||
               takingOver.switchedToAltChain);
  for (size_t i = prepared + 3; i < c.blockVerdicts.size(); ++i) {
    EXPECT_TRUE(c.blockVerdicts[i].markedAsOrphaned) << "block " << i;
    EXPECT_FALSE(c.blockVerdicts[i].verificationFailed) << "block " << i;
  }
  EXPECT_EQ(0u, c.get_alternative_blocks_count());
  EXPECT_EQ(2u, c.get_pool_transactions_count());
  EXPECT_EQ(prepared + 2, c.get_current_blockchain_height());
}

// With the flag clear the core refuses the second spend at the pool, which this scenario
// expects to be taken: the replay stops there.
TEST(DoubleSpendAltChainSameBlock, WithTheFlagClearTheSecondSpendIsRefusedAtThePool) {
  MultiSigTx_DoubleSpendAltChainSameBlock scenario(false);
  std::vector<chain_event> events;
  ASSERT_TRUE(scenario.generate(events));
  Logging::LoggerGroup logger;
  RecordingCore c(scenario.currency(), logger);
  const ReplayResult result = replay(scenario, c, events);
  EXPECT_FALSE(result.passed);
  EXPECT_EQ(indexesOfKind(events, 1).back(), result.eventIndex);
  ASSERT_FALSE(c.txVerdicts.empty());
  EXPECT_TRUE(c.txVerdicts.back().verificationFailed);
}

// After the switch the spend of the losing branch is back in the pool and its block is
// the one alternative.
TEST(DoubleSpendInDifferentChains, LosingSpendReturnsToThePoolAndItsBlockStaysAlternative) {
  gen_double_spend_in_different_chains scenario;
  std::vector<chain_event> events;
  ASSERT_TRUE(scenario.generate(events));
  Logging::LoggerGroup logger;
  RecordingCore c(scenario.currency(), logger);
  const ReplayResult result = replay(scenario, c, events);
  ASSERT_TRUE(result.passed) << result.reason << " at event " << result.eventIndex;

  const std::vector<size_t> txs = indexesOfKind(events, 1);
  ASSERT_EQ(3u, txs.size());
  const Transaction& losingSpend = boost::get<Transaction>(events[txs[1]]);
  EXPECT_EQ(std::vector<Transaction>{losingSpend}, c.getPoolTransactions());
  std::list<Block> alternatives;
  ASSERT_TRUE(c.get_alternative_blocks(alternatives));
  ASSERT_EQ(1u, alternatives.size());
  EXPECT_TRUE(alternatives.front() == boost::get<Block>(events[txs[1] + 1]));
  EXPECT_TRUE(c.blockVerdicts.back().switchedToAltChain);
}

// The split checks write their condition texts from the expected numbers; a core short of
// the expected state fails at the first step that differs.
TEST(ChainSplitChecks, FailureLinesNameTheFirstStepThatDiffers) {
  struct Case {
    size_t playedThrough;  // the last event replayed before the check
    const char* callback;
    const char* line;
  };
  const Case cases[] = {
      {12, "check_split_switched",
       "[gen_simple_chain_split_1::check_split_switched] failed: \"c.get_current_blockchain_height() == "
       "10\""},
      {24, "check_split_switched_back_1",
       "[gen_simple_chain_split_1::check_split_switched_back_1] failed: "
       "\"c.get_current_blockchain_height()== 15\""},
      {10, "check_split_not_switched2",
       "[gen_simple_chain_split_1::check_split_not_switched2] failed: \"c.get_alternative_blocks_count() == "
       "3\""},
      {16, "check_split_not_switched_back",
       "[gen_simple_chain_split_1::check_split_not_switched_back] failed: "
       "\"c.get_current_blockchain_height() == 14\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.callback);
    gen_simple_chain_split_1 scenario;
    std::vector<chain_event> events;
    ASSERT_TRUE(scenario.generate(events));
    std::vector<chain_event> prefix(events.begin(), events.begin() + c.playedThrough + 1);
    Logging::LoggerGroup logger;
    core replayed(scenario.currency(), logger);
    ASSERT_TRUE(replay(scenario, replayed, prefix).passed);
    bool verdict = true;
    const std::string printed =
        printedBy([&] { verdict = scenario.verify(c.callback, replayed, 0, events); });
    EXPECT_FALSE(verdict);
    EXPECT_EQ(std::string(c.line) + "\n", printed);
  }
}

TEST(ChainSplitChecks, TailStepComparesTheBlockOfTheExpectedEvent) {
  gen_simple_chain_split_1 scenario;
  std::vector<chain_event> events;
  ASSERT_TRUE(scenario.generate(events));
  // Through block 12 the main chain is still blocks 0-8 (a tie keeps it); replacing event
  // 8 by block 12 leaves height and count right and the tail wrong.
  std::vector<chain_event> prefix(events.begin(), events.begin() + 13);
  Logging::LoggerGroup logger;
  core replayed(scenario.currency(), logger);
  ASSERT_TRUE(replay(scenario, replayed, prefix).passed);
  std::vector<chain_event> moved = events;
  moved[8] = events[12];
  bool verdict = true;
  const std::string printed =
      printedBy([&] { verdict = scenario.verify("check_split_not_switched2", replayed, 13, moved); });
  EXPECT_FALSE(verdict);
  EXPECT_EQ(
      "[gen_simple_chain_split_1::check_split_not_switched2] failed: "
      "\"c.get_tail_id() == get_block_hash(boost::get<Quorvel::Block>(events[8]))\"\n",
      printed);
}

// The second switch check relies on what the first saved; without it, it fails on that
// instead of comparing past the end of the saved chain.
TEST(ChainSwitchChecks, SecondCheckWithoutTheFirstFailsOnTheMissingSavedChain) {
  gen_chain_switch_1 scenario;
  std::vector<chain_event> events;
  ASSERT_TRUE(scenario.generate(events));
  const std::vector<size_t> firstCheck = callbackIndexes(events, "check_split_not_switched");
  ASSERT_EQ(1u, firstCheck.size());
  events[firstCheck[0]] = AccountBase();  // nothing to replay there
  Logging::LoggerGroup logger;
  core c(scenario.currency(), logger);
  ReplayResult result;
  const std::string printed = printedBy([&] { result = replay(scenario, c, events); });
  EXPECT_FALSE(result.passed);
  EXPECT_EQ(events.size() - 1, result.eventIndex);
  EXPECT_EQ("[gen_chain_switch_1::check_split_switched] failed: \"m_chain_1.size() + 3 >= blocks.size()\"\n",
            printed);
}

namespace {

// A scenario played over a currency of its own: the constructor's currency is replaced
// after the scenario's own set-up, as a scenario constructor may do.
template <typename Scenario>
class Reconfigured : public Scenario {
public:
  template <typename... Args>
  Reconfigured(const std::function<void(CurrencyBuilder&)>& configure, Args... args) : Scenario(args...) {
    CurrencyBuilder builder(this->m_logger);
    configure(builder);
    this->m_currency = builder.currency();
  }
};

struct PlayedScenario {
  bool generated = false;
  size_t events = 0;
  ReplayResult result;
  std::string printed;
};

template <typename Scenario, typename... Args>
PlayedScenario play(const std::function<void(CurrencyBuilder&)>& configure, Args... args) {
  PlayedScenario played;
  played.printed = printedBy([&] {
    Reconfigured<Scenario> scenario(configure, args...);
    std::vector<chain_event> events;
    played.generated = scenario.generate(events);
    played.events = events.size();
    if (played.generated) {
      Logging::LoggerGroup logger;
      core c(scenario.currency(), logger);
      played.result = replay(scenario, c, events);
    }
  });
  return played;
}

}  // namespace

// Without an unlock window the scenarios still hold together (every stretch is empty), and
// a fee above the amounts a scenario spends stops its generate with a line instead of
// wrapping the spend's output below zero.
TEST(SwitchScenariosOverOtherCurrencies, NoUnlockWindowAndOversizedFees) {
  const auto noWindow = [](CurrencyBuilder& b) { b.minedMoneyUnlockWindow(0); };
  const auto noWindowUpgraded = [](CurrencyBuilder& b) { b.minedMoneyUnlockWindow(0).upgradeHeight(0); };

  PlayedScenario played = play<gen_chain_switch_1>(noWindow);
  EXPECT_TRUE(played.generated);
  EXPECT_EQ(26u, played.events);
  EXPECT_TRUE(played.result.passed) << played.result.reason << played.printed;

  played = play<gen_simple_chain_split_1>(noWindow);
  EXPECT_TRUE(played.generated);
  EXPECT_EQ(36u, played.events);
  EXPECT_TRUE(played.result.passed) << played.result.reason << played.printed;

  played = play<MultiSigTx_DoubleSpendAltChainSameBlock>(noWindowUpgraded, true);
  EXPECT_TRUE(played.result.passed) << played.result.reason << played.printed;
  played = play<MultiSigTx_DoubleSpendAltChainDifferentBlocks>(noWindowUpgraded, false);
  EXPECT_TRUE(played.result.passed) << played.result.reason << played.printed;

  // Its expected height was taken from the constructor's window.
  played = play<gen_double_spend_in_different_chains>(noWindow);
  EXPECT_FALSE(played.generated);
  EXPECT_EQ("expected_blockchain_height has invalid value\n", played.printed);

  played = play<MultiSigTx_DoubleSpendSameBlock>(
      [](CurrencyBuilder& b) { b.upgradeHeight(0).minimumFee(17000001); }, true);
  EXPECT_FALSE(played.generated);
  EXPECT_EQ(0u, played.events);
  EXPECT_EQ("minimum fee 17000001 exceeds the amount 17000000 it is taken from\n", played.printed);

  played = play<gen_double_spend_in_different_chains>([](CurrencyBuilder& b) { b.minimumFee(15500001); });
  EXPECT_FALSE(played.generated);
  EXPECT_EQ("minimum fee 15500001 exceeds the amount 15500000 it is taken from\n", played.printed);
}
