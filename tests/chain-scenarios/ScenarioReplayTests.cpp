// The replay contract against a recording core: what the core is handed and in which
// order, the "kept by block" setting, hooks found at compile time with the right indexes,
// and the first false ending the replay.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "scenario-driver/ScenarioReplay.h"

using namespace Quorvel;
using namespace ScenarioDriver;

namespace {

// The height is stored in the base input, which is where get_block_height finds it, so it serves
// as the block's label in the recorded calls.
Block blockAt(uint32_t height) {
  Block block;
  block.baseTransaction.inputs.push_back(BaseInput{height});
  return block;
}

// The unlock value is only a label here: it survives serialization and lets the log tell
// transactions apart.
Transaction transaction(uint64_t unlock) {
  Transaction tx;
  tx.version = 1;
  tx.lockUntil = unlock;
  return tx;
}

// Records every call; verdicts come from tables keyed by call number (0-based per kind).
struct RecordingCore {
  std::vector<std::string> calls;
  bool initResult = true;
  // Keys count calls, not events. Event 0 goes to initWithFirstBlock, so key 0 is the first block
  // after it, usually event 1.
  std::map<size_t, block_verification_context> blockVerdicts;
  std::map<size_t, tx_verification_context> txVerdicts;
  size_t blocks = 0;
  size_t txs = 0;

  bool initWithFirstBlock(const Block& block) {
    calls.push_back("init " + std::to_string(get_block_height(block)));
    return initResult;
  }
  // Decodes the blob again to log what really arrived, with "?" if it cannot be read. Without a
  // table entry the context stays as the caller passed it. The return value is true even for a
  // refusal, so the verdict travels only in the context.
  bool handle_incoming_block_blob(const BinaryArray& blob, block_verification_context& bvc, bool control,
                                  bool relay) {
    Block block;
    const bool decoded = fromBinaryArray(block, blob);
    calls.push_back("block " + (decoded ? std::to_string(get_block_height(block)) : std::string("?")) +
                    (control || relay ? " control/relay" : ""));
    auto it = blockVerdicts.find(blocks++);
    if (it != blockVerdicts.end()) {
      bvc = it->second;
    }
    return true;
  }
  bool handle_incoming_tx(const BinaryArray& blob, tx_verification_context& tvc, bool keptByBlock) {
    Transaction tx;
    const bool decoded = fromBinaryArray(tx, blob);
    calls.push_back("tx " + (decoded ? std::to_string(tx.lockUntil) : std::string("?")) +
                    (keptByBlock ? " kept" : ""));
    auto it = txVerdicts.find(txs++);
    if (it != txVerdicts.end()) {
      tvc = it->second;
    } else {
      // Transactions count as added unless a table entry says otherwise; an entry replaces the
      // whole context, this flag included.
      tvc.addedToPool = true;
    }
    return true;
  }
};

// The replay is a template, so a scenario needs no common base, just a matching verify. This one
// has no hooks, which leaves the replay to judge refusals itself.
struct PlainScenario {
  std::vector<std::string> seen;
  std::map<std::string, bool> results;

  bool verify(const std::string& name, RecordingCore&, size_t index, const std::vector<chain_event>&) {
    // Recorded before the throw below, so a throwing callback still shows up in seen.
    seen.push_back(name + "@" + std::to_string(index));
    if (name == "throws") {
      throw std::runtime_error("callback threw");
    }
    auto it = results.find(name);
    // Names missing from the table pass.
    return it == results.end() || it->second;
  }
};

struct HookedScenario : PlainScenario {
  std::vector<std::string> hooks;
  // The largest size_t, an index no event here reaches, so by default no block is refused.
  size_t refuseBlockAt = static_cast<size_t>(-1);

  // Logs the separate added argument rather than the context's own flag, so the tests check what
  // the replay passes on. It returns true even for a failed transaction, leaving the replay to
  // carry on.
  bool check_tx_verification_context(const tx_verification_context& tvc, bool added, size_t index,
                                     const Transaction& tx) {
    hooks.push_back("tx@" + std::to_string(index) + " " + std::to_string(tx.lockUntil) +
                    (added ? " added" : "") + (tvc.verificationFailed ? " failed" : ""));
    return true;
  }
  bool check_block_verification_context(const block_verification_context& bvc, size_t index,
                                        const Block& block) {
    hooks.push_back("block@" + std::to_string(index) + " " + std::to_string(get_block_height(block)) +
                    (bvc.verificationFailed ? " failed" : ""));
    return index != refuseBlockAt;
  }
};

struct ConstHooks {
  bool check_block_verification_context(const block_verification_context&, size_t, const Block&) const {
    return true;
  }
};
// Same names as the real hooks but other parameters. Detection must compare the signature, or the
// replay would pick up methods it cannot call.
struct WrongHooks {
  bool check_block_verification_context(int) { return true; }
  bool check_tx_verification_context(const tx_verification_context&) { return true; }
};

// These checks run at compile time: a detection mistake stops the build instead of quietly
// skipping a scenario's hooks.
static_assert(HasTxHook<HookedScenario>::value && HasBlockHook<HookedScenario>::value, "hooks found");
static_assert(!HasTxHook<PlainScenario>::value && !HasBlockHook<PlainScenario>::value, "no hooks");
static_assert(HasBlockHook<ConstHooks>::value, "const hooks found");
static_assert(!HasTxHook<WrongHooks>::value && !HasBlockHook<WrongHooks>::value, "other signatures ignored");

event_visitor_settings settings(int32_t mask, bool flag) {
  event_visitor_settings s;
  s.mask = mask;
  s.flag = flag;
  return s;
}

// Every kind once, the setting toggled between transactions.
std::vector<chain_event> everyKind() {
  std::vector<chain_event> events;
  events.push_back(blockAt(0));                                                     // 0
  events.push_back(blockAt(1));                                                     // 1
  events.push_back(transaction(10));                                                // 2
  events.push_back(AccountBase());                                                  // 3
  events.push_back(callback_entry{"check"});                                        // 4
  // Mask 1 carries the "kept by block" setting, which lasts until another mask 1 entry.
  // Transactions 11 and 12 are therefore kept and 13 is not; the mask 2 entry between them must
  // change nothing.
  events.push_back(settings(1, true));                                              // 5
  events.push_back(transaction(11));                                                // 6
  events.push_back(settings(2, false));                                             // 7: other mask
  events.push_back(transaction(12));                                                // 8
  events.push_back(settings(1, false));                                             // 9
  events.push_back(transaction(13));                                                // 10
  events.push_back(serialized_object<Block>(toBinaryArray(blockAt(2))));            // 11
  events.push_back(serialized_object<Transaction>(BinaryArray{0xff, 0xff, 0xff}));  // 12: no transaction
  return events;
}

}  // namespace

TEST(ScenarioReplay, HandsEveryEventOverInOrderAndCallsTheHooks) {
  RecordingCore core;
  HookedScenario scenario;
  std::vector<size_t> announced;
  // The optional last argument is told the index of each event as the replay reaches it.
  const ReplayResult result = replay(scenario, core, everyKind(), [&](size_t i) { announced.push_back(i); });
  ASSERT_TRUE(result.passed) << result.reason;
  // Eight calls come from thirteen events: the account, the callback and the three settings never
  // reach the core. The serialized block arrives like a plain one, and the unreadable blob is
  // handed over all the same.
  EXPECT_EQ((std::vector<std::string>{"init 0", "block 1", "tx 10", "tx 11 kept", "tx 12 kept", "tx 13",
                                      "block 2", "tx ?"}),
            core.calls);
  // The first block goes through init and gets no hook call. For the unreadable transaction at
  // event 12 the hook receives one whose unlock value is 0.
  EXPECT_EQ((std::vector<std::string>{"block@1 1", "tx@2 10 added", "tx@6 11 added", "tx@8 12 added",
                                      "tx@10 13 added", "block@11 2", "tx@12 0 added"}),
            scenario.hooks);
  EXPECT_EQ(std::vector<std::string>{"check@4"}, scenario.seen);
  // Event 0 is used up by starting the core and is not announced, so the indexes run from 1 to 12.
  EXPECT_EQ(12u, announced.size());
  EXPECT_EQ(1u, announced.front());
  EXPECT_EQ(12u, announced.back());
}

TEST(ScenarioReplay, HooksSeeTheCoreVerdict) {
  RecordingCore core;
  // Value-initialised, so addedToPool is false as well and the hook's record shows "failed"
  // without "added".
  tx_verification_context refused{};
  refused.verificationFailed = true;
  core.txVerdicts[0] = refused;
  block_verification_context failed{};
  failed.verificationFailed = true;
  core.blockVerdicts[0] = failed;
  HookedScenario scenario;
  std::vector<chain_event> events{blockAt(0), blockAt(1), transaction(7)};
  // With a hook in place its return value decides, so both refusals pass here.
  ASSERT_TRUE(replay(scenario, core, events).passed) << "a refusal is the hook's to judge";
  EXPECT_EQ((std::vector<std::string>{"block@1 1 failed", "tx@2 7 failed"}), scenario.hooks);
}

TEST(ScenarioReplay, TheFirstFalseEndsTheReplay) {
  {
    RecordingCore core;
    HookedScenario scenario;
    scenario.refuseBlockAt = 1;
    const ReplayResult result = replay(scenario, core, everyKind());
    EXPECT_FALSE(result.passed);
    EXPECT_EQ(1u, result.eventIndex);
    EXPECT_EQ("check_block_verification_context returned false", result.reason);
    // The block has already been handed over when its hook refuses it; nothing after event 1
    // follows.
    EXPECT_EQ((std::vector<std::string>{"init 0", "block 1"}), core.calls);
  }
  {
    RecordingCore core;
    PlainScenario scenario;
    scenario.results["check"] = false;
    const ReplayResult result = replay(scenario, core, everyKind());
    EXPECT_FALSE(result.passed);
    EXPECT_EQ(4u, result.eventIndex);
    EXPECT_EQ("callback \"check\" failed", result.reason);
    // The three calls are init, block 1 and transaction 10, the events before the callback at
    // index 4.
    EXPECT_EQ(3u, core.calls.size());
  }
  {
    RecordingCore core;
    PlainScenario scenario;
    std::vector<chain_event> events{blockAt(0), callback_entry{"throws"}, blockAt(1)};
    // The replay lets a callback's exception through instead of turning it into a result, and the
    // block after it is not delivered.
    EXPECT_THROW(replay(scenario, core, events), std::runtime_error);
    EXPECT_EQ(1u, core.calls.size());
  }
}

// Without hooks, verificationFailed alone decides. An orphaned block or a transaction left out of
// the pool still passes.
TEST(ScenarioReplay, WithoutHooksOnlyARefusalFails) {
  struct Case {
    const char* name;
    bool blockFailed;
    bool blockOrphaned;
    bool txFailed;
    bool txAdded;
    bool passes;
    size_t index;
  } cases[] = {
      {"all accepted", false, false, false, true, true, 0},
      {"orphan", false, true, false, true, true, 0},
      {"transaction not added, not failed", false, false, false, false, true, 0},
      {"block refused", true, false, false, true, false, 1},
      {"transaction refused", false, false, true, false, false, 2},
  };
  for (const Case& c : cases) {
    RecordingCore core;
    block_verification_context bvc{};
    bvc.verificationFailed = c.blockFailed;
    bvc.markedAsOrphaned = c.blockOrphaned;
    // Key 0 in each table belongs to events 1 and 2, since the first block does not count as a
    // call of this kind.
    core.blockVerdicts[0] = bvc;
    tx_verification_context tvc{};
    tvc.verificationFailed = c.txFailed;
    tvc.addedToPool = c.txAdded;
    core.txVerdicts[0] = tvc;
    PlainScenario scenario;
    std::vector<chain_event> events{blockAt(0), blockAt(1), transaction(3)};
    const ReplayResult result = replay(scenario, core, events);
    EXPECT_EQ(c.passes, result.passed) << c.name;
    if (!c.passes) {
      // The index column is compared for failing rows only; the zeros in the passing rows are
      // fillers.
      EXPECT_EQ(c.index, result.eventIndex) << c.name;
    }
  }
}

TEST(ScenarioReplay, TheFirstEventMustBeABlockTheCoreTakes) {
  PlainScenario scenario;
  {
    RecordingCore core;
    // An empty event list is a failure, not a trivial pass.
    EXPECT_FALSE(replay(scenario, core, std::vector<chain_event>()).passed);
    std::vector<chain_event> events{transaction(1), blockAt(0)};
    const ReplayResult result = replay(scenario, core, events);
    EXPECT_FALSE(result.passed);
    EXPECT_EQ("the first event is not a block", result.reason);
    // The kind of the first event is checked before the core is touched.
    EXPECT_TRUE(core.calls.empty());
  }
  {
    RecordingCore core;
    core.initResult = false;
    std::vector<chain_event> events{blockAt(0), blockAt(1)};
    const ReplayResult result = replay(scenario, core, events);
    EXPECT_FALSE(result.passed);
    EXPECT_EQ(0u, result.eventIndex);
    // Only the init call is recorded: once the core refuses its first block, the second is not
    // sent.
    EXPECT_EQ(1u, core.calls.size());
  }
}
