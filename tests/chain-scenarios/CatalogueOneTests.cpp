// Ring signature, integer overflow and random output scenarios beyond their plain runs
// through the driver: the verdict hooks at their edges, the shape of what generate makes,
// small and odd unlock windows, a smaller big-ring run, and checks that fail when the
// core does not do what the scenario expects.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "chain-scenarios/ChainHelpers.h"
#include "chain-scenarios/IntegerOverflow.h"
#include "chain-scenarios/RandomOutputs.h"
#include "chain-scenarios/RingSignature.h"
#include "chain/TransactionUtils.h"
#include "core/Core.h"
#include "scenario-driver/ScenarioEntries.h"
#include "scenario-driver/ScenarioRegistry.h"
#include "scenario-driver/ScenarioReplay.h"

using namespace Quorvel;
using ScenarioDriver::EntryProcedure;
using ScenarioDriver::RegistryEntry;
using ScenarioDriver::ReplayResult;

namespace {

// A scenario class over a currency with another unlock window.
template <typename Scenario>
class WithUnlockWindow : public Scenario {
public:
  explicit WithUnlockWindow(size_t window) {
    this->m_currency = CurrencyBuilder(this->m_logger).minedMoneyUnlockWindow(window).currency();
  }
};

// gen_ring_signature_big with fewer accounts (rings of `accounts`).
class SmallRing : public gen_ring_signature_big {
public:
  explicit SmallRing(size_t accounts) { m_accounts_count = accounts; }
};

struct EntryRun {
  ReplayResult result;
  std::string printed;
};

EntryRun runEntry(EntryProcedure procedure) {
  RegistryEntry entry;
  entry.name = "entry";
  entry.run = std::move(procedure);
  EntryRun run;
  run.result = ScenarioDriver::runEntry(entry, run.printed);
  run.printed = ScenarioDriver::stripColour(run.printed);
  return run;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

// The hooks of gen_uint_overflow_base, before and after "mark_last_valid_block".
TEST(UintOverflowBase, HooksRequireAcceptanceUpToTheMarkAndRefusalAfterIt) {
  gen_uint_overflow_1 scenario;
  Logging::LoggerGroup logger;
  core c(scenario.currency(), logger);
  const Transaction tx;
  const Block block;
  auto txVerdict = [](bool added, bool failed) {
    tx_verification_context tvc{};
    tvc.addedToPool = added;
    tvc.verificationFailed = failed;
    return tvc;
  };
  auto blockVerdict = [](bool failed, bool orphaned) {
    block_verification_context bvc{};
    bvc.verificationFailed = failed;
    bvc.markedAsOrphaned = orphaned;
    return bvc;
  };

  // Before the mark every event must be accepted, whatever its index.
  EXPECT_TRUE(scenario.check_tx_verification_context(txVerdict(true, false), true, 1000, tx));
  EXPECT_FALSE(scenario.check_tx_verification_context(txVerdict(false, false), false, 1000, tx));
  EXPECT_FALSE(scenario.check_tx_verification_context(txVerdict(true, true), true, 1000, tx));
  EXPECT_TRUE(scenario.check_block_verification_context(blockVerdict(false, true), 1000, block));
  EXPECT_FALSE(scenario.check_block_verification_context(blockVerdict(true, false), 1000, block));

  // The entry at index 5 makes 4 the last accepted index.
  EXPECT_TRUE(scenario.verify("mark_last_valid_block", c, 5, std::vector<chain_event>()));
  EXPECT_TRUE(scenario.check_tx_verification_context(txVerdict(true, false), true, 4, tx));
  EXPECT_FALSE(scenario.check_tx_verification_context(txVerdict(false, true), false, 4, tx));
  EXPECT_TRUE(scenario.check_block_verification_context(blockVerdict(false, false), 4, block));
  EXPECT_FALSE(scenario.check_block_verification_context(blockVerdict(true, false), 4, block));

  EXPECT_TRUE(scenario.check_tx_verification_context(txVerdict(false, true), false, 6, tx));
  EXPECT_FALSE(scenario.check_tx_verification_context(txVerdict(true, true), true, 6, tx));
  EXPECT_FALSE(scenario.check_tx_verification_context(txVerdict(false, false), false, 6, tx));
  EXPECT_TRUE(scenario.check_block_verification_context(blockVerdict(true, false), 6, block));
  EXPECT_TRUE(scenario.check_block_verification_context(blockVerdict(false, true), 6, block));
  EXPECT_FALSE(scenario.check_block_verification_context(blockVerdict(false, false), 6, block));
}

TEST(UintOverflow1, MinerTransactionsSplitTheRewardIntoMaxAndTheRewardPlusOne) {
  gen_uint_overflow_1 scenario;
  std::vector<chain_event> events;
  ASSERT_TRUE(scenario.generate(events));
  const size_t window = scenario.currency().minedMoneyUnlockWindow();
  ASSERT_EQ(12 + 2 * window, events.size());
  EXPECT_EQ("mark_last_valid_block", boost::get<callback_entry>(events[1]).callback_name);

  for (size_t index : {4, 5}) {
    const Transaction& minerTx = boost::get<Block>(events[index]).baseTransaction;
    ASSERT_EQ(2u, minerTx.outputs.size());
    EXPECT_EQ(UINT64_MAX, minerTx.outputs[0].amount);
    EXPECT_EQ(boost::get<KeyOutput>(minerTx.outputs[0].target).key,
              boost::get<KeyOutput>(minerTx.outputs[1].target).key);
  }
  // B1's two outputs add up, modulo 2^64, to the reward of a small block at height 1.
  uint64_t reward = 0;
  int64_t emission = 0;
  ASSERT_TRUE(scenario.currency().getBlockReward(
      0, 0, get_outs_money_amount(boost::get<Block>(events[0]).baseTransaction), 0, 1, reward, emission));
  EXPECT_EQ(reward, get_outs_money_amount(boost::get<Block>(events[4]).baseTransaction));
  EXPECT_EQ(reward + 1, boost::get<Block>(events[4]).baseTransaction.outputs[1].amount);
  // The transfers of MAX and those with the huge fee.
  for (size_t index : {6 + window, 7 + window}) {
    EXPECT_EQ(UINT64_MAX, boost::get<Transaction>(events[index]).outputs.at(0).amount);
  }
  for (size_t index : {9 + 2 * window, 10 + 2 * window}) {
    const Transaction& tx = boost::get<Transaction>(events[index]);
    uint64_t inputs = 0;
    ASSERT_TRUE(get_inputs_money_amount(tx, inputs));
    EXPECT_EQ(UINT64_MAX - 1000000, inputs - get_outs_money_amount(tx));
  }
}

TEST(UintOverflow2, WithoutUnlockWindowTheMarkFollowsAliceAndEveryLaterBlockIsRefused) {
  const EntryRun run = runEntry(ScenarioDriver::scenarioProcedure<WithUnlockWindow<gen_uint_overflow_2>>(0));
  EXPECT_TRUE(run.result.passed) << run.result.reason;

  WithUnlockWindow<gen_uint_overflow_2> scenario(0);
  std::vector<chain_event> events;
  ASSERT_TRUE(scenario.generate(events));
  ASSERT_EQ(8u, events.size());
  EXPECT_EQ("mark_last_valid_block", boost::get<callback_entry>(events[3]).callback_name);
  const Transaction& first = boost::get<Transaction>(events[4]);
  ASSERT_EQ(3u, first.outputs.size());
  EXPECT_EQ(UINT64_MAX, first.outputs[0].amount);
  EXPECT_EQ(UINT64_MAX - 1, first.outputs[1].amount);
  const Transaction& second = boost::get<Transaction>(events[6]);
  EXPECT_EQ(2u, second.inputs.size());
  uint64_t inputs = 0;
  ASSERT_TRUE(get_inputs_money_amount(second, inputs));
  EXPECT_EQ(UINT64_MAX - 2, inputs);
}

TEST(GetRandomOutputs, UnlockWindowsBelowTwoEndGenerateWithALine) {
  for (size_t window : {0, 1}) {
    SCOPED_TRACE(window);
    const EntryRun run =
        runEntry(ScenarioDriver::scenarioProcedure<WithUnlockWindow<GetRandomOutputs>>(window));
    EXPECT_FALSE(run.result.passed);
    EXPECT_EQ("generate returned false", run.result.reason);
    EXPECT_EQ(
        "GetRandomOutputs needs an unlock window of at least 2 blocks, not " + std::to_string(window) + "\n",
        run.printed);
  }
}

TEST(GetRandomOutputs, SmallestAndOddUnlockWindowsPass) {
  for (size_t window : {2, 3, 5}) {
    SCOPED_TRACE(window);
    const EntryRun run =
        runEntry(ScenarioDriver::scenarioProcedure<WithUnlockWindow<GetRandomOutputs>>(window));
    EXPECT_TRUE(run.result.passed) << run.result.reason << "\n" << run.printed;

    WithUnlockWindow<GetRandomOutputs> scenario(window);
    std::vector<chain_event> events;
    ASSERT_TRUE(scenario.generate(events));
    // First block, window blocks, window transfers each with its block, window / 2 - 1
    // blocks, the first check, the rest of the window, the second check.
    ASSERT_EQ(1 + window + 2 * window + (window / 2 - 1) + 1 + (window - window / 2) + 1, events.size());
    EXPECT_EQ("checkFullyUnlocked", boost::get<callback_entry>(events.back()).callback_name);
    const size_t half = events.size() - 2 - (window - window / 2);
    EXPECT_EQ("checkHalfUnlocked", boost::get<callback_entry>(events[half]).callback_name);
  }
}

// One block fewer before the half-way check leaves one coin output fewer unlocked: the
// check fails at the request for exactly the unlocked count.
TEST(GetRandomOutputs, HalfWayCheckFailsWhenOneOutputFewerIsUnlocked) {
  GetRandomOutputs scenario;
  std::vector<chain_event> events;
  ASSERT_TRUE(scenario.generate(events));
  const size_t window = scenario.currency().minedMoneyUnlockWindow();
  std::vector<chain_event> cut(events);
  const size_t half = events.size() - 2 - (window - window / 2);
  cut.erase(cut.begin() + static_cast<std::ptrdiff_t>(half - 1));  // the block before the check
  const EntryRun run = runEntry([&scenario, &cut](const std::function<void(size_t)>& onEvent) {
    Logging::LoggerGroup logger;
    core c(scenario.currency(), logger);
    return ScenarioDriver::replay(scenario, c, cut, onEvent);
  });
  EXPECT_FALSE(run.result.passed);
  EXPECT_EQ(half - 1, run.result.eventIndex);
  const std::vector<std::string> lines = linesOf(run.printed);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("Condition resp.outs[0].outs.size() == unlocked failed", lines.back());
}

// Without the spending block on the core's chain, bob keeps everything and the second
// check fails on his line.
TEST(RingSignature1, SecondCheckFailsOnBobsLineWhenTheSpendIsNotOnTheChain) {
  gen_ring_signature_1 scenario;
  std::vector<chain_event> events;
  ASSERT_TRUE(scenario.generate(events));
  const size_t window = scenario.currency().minedMoneyUnlockWindow();
  ASSERT_EQ(3 * window + 27, events.size());
  events.erase(events.end() - 2);
  const EntryRun run = runEntry([&scenario, &events](const std::function<void(size_t)>& onEvent) {
    Logging::LoggerGroup logger;
    core c(scenario.currency(), logger);
    return ScenarioDriver::replay(scenario, c, events, onEvent);
  });
  EXPECT_FALSE(run.result.passed);
  EXPECT_EQ(events.size() - 1, run.result.eventIndex);
  const std::vector<std::string> lines = linesOf(run.printed);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(
      "[gen_ring_signature_1::check_balances_2] failed: \"(1UL * COIN) == get_balance(m_bob_account, chain, "
      "mtx)\", "
      "1000000 != 133711771",
      lines.back());
}

TEST(RingSignatureBig, RingsOfFivePassAndPrintOneProgressLinePerAccount) {
  const size_t accounts = 5;
  const EntryRun run = runEntry(ScenarioDriver::scenarioProcedure<SmallRing>(accounts));
  ASSERT_TRUE(run.result.passed) << run.result.reason << "\n" << run.printed;

  SmallRing scenario(accounts);
  const uint64_t fee = scenario.currency().minimumFee();
  std::vector<std::string> expected;
  for (size_t k = 0; k < accounts; ++k) {
    expected.push_back(std::to_string(k) + ": " + std::to_string(29000000 + (k + 1) * fee));
  }
  EXPECT_EQ(expected, linesOf(run.printed));

  // The spend: one ring of `accounts` members per input.
  std::vector<chain_event> events;
  ASSERT_TRUE(scenario.generate(events));
  const Transaction& spend = boost::get<Transaction>(events[events.size() - 3]);
  for (const TransactionInput& input : spend.inputs) {
    EXPECT_EQ(accounts, boost::get<KeyInput>(input).ringOffsets.size());
  }
}

// The index gives what the plain helpers give over the same events, while the vector
// grows under it.
TEST(EventIndex, AnswersLikeThePlainHelpersWhileTheVectorGrows) {
  gen_ring_signature_1 scenario;
  std::vector<chain_event> all;
  ASSERT_TRUE(scenario.generate(all));

  // The spend of the scenario is chosen both ways just before it is appended: same
  // outputs, same rings.
  const size_t spendIndex = all.size() - 3;
  const size_t window = scenario.currency().minedMoneyUnlockWindow();
  const Block& spendHead = boost::get<Block>(all[spendIndex - window - 2]);
  const AccountBase& bob = boost::get<AccountBase>(all[3]);

  std::vector<chain_event> grown;
  event_index index(grown);
  size_t compared = 0;
  for (size_t position = 0; position < all.size(); ++position) {
    if (position == spendIndex) {
      std::vector<TransactionSourceEntry> plain, indexed;
      ASSERT_TRUE(fill_tx_sources(plain, grown, spendHead, bob, 132711771, 2));
      ASSERT_TRUE(fill_tx_sources(indexed, index, spendHead, bob, 132711771, 2));
      ASSERT_EQ(6u, plain.size());
      ASSERT_EQ(plain.size(), indexed.size());
      for (size_t i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(plain[i].amount, indexed[i].amount);
        EXPECT_EQ(3u, indexed[i].ringMembers.size());
        EXPECT_EQ(plain[i].ringMembers, indexed[i].ringMembers);
        EXPECT_EQ(plain[i].realMemberIndex, indexed[i].realMemberIndex);
      }
    }
    grown.push_back(all[position]);
    const Block* block = boost::get<Block>(&grown.back());
    if (block == nullptr) {
      continue;
    }
    const Crypto::Hash head = get_block_hash(*block);
    std::vector<Block> plainChain, indexedChain;
    tx_by_hash plainTxs, indexedTxs;
    ASSERT_EQ(find_block_chain(grown, plainChain, plainTxs, head),
              index.find_block_chain(indexedChain, indexedTxs, head));
    ASSERT_EQ(plainChain.size(), indexedChain.size());
    for (size_t i = 0; i < plainChain.size(); ++i) {
      EXPECT_EQ(get_block_hash(plainChain[i]), get_block_hash(indexedChain[i]));
    }
    EXPECT_EQ(plainTxs, indexedTxs);
    ++compared;
  }
  EXPECT_GT(compared, 30u);

  index.update();
  grown.pop_back();
  EXPECT_THROW(index.update(), std::logic_error);
}

// The labels CTest reads: "--list-labels" gives each name with its own labels, "--list"
// still gives names only, and labels that CTest would split or lose are refused.
TEST(DriverLabels, ListedWithTheirNamesAndCheckedWhenAdded) {
  ScenarioDriver::ScenarioRegistry registry;
  const EntryProcedure nothing = [](const std::function<void(size_t)>&) { return ReplayResult(); };
  registry.add("plain", nothing);
  registry.add("slow", nothing, {"long"});
  registry.add("slower", nothing, {"long", "heavy"});

  std::ostringstream labels;
  EXPECT_EQ(0, ScenarioDriver::runDriver(registry, {"--list-labels"}, labels));
  EXPECT_EQ("plain\nslow long\nslower long heavy\n", labels.str());
  std::ostringstream names;
  EXPECT_EQ(0, ScenarioDriver::runDriver(registry, {"--list"}, names));
  EXPECT_EQ("plain\nslow\nslower\n", names.str());
  std::ostringstream bad;
  EXPECT_EQ(2, ScenarioDriver::runDriver(registry, {"--list-labels", "slow"}, bad));

  for (const std::string& label : {std::string(), std::string("two words"), std::string("a;b")}) {
    SCOPED_TRACE(label);
    EXPECT_THROW(registry.add("other", nothing, {label}), std::invalid_argument);
  }
  EXPECT_EQ(nullptr, registry.find("other"));
}
