// The driver's command line and verdicts: listing, selection, the closing line, exit
// status, exceptions as failures, and expected failures judged by event and line.
#include <gtest/gtest.h>

#include <boost/variant.hpp>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "chain-scenarios/FailureLines.h"
#include "scenario-driver/ScenarioRegistry.h"

using namespace ScenarioDriver;

namespace {

ReplayResult failedAt(size_t index, const std::string& reason) {
  ReplayResult result;
  result.passed = false;
  result.eventIndex = index;
  result.reason = reason;
  return result;
}

// A procedure that plays events 1..last, printing `lines[i]` at event i, and fails at
// `failAt` (passes when failAt is NO_EVENT).
EntryProcedure playing(size_t last, std::map<size_t, std::string> lines, size_t failAt) {
  // Captures by value, because the returned procedure outlives this function's arguments.
  return [=](const std::function<void(size_t)>& onEvent) {
    for (size_t i = 1; i <= last; ++i) {
      // The event is announced before its line is printed, so the driver can tie the line to event
      // i. The failure comes last, after both.
      onEvent(i);
      auto it = lines.find(i);
      if (it != lines.end()) {
        ScenarioChecks::printFailureLine(it->second);
      }
      if (i == failAt) {
        return failedAt(i, "callback \"check\" failed");
      }
    }
    return ReplayResult();
  };
}

struct DriverRun {
  int status;
  std::string output;
};

DriverRun run(const ScenarioRegistry& registry, const std::vector<std::string>& arguments) {
  std::ostringstream out;
  const int status = runDriver(registry, arguments, out);
  return DriverRun{status, out.str()};
}

}  // namespace

TEST(ScenarioDriver, ReportsEachEntryAndAClosingLine) {
  int ran = 0;
  ScenarioRegistry registry;
  // The counter is captured by reference so that later cases can tell whether, and how often, this
  // entry really ran.
  registry.add("passes", [&ran](const std::function<void(size_t)>&) {
    ++ran;
    return ReplayResult();
  });
  registry.add("fails", playing(5, {}, 3));
  registry.add("bad_get", [](const std::function<void(size_t)>&) -> ReplayResult {
    boost::variant<int, std::string> v = 1;
    // The variant holds an int, so get throws before either arm is chosen. Both arms are alike and
    // serve only to give the lambda a return value.
    return boost::get<std::string>(v).empty() ? ReplayResult() : ReplayResult();
  });
  registry.add("throws", [](const std::function<void(size_t)>&) -> ReplayResult {
    throw std::runtime_error("Failed to initialize currency object");
  });
  // Throws something that is not a std::exception after announcing two events. The driver must
  // still catch it and name the last event announced, 2; the two entries above announce none, so
  // their lines carry no event number.
  registry.add("throws_int", [](const std::function<void(size_t)>& onEvent) -> ReplayResult {
    onEvent(1);
    onEvent(2);
    throw 7;
  });

  const DriverRun all = run(registry, {});
  // Failures and exceptions do not stop the run: all five entries are reported, and the status is
  // 1 because at least one failed.
  EXPECT_EQ(1, all.status);
  EXPECT_EQ(
      "passes: passed\n"
      "fails: FAILED at event 3: callback \"check\" failed\n"
      "bad_get: FAILED: exception: boost::bad_get: failed value get using boost::get\n"
      "throws: FAILED: exception: Failed to initialize currency object\n"
      "throws_int: FAILED at event 2: exception of an unknown type\n"
      "1 passed, 4 failed\n",
      all.output);

  const DriverRun list = run(registry, {"--list"});
  EXPECT_EQ(0, list.status);
  // Names come out in the order of registration, not sorted.
  EXPECT_EQ("passes\nfails\nbad_get\nthrows\nthrows_int\n", list.output);

  ran = 0;
  // A name given twice runs twice and counts twice in the closing line.
  const DriverRun selected = run(registry, {"--run", "passes", "passes"});
  EXPECT_EQ(0, selected.status);
  EXPECT_EQ(2, ran);
  EXPECT_EQ("passes: passed\npasses: passed\n2 passed, 0 failed\n", selected.output);

  ran = 0;
  // Status 2 marks a wrong command line, apart from 1 for failed entries. In the first case
  // "passes" is a known name, but the unknown one after it must be found before anything runs.
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"--run", "passes", "nope"}, {"--run"}, {"--list", "x"}, {"--frobnicate"}}) {
    EXPECT_EQ(2, run(registry, arguments).status) << arguments[0];
  }
  EXPECT_EQ(0, ran) << "nothing runs when the command line is wrong";
}

TEST(ScenarioDriver, ExpectedFailuresPassOnlyAtTheirEventWithTheirLine) {
  const std::string line =
      "[gen_block_reward_without_txs::check_block_rewards] failed: \"blk_rewards[i] == "
      "get_tx_out_amount(blk_i.baseTransaction)\", 10000 != 12345678123456";
  // An expected failure needs the right event, 7, and the exact line printed during that event.
  // The failing rows each break part of this: a trailing space spoils the line, a line printed at
  // event 6 does not count for a failure at 7, and a scenario that passes after printing the line
  // is itself a failure. The last two rows show that a result claiming event 7 without its line,
  // or an exception, is no substitute.
  struct Case {
    const char* name;
    EntryProcedure procedure;
    bool passes;
  } cases[] = {
      {"exact", playing(9, {{2, "noise"}, {7, line}}, 7), true},
      {"line among others", playing(9, {{7, "first\nsecond\n" + line}}, 7), true},
      {"other event", playing(9, {{6, line}}, 6), false},
      {"other line", playing(9, {{7, line + " "}}, 7), false},
      {"line from an earlier event", playing(9, {{6, line}}, 7), false},
      {"passes instead", playing(9, {{7, line}}, ReplayResult::NO_EVENT), false},
      {"fails before any event", [](const std::function<void(size_t)>&) { return failedAt(7, "x"); }, false},
      {"exception", [](const std::function<void(size_t)>&) -> ReplayResult { throw std::runtime_error("x"); },
       false},
  };
  for (const Case& c : cases) {
    ScenarioRegistry registry;
    registry.addExpectedFailure("gen_block_reward", c.procedure, ExpectedFailure{7, line, ""});
    const DriverRun result = run(registry, {});
    EXPECT_EQ(c.passes ? 0 : 1, result.status) << c.name << ": " << result.output;
    if (c.passes) {
      // With an empty reason, no colon follows the event number; the next test covers the form
      // with a reason.
      EXPECT_EQ("gen_block_reward: passed (failed as expected at event 7)\n1 passed, 0 failed\n",
                result.output);
    }
  }
}

// The reason an entry is registered to fail is listed with its result.
TEST(ScenarioDriver, ExpectedFailureIsListedWithItsReason) {
  ScenarioRegistry registry;
  registry.addExpectedFailure("gen_block_reward", playing(9, {{7, "the line"}}, 7),
                              ExpectedFailure{7, "the line", "the currency pays more"});
  const DriverRun result = run(registry, {});
  EXPECT_EQ(0, result.status);
  EXPECT_EQ(
      "gen_block_reward: passed (failed as expected at event 7: the currency pays more)\n1 passed, 0 "
      "failed\n",
      result.output);
}

TEST(ScenarioDriver, RegistryRefusesDuplicateAndBlankNames) {
  ScenarioRegistry registry;
  registry.add("one_block", playing(1, {}, ReplayResult::NO_EVENT));
  EXPECT_THROW(registry.add("one_block", playing(1, {}, ReplayResult::NO_EVENT)), std::invalid_argument);
  EXPECT_THROW(registry.add("two words", playing(1, {}, ReplayResult::NO_EVENT)), std::invalid_argument);
  EXPECT_THROW(registry.add("", playing(1, {}, ReplayResult::NO_EVENT)), std::invalid_argument);
  // The three refused calls must leave the registry as it was, with the first entry only.
  EXPECT_EQ(1u, registry.entries().size());
  EXPECT_NE(nullptr, registry.find("one_block"));
  // Lookup is case-sensitive, as it is for callback names.
  EXPECT_EQ(nullptr, registry.find("One_block"));
}

TEST(ScenarioDriver, ColourSequencesAreStripped) {
  EXPECT_EQ("plain", stripColour("plain"));
  EXPECT_EQ("red text", stripColour("\x1b[1;31mred text\x1b[0m"));
  // The tail contains an "m", so a stripper that simply cut up to the next "m" would leave
  // "ainated". Only digits and semicolons may stand between the bracket and the closing "m".
  EXPECT_EQ("a\x1b[unterminated", stripColour("a\x1b[unterminated"));
  // An escape as the last character must be kept, without looking for a bracket beyond the end.
  EXPECT_EQ("\x1b", stripColour("\x1b"));
  // The parameters are well formed, but the sequence ends in "k" rather than "m", so it is not a
  // colour and stays.
  EXPECT_EQ("x\x1b[12;3k", stripColour("x\x1b[12;3k"));
}
