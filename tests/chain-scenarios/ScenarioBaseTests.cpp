// The scenario base against a real core (verify and register_callback) and one_block
// replayed into a core. Printed lines are checked in the console tests.
#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <sstream>
#include <string>

#include "chain-scenarios/ChainHelpers.h"
#include "chain-scenarios/SimpleChain.h"
#include "core/Core.h"
#include "logging/LoggerGroup.h"
#include "scenario-driver/BlockFactory.h"
#include "scenario-driver/ScenarioEntries.h"
#include "scenario-driver/ScenarioReplay.h"

using namespace Quorvel;

namespace {

// Gives each test a fresh scenario base and a real core that share one currency. The core is never
// given a block here, so these tests cover callback lookup and currency values only.
class ScenarioBaseTest : public testing::Test {
protected:
  ScenarioBaseTest() : core(base.currency(), logger) {}

  // Members are built in declaration order, so logger and base must stay above core, whose
  // initialiser uses both.
  Logging::LoggerGroup logger;
  test_chain_unit_base base;
  Quorvel::core core;
};

}  // namespace

TEST_F(ScenarioBaseTest, VerifyRunsTheCallbackRegisteredLastUnderTheExactName) {
  std::vector<chain_event> events(3);
  std::vector<size_t> indexes;
  // Replaced by the next registration under the same name, so it must not run: it would record 7
  // and return false.
  base.register_callback("check", [&](Quorvel::core&, size_t index, const std::vector<chain_event>& seen) {
    indexes.push_back(index);
    EXPECT_EQ(&events, &seen);
    return false;
  });
  // The added 1000 shows which handler ran: verify passes 7, so the single recorded value 1007
  // proves that this one ran and the first did not.
  base.register_callback("check", [&](Quorvel::core& c, size_t index, const std::vector<chain_event>&) {
    indexes.push_back(index + 1000);
    EXPECT_EQ(&core, &c);
    return true;
  });
  // Differs from "check" only in its capital. A lookup ignoring case would let this handler
  // replace the one above and turn the first verify false.
  base.register_callback("Check",
                         [](Quorvel::core&, size_t, const std::vector<chain_event>&) { return false; });
  EXPECT_TRUE(base.verify("check", core, 7, events));
  EXPECT_FALSE(base.verify("Check", core, 8, events));
  EXPECT_EQ(std::vector<size_t>{1007}, indexes);
}

TEST_F(ScenarioBaseTest, BaseUsesTheDefaultCurrency) {
  Currency defaults = CurrencyBuilder(logger).currency();
  EXPECT_EQ(defaults.minimumFee(), base.currency().minimumFee());
  EXPECT_EQ(defaults.minedMoneyUnlockWindow(), base.currency().minedMoneyUnlockWindow());
  EXPECT_EQ(defaults.coin(), base.currency().coin());
}

TEST(OneBlock, ReplaysIntoACoreHoldingExactlyItsBlock) {
  one_block scenario;
  std::vector<chain_event> events;
  ASSERT_TRUE(scenario.generate(events));
  ASSERT_EQ(3u, events.size());
  // which() is the position of the held type inside the variant, so reordering the types of
  // chain_event would change these numbers.
  EXPECT_EQ(0, events[0].which());
  EXPECT_EQ(2, events[1].which());
  EXPECT_EQ("verify_1", boost::get<callback_entry>(events[2]).callback_name);

  Logging::LoggerGroup logger;
  core c(scenario.currency(), logger);
  const ScenarioDriver::ReplayResult result = ScenarioDriver::replay(scenario, c, events);
  EXPECT_TRUE(result.passed) << result.reason;
}

TEST(OneBlock, VerifyOnAWrongEventKindThrowsBadGet) {
  one_block scenario;
  std::vector<chain_event> events;
  scenario.generate(events);
  Logging::LoggerGroup logger;
  core c(scenario.currency(), logger);
  // After the swap slots 0 and 1 hold each other's kind. boost::get by reference throws on a
  // mismatch, so the error leaves verify_1 as an exception, not as false.
  std::swap(events[0], events[1]);
  EXPECT_THROW(scenario.verify_1(c, 2, events), boost::bad_get);
}

namespace {

// A scenario taking its expectation from its constructor, as the multisignature ones do.
class FlagScenario : public test_chain_unit_base {
public:
  explicit FlagScenario(bool flag) : m_flag(flag) { REGISTER_CALLBACK_METHOD(FlagScenario, check_flag); }

  bool generate(std::vector<chain_event>& events) const {
    test_generator factory(m_currency);
    AccountBase miner;
    miner.generate();
    Block first;
    factory.constructBlock(first, miner, 1338224400);
    events.push_back(first);
    // The name must equal the one registered in the constructor. The entry sits at index 1, hence
    // "at event 1" in the driver's output.
    events.push_back(callback_entry{"check_flag"});
    return true;
  }

  bool check_flag(Quorvel::core& c, size_t, const std::vector<chain_event>&) {
    return m_flag && c.get_current_blockchain_height() == 1;
  }

private:
  bool m_flag;
};

}  // namespace

TEST(ScenarioEntries, ConstructorArgumentsReachTheScenario) {
  ScenarioDriver::ScenarioRegistry registry;
  registry.add("flag_true", ScenarioDriver::scenarioProcedure<FlagScenario>(true));
  registry.add("flag_false", ScenarioDriver::scenarioProcedure<FlagScenario>(false));
  registry.add("one_block", ScenarioDriver::scenarioProcedure<one_block>());
  std::ostringstream out;
  // One failing entry makes the status 1, yet the entry after it still runs.
  EXPECT_EQ(1, ScenarioDriver::runDriver(registry, {}, out));
  EXPECT_EQ(
      "flag_true: passed\n"
      "flag_false: FAILED at event 1: callback \"check_flag\" failed\n"
      "one_block: passed\n"
      "2 passed, 1 failed\n",
      out.str());
}
