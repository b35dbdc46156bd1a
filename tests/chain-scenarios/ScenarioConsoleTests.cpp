// Lines that scenarios print, observed from outside byte for byte: each case runs in a
// child whose standard output is a pseudo-terminal or a pipe. Every object that may ask
// whether the output is a terminal is made in the child, because the answer is decided
// once per process.
#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <string>

#include "chain-scenarios/ChainHelpers.h"
#include "chain-scenarios/SimpleChain.h"
#include "console-logging/ChildProcess.h"
#include "core/Core.h"
#include "logging/LoggerGroup.h"
#include "scenario-driver/BlockFactory.h"
#include "scenario-driver/ScenarioReplay.h"

using namespace Quorvel;
using ConsoleTests::ChildProcess;
using ConsoleTests::Terminal;

namespace {

// Runs the body in a child and returns all it printed. The body reports its own checks through its
// exit status, where 0 means success, since a failed expectation inside the child would not reach
// this process's results.
std::string runChild(Terminal terminal, const std::function<int()>& body) {
  termios raw{};
  // Raw mode turns off the terminal's output processing, which could otherwise change "\n" into
  // "\r\n" and break the exact comparisons.
  cfmakeraw(&raw);
  ChildProcess child(
      terminal, [&body](int) { return body(); }, &raw);
  if (terminal == Terminal::Pipe) {
    child.closeInput();
  }
  // EXPECT is used because gtest's ASSERT macros need a function returning void. The output is
  // still returned after a failure, so the caller's comparison reports it too.
  EXPECT_EQ(0, child.finish());
  return child.output();
}

}  // namespace

TEST(ScenarioBase, UnknownCallbackPrintsItsNameInRedAndFails) {
  auto body = [] {
    test_chain_unit_base base;
    Logging::LoggerGroup logger;
    core core(base.currency(), logger);
    std::vector<chain_event> events;
    const bool result = base.verify("mark_invalid_block", core, 3, events);
    // Exit status 0 needs both a false verify and a core that still holds no blocks.
    return result || core.get_current_blockchain_height() != 0 ? 1 : 0;
  };
  EXPECT_EQ("\x1b[1;31mFailed to find callback mark_invalid_block\x1b[0m\n", runChild(Terminal::Pty, body));
  EXPECT_EQ("Failed to find callback mark_invalid_block\n", runChild(Terminal::Pipe, body));
}

TEST(OneBlock, ACoreWithTwoBlocksFailsTheSizeCheckFirst) {
  auto body = [] {
    one_block scenario;
    std::vector<chain_event> events;
    scenario.generate(events);
    // A core holding the scenario's block and one more.
    test_generator factory(scenario.currency());
    AccountBase miner;
    miner.generate();
    Block first, next;
    factory.constructBlock(first, miner, 1338224400);
    factory.constructBlock(next, first, miner, {});
    Logging::LoggerGroup logger;
    core c(scenario.currency(), logger);
    c.initWithFirstBlock(first);
    block_verification_context bvc{};
    c.handle_incoming_block(next, bvc, false, false);
    // Slot 0 now holds the block this core started from, so the extra block is what should trip
    // verify_1.
    events[0] = first;
    // The second block must have been accepted, otherwise the core would hold one block and the
    // size check would not be the one tested.
    return !bvc.verificationFailed && !scenario.verify_1(c, 2, events) ? 0 : 1;
  };
  const std::string line = "[one_block::verify_1] failed: \"blocks.size() == 1\"";
  EXPECT_EQ("\x1b[1;31m" + line + "\x1b[0m\n", runChild(Terminal::Pty, body));
  EXPECT_EQ(line + "\n", runChild(Terminal::Pipe, body));
}

TEST(GenSimpleChain001, VectorFollowsItsTableAndPrintsTheBalanceOnce) {
  // Each non-zero exit status, 1 to 6, names the step that failed.
  const std::string output = runChild(Terminal::Pipe, [] {
    gen_simple_chain_001 scenario;
    std::vector<chain_event> events;
    if (!scenario.generate(events)) {
      return 1;
    }
    const size_t uw = scenario.currency().minedMoneyUnlockWindow();
    // Fifteen events are fixed and four stretches have uw blocks each: a window of 10 would give
    // 55 events.
    if (events.size() != 15 + 4 * uw) {
      return 2;
    }
    // Kinds: A, B1, S, B2, stretch, T1-T3, B3, stretch, T4, B4, stretch, T5, B5, stretch, T6, B6, callback.
    std::string kinds;
    for (const chain_event& event : events) {
      kinds += static_cast<char>('0' + event.which());
    }
    const std::string stretch(uw, '0');
    if (kinds != "0000" + stretch + "1110" + stretch + "10" + stretch + "10" + stretch + "103") {
      return 3;
    }
    const Block& b2 = boost::get<Block>(events[3]);
    const Block& side = boost::get<Block>(events[2]);
    const Block& b1 = boost::get<Block>(events[1]);
    // With a window of 10, the stretch fills 4 to 13, T1 to T3 fill 14 to 16, and B3 is at 17. Its
    // parent is the last stretch block, at 3 + uw = 13.
    const Block& b3 = boost::get<Block>(events[7 + uw]);
    if (!(side.parentBlockHash == b1.parentBlockHash) || !(b2.parentBlockHash == get_block_hash(b1)) ||
        !(b3.parentBlockHash == get_block_hash(boost::get<Block>(events[3 + uw]))) ||
        b3.transactionHashes.size() != 3) {
      return 4;
    }
    Logging::LoggerGroup logger;
    core c(scenario.currency(), logger);
    if (!ScenarioDriver::replay(scenario, c, events).passed ||
        !scenario.verify("verify_callback_2", c, 0, events)) {
      return 5;
    }
    // The total counts the main chain only: seven named blocks and 4 * uw stretch blocks with one
    // base transaction each, plus six transfers. The side block is the one alternative.
    return c.get_alternative_blocks_count() == 1 && c.get_blockchain_total_transactions() == 13 + 4 * uw ? 0
                                                                                                         : 6;
  });
  Logging::LoggerGroup logger;
  const Currency currency = CurrencyBuilder(logger).currency();
  // The whole output is compared, so a repeated balance or a failure line would also break the
  // test.
  EXPECT_EQ("BALANCE = " + std::to_string(3 * currency.baseReward()) + "\n", output);
}
