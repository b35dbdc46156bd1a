// Failure lines observed from outside, byte for byte: each case prints in a child whose
// standard output is a pseudo-terminal (colour sequences expected) or a pipe (text only).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "chain-scenarios/FailureLines.h"
#include "console-logging/ChildProcess.h"

using ConsoleTests::ChildProcess;
using ConsoleTests::Terminal;

namespace {

const std::string RED = "\x1b[1;31m";
const std::string RESET = "\x1b[0m";

std::string runChild(Terminal terminal, const std::function<void()>& body) {
  // cfmakeraw turns off output processing, which could otherwise make the terminal send "\r\n" for
  // "\n" and break the byte-for-byte comparison.
  termios raw{};
  cfmakeraw(&raw);
  ChildProcess child(
      terminal,
      [&body](int) {
        body();
        return 0;
      },
      &raw);
  if (terminal == Terminal::Pipe) {
    child.closeInput();
  }
  // EXPECT rather than ASSERT: a child that fails still yields its output, so the caller's
  // comparison shows what it printed.
  EXPECT_EQ(0, child.finish());
  return child.output();
}

}  // namespace

// The checks as a scenario writes them; each returns false after its line.
struct failure_line_checks {
  bool condition(uint32_t height) {
    CHECK_TEST_CONDITION(height == 9);
    return true;
  }
  bool versions(uint8_t major, uint8_t expected) {
    // The quoted text is made from the argument names, so renaming major or expected changes the
    // line. The explicit context replaces the one derived from this method.
    CHECK_EQ_IN("gen_upgrade::checkBlockTemplateVersion", major, expected);
    return true;
  }
  bool amounts(uint64_t expected, uint64_t reward) {
    CHECK_EQ(expected, reward);
    return true;
  }
  bool hashes(const Crypto::Hash& a, const Crypto::Hash& b) {
    CHECK_EQ(a, b);
    return true;
  }
  bool mixedSigns(size_t count) {
    // The literal is an int and count is unsigned, so this goes through the mixed-sign branch of
    // ScenarioChecks::equal.
    CHECK_EQ(1, count);
    return true;
  }
  bool fixed(bool ok) {
    CHECK_AND_FAIL_WITH(ok, "failed to construct transaction");
    return true;
  }
};

TEST(FailureLines, TextIsFramedByColourOnlyOnATerminal) {
  struct Case {
    const char* name;
    std::function<bool()> check;
    std::string text;
  };
  Crypto::Hash a{}, b{};
  a.data[0] = 0xab;
  b.data[31] = 0x01;
  // Each hash has one non-zero byte out of 32, leaving 31 zero bytes, or 62 hex digits: a prints
  // as ab and the zeros, b as the zeros and 01.
  const std::string zeros62(62, '0');
  const Case cases[] = {
      {"condition", [] { return failure_line_checks().condition(8); },
       "[failure_line_checks::condition] failed: \"height == 9\""},
      {"raw bytes for 8-bit values", [] { return failure_line_checks().versions(1, 2); },
       "[gen_upgrade::checkBlockTemplateVersion] failed: \"major == expected\", \x01 != \x02"},
      {"decimal amounts", [] { return failure_line_checks().amounts(10000, 12345678123456); },
       "[failure_line_checks::amounts] failed: \"expected == reward\", 10000 != 12345678123456"},
      {"hashes in angle brackets", [a, b] { return failure_line_checks().hashes(a, b); },
       "[failure_line_checks::hashes] failed: \"a == b\", <ab" + zeros62 + ">" + " != <" + zeros62 + "01>"},
      {"mixed signs compare by value", [] { return failure_line_checks().mixedSigns(3); },
       "[failure_line_checks::mixedSigns] failed: \"1 == count\", 1 != 3"},
      {"fixed text", [] { return failure_line_checks().fixed(false); }, "failed to construct transaction"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = [&c] {
      // A check that printed its line but returned true would add a second line, so the
      // comparisons below also prove the false result.
      if (c.check()) {
        std::cout << "passed" << std::endl;
      }
    };
    EXPECT_EQ(RED + c.text + RESET + "\n", runChild(Terminal::Pty, body));
    EXPECT_EQ(c.text + "\n", runChild(Terminal::Pipe, body));
  }
}

TEST(FailureLines, PassingChecksPrintNothing) {
  auto body = [] {
    failure_line_checks checks;
    Crypto::Hash h{};
    // The chain stops at the first failing check, whose line would then stand before "some false"
    // in the output.
    bool all = checks.condition(9) && checks.versions(2, 2) && checks.amounts(5, 5) && checks.hashes(h, h) &&
               checks.mixedSigns(1) && checks.fixed(true);
    std::cout << (all ? "all true" : "some false");
  };
  EXPECT_EQ("all true", runChild(Terminal::Pipe, body));
}

// contextOf takes the last parenthesised group as the parameter list, then walks back to a blank
// at bracket depth 0. In the Holder case the blanks inside <std::map<int, int> > lie at depth 1 or
// 2 and are passed over, while the one before ns ends the name. A trailing const stands after the
// last ')' and is dropped.
TEST(FailureLines, ContextIsClassAndMethod) {
  struct Case {
    const char* pretty;
    const char* context;
  } cases[] = {
      {"bool one_block::verify_1(Quorvel::core&, size_t, const std::vector<boost::variant<Quorvel::Block> "
       ">&)",
       "one_block::verify_1"},
      {"bool gen_upgrade::checkBlockTemplateVersion(Quorvel::core&, uint8_t, uint8_t)",
       "gen_upgrade::checkBlockTemplateVersion"},
      {"bool DoubleSpendBase::check_double_spend(Quorvel::core&, size_t, const std::vector<chain_event>&) "
       "const",
       "DoubleSpendBase::check_double_spend"},
      {"std::vector<std::pair<int, int> > ns::Holder<std::map<int, int> >::make(int)",
       "ns::Holder<std::map<int, int> >::make"},
      {"void free_function()", "free_function"},
      {"no parameter list", "no parameter list"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.context, ScenarioChecks::contextOf(c.pretty)) << c.pretty;
  }
}

// Converted to size_t, -1 becomes SIZE_MAX, so a plain == would call the second pair equal.
// equal() first requires the signed side, left or right, to be at least 0, and only then converts
// it.
TEST(FailureLines, MixedSignEqualityNeverWraps) {
  EXPECT_TRUE(ScenarioChecks::equal(1, size_t(1)));
  EXPECT_FALSE(ScenarioChecks::equal(-1, SIZE_MAX));
  EXPECT_FALSE(ScenarioChecks::equal(UINT64_MAX, -1));
  EXPECT_TRUE(ScenarioChecks::equal(uint8_t(2), 2));
  EXPECT_FALSE(ScenarioChecks::equal(int8_t(-2), uint8_t(254)));
}
