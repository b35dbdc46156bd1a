// The block version upgrade and block reward scenarios beyond their driver runs: the
// upgrade scenario over smaller voting and upgrade windows (and the windows it cannot
// build), its template check's lines, both scenarios' block hooks, and what the reward
// scenario's blocks pay, so its expected failure is known to be its only one.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "chain-scenarios/BlockReward.h"
#include "chain-scenarios/ScenarioTestTools.h"
#include "chain-scenarios/Upgrade.h"
#include "core/Core.h"
#include "logging/LoggerGroup.h"
#include "scenario-driver/BlockFactory.h"
#include "scenario-driver/ScenarioRegistry.h"
#include "scenario-driver/ScenarioReplay.h"

using namespace Quorvel;
using namespace ScenarioDriver;
using namespace ScenarioTestTools;

namespace {

// gen_upgrade over a currency with other upgrade settings.
class UpgradeWithWindows : public gen_upgrade {
public:
  UpgradeWithWindows(uint32_t threshold, uint64_t votingWindow, uint64_t upgradeWindow) {
    CurrencyBuilder builder(m_logger);
    builder.upperLimitParameter(9223372036854775807ULL)
        .upgradeHeight(UINT64_MAX)
        .upgradeVotingThreshold(threshold)
        .upgradeVotingWindow(votingWindow)
        .upgradeWindow(upgradeWindow);
    m_currency = builder.currency();
  }
};

}  // namespace

// Smaller windows, one with an upgrade window of one block (the last before-probe then
// stands on the block that ends the voting window). Each vector has W + U + 39 events,
// the core refuses exactly the ten marked blocks and accepts every other one, and the
// switch happens at height W + U: the first 2.0 run block lands on the main chain.
TEST(UpgradeScenario, SwitchFollowsTheVoteForOtherWindows) {
  struct Case {
    uint32_t threshold;
    uint64_t votingWindow;
    uint64_t upgradeWindow;
  };
  const Case cases[] = {{90, 20, 1}, {90, 20, 6}, {75, 24, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.threshold) + "% of " + std::to_string(c.votingWindow) +
                 ", upgrade window " + std::to_string(c.upgradeWindow));
    UpgradeWithWindows scenario(c.threshold, c.votingWindow, c.upgradeWindow);
    std::vector<chain_event> events;
    ASSERT_TRUE(scenario.generate(events));
    ASSERT_EQ(c.votingWindow + c.upgradeWindow + 39, events.size());

    std::vector<size_t> marked;
    for (size_t entry : callbackIndexes(events, "markInvalidBlock")) {
      marked.push_back(entry + 1);
    }
    ASSERT_EQ(10u, marked.size());

    Logging::LoggerGroup logger;
    RecordingCore core(scenario.currency(), logger);
    const ReplayResult result = replay(scenario, core, events);
    ASSERT_TRUE(result.passed) << result.reason << " at event " << result.eventIndex;

    const std::vector<size_t> blocks = indexesOfKind(events, 0);
    ASSERT_EQ(blocks.size() - 1, core.blockVerdicts.size());
    std::vector<size_t> refused;
    for (size_t i = 1; i < blocks.size(); ++i) {
      if (core.blockVerdicts[i - 1].verificationFailed) {
        refused.push_back(blocks[i]);
      }
    }
    EXPECT_EQ(marked, refused);
    // Three 2.0 blocks on B4 outweigh the transaction blocks on it: the chain ends W + U + 3
    // blocks after B0, and the last checkAfterUpgrade added its version-1 transaction's block.
    EXPECT_EQ(c.votingWindow + c.upgradeWindow + 4, core.get_current_blockchain_height());
  }
}

// Windows the run counts W - 1 - V and U - 1 cannot be built for: generate stops with a
// line before appending anything.
TEST(UpgradeScenario, WindowsThatLeaveNoRoomStopGenerate) {
  struct Case {
    uint32_t threshold;
    uint64_t votingWindow;
    uint64_t upgradeWindow;
    const char* line;
  };
  const Case cases[] = {
      {100, 20, 5,
       "[gen_upgrade::generate] failed: 20 voting blocks do not fit before the end of a voting window "
       "of 20 blocks\n"},
      {100, 1, 5,
       "[gen_upgrade::generate] failed: 1 voting blocks do not fit before the end of a voting window of "
       "1 blocks\n"},
      {90, 20, 0, "[gen_upgrade::generate] failed: the upgrade window is empty\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    UpgradeWithWindows scenario(c.threshold, c.votingWindow, c.upgradeWindow);
    std::vector<chain_event> events;
    bool generated = true;
    EXPECT_EQ(c.line, printedBy([&] { generated = scenario.generate(events); }));
    EXPECT_FALSE(generated);
    EXPECT_TRUE(events.empty());
  }
}

// Before any vote the core offers 1.1 templates; the 2.0 check fails with the template
// check's equality line (raw bytes 1 and 2), then the callback's condition line.
TEST(UpgradeScenario, TemplateCheckPrintsBothLinesOnAWrongVersion) {
  gen_upgrade scenario;
  std::vector<chain_event> events;
  Block first;
  test_generator factory(scenario.currency());
  AccountBase miner;
  miner.generate();
  ASSERT_TRUE(factory.constructBlock(first, miner, 1338224400));
  Logging::LoggerGroup logger;
  core c(scenario.currency(), logger);
  ASSERT_TRUE(c.initWithFirstBlock(first));

  bool held = false;
  EXPECT_EQ("", printedBy([&] { held = scenario.verify("checkBlockTemplateVersionIsV1", c, 1, events); }));
  EXPECT_TRUE(held);
  EXPECT_EQ(
      "[gen_upgrade::checkBlockTemplateVersion] failed: \"b.majorVersion == expectedMajorVersion\", \x01 != "
      "\x02\n"
      "[gen_upgrade::checkBlockTemplateVersionIsV2] failed: \"checkBlockTemplateVersion(c, "
      "BLOCK_MAJOR_VERSION_2, "
      "BLOCK_MINOR_VERSION_0)\"\n",
      printedBy([&] { held = scenario.verify("checkBlockTemplateVersionIsV2", c, 2, events); }));
  EXPECT_FALSE(held);
}

// Both scenarios' block hooks: an armed index expects a refusal once, then acceptance
// again; the orphan flag is no refusal.
TEST(UpgradeAndRewardHooks, ArmedBlockMustBeRefusedOnce) {
  Logging::LoggerGroup logger;
  gen_upgrade upgrade;
  gen_block_reward reward;
  core c(upgrade.currency(), logger);
  const std::vector<chain_event> events;
  block_verification_context refused{};
  refused.verificationFailed = true;
  block_verification_context orphan{};
  orphan.markedAsOrphaned = true;

  struct Hooked {
    const char* mark;
    std::function<bool(const block_verification_context&, size_t)> hook;
    test_chain_unit_base& scenario;
  };
  const Hooked scenarios[] = {
      {"markInvalidBlock",
       [&](const block_verification_context& v, size_t i) {
         return upgrade.check_block_verification_context(v, i, Block());
       },
       upgrade},
      {"mark_invalid_block",
       [&](const block_verification_context& v, size_t i) {
         return reward.check_block_verification_context(v, i, Block());
       },
       reward},
  };
  for (const Hooked& s : scenarios) {
    SCOPED_TRACE(s.mark);
    EXPECT_TRUE(s.hook(orphan, 4));
    EXPECT_FALSE(s.hook(refused, 4));
    ASSERT_TRUE(s.scenario.verify(s.mark, c, 4, events));
    EXPECT_TRUE(s.hook(orphan, 6));  // another index keeps the ordinary expectation
    EXPECT_FALSE(s.hook(orphan, 5));
    EXPECT_FALSE(s.hook(refused, 5));  // disarmed by the call before
    ASSERT_TRUE(s.scenario.verify(s.mark, c, 4, events));
    EXPECT_TRUE(s.hook(refused, 5));
    EXPECT_TRUE(s.hook(orphan, 5));
  }
}

TEST(BlockRewardScenario, OutputAmountsAddModulo2To64) {
  Transaction tx;
  EXPECT_EQ(0u, get_tx_out_amount(tx));
  tx.outputs.resize(2);
  tx.outputs[0].amount = UINT64_MAX;
  tx.outputs[1].amount = 2;
  EXPECT_EQ(1u, get_tx_out_amount(tx));
}

// The replay: only B1 and B2 are refused, then "check_block_rewards" fails at its first
// comparison (B0 pays the currency's full base reward, not 10000). The eight marked
// blocks pay what the currency's rule gives; with that base reward in place of 10000 every
// comparison of the check would hold, so its expected failure is its only one.
TEST(BlockRewardScenario, FailsOnlyAtTheFirstRewardComparison) {
  gen_block_reward scenario;
  const Currency& currency = scenario.currency();
  const size_t rw = currency.blockRewardWindow();
  const size_t uw = currency.minedMoneyUnlockWindow();
  const uint64_t fee = currency.minimumFee();
  std::vector<chain_event> events;
  ASSERT_TRUE(scenario.generate(events));
  ASSERT_EQ(28 + rw + uw, events.size());

  Logging::LoggerGroup logger;
  RecordingCore core(currency, logger);
  ReplayResult result;
  const std::string printed = printedBy([&] { result = replay(scenario, core, events); });
  EXPECT_FALSE(result.passed);
  EXPECT_EQ(27 + rw + uw, result.eventIndex);
  EXPECT_EQ(
      "[gen_block_reward_without_txs::check_block_rewards] failed: \"blk_rewards[i] == "
      "get_tx_out_amount(blk_i.baseTransaction)\", 10000 != " +
          std::to_string(currency.baseReward()) + "\n",
      printed);

  const std::vector<size_t> blocks = indexesOfKind(events, 0);
  std::vector<size_t> refused;
  for (size_t i = 1; i < blocks.size(); ++i) {
    if (core.blockVerdicts.at(i - 1).verificationFailed) {
      refused.push_back(blocks[i]);
    }
  }
  EXPECT_EQ((std::vector<size_t>{4 + rw, 6 + rw}), refused);
  for (const tx_verification_context& tvc : core.txVerdicts) {
    EXPECT_TRUE(tvc.addedToPool);
  }

  const std::vector<size_t> marked{0,       8 + rw,       10 + rw,      12 + rw,
                                   14 + rw, 17 + rw + uw, 21 + rw + uw, 25 + rw + uw};
  std::vector<size_t> checked;
  for (size_t entry : callbackIndexes(events, "mark_checked_block")) {
    checked.push_back(entry - 1);
  }
  ASSERT_EQ(marked, checked);
  const uint64_t expected[] = {currency.baseReward(),
                               currency.baseReward(),
                               currency.baseReward(),
                               currency.baseReward(),
                               currency.baseReward(),
                               currency.baseReward() + 3 * fee,
                               currency.baseReward() + 12 * fee,
                               24 * fee};
  for (size_t i = 0; i < marked.size(); ++i) {
    EXPECT_EQ(expected[i], get_tx_out_amount(boost::get<Block>(events[marked[i]]).baseTransaction))
        << "block " << i;
  }
  // Every block of the vector is on the main chain but B1 and B2.
  EXPECT_EQ(blocks.size() - 2, core.get_current_blockchain_height());
}
