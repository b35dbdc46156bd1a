// Colour output observed from outside: each case runs in a child whose standard output is a
// pseudo-terminal (escape sequences expected) or a pipe (text only). The terminal flag is
// decided once per process, so this process itself never asks it.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "Console/ConsoleTools.h"
#include "Logging/ConsoleLogger.h"
#include "Logging/LoggerRef.h"

using namespace Logging;
using Common::Console::Color;
using ConsoleTests::ChildProcess;
using ConsoleTests::Terminal;

namespace {

// A one-character string, so that it joins to literals and std::string values with +. The cases
// below use it to build unknown, empty and unclosed tokens that the named constants cannot
// express.
const std::string D(1, ILogger::COLOR_DELIMETER);
const std::string RESET = "\x1b[0m";

class RawConsoleLogger : public ConsoleLogger {
public:
  // TRACE keeps the level limit out of the way, and calling doLogString directly feeds a line
  // without the pattern's prefix, so the output depends on the line alone.
  RawConsoleLogger() : ConsoleLogger(TRACE) {}
  using ConsoleLogger::doLogString;
};

// Raw terminal settings, so the bytes read are exactly the bytes written.
termios rawSettings() {
  // Starts from zeroed flags because cfmakeraw only changes the bits it knows. It turns output
  // processing off, without which the terminal would turn "\n" into "\r\n" and the exact
  // comparisons would fail.
  termios settings{};
  cfmakeraw(&settings);
  return settings;
}

// Runs the body in a child and returns all it printed. The body is captured by reference, which
// holds because this call outlives the child. The settings are passed for both kinds of terminal
// but matter only for Pty.
std::string runChild(Terminal terminal, std::function<void()> body) {
  termios raw = rawSettings();
  ChildProcess child(
      terminal,
      [&body](int) {
        body();
        return 0;
      },
      &raw);
  if (terminal == Terminal::Pipe) {
    child.closeInput();  // nothing to read (closing a terminal's master would hang it up)
  }
  // Must come before output() is read: finish() collects the output to its end, and until then the
  // string may hold only part of it. A bad exit status is recorded, yet the text is still returned
  // for the caller's comparison.
  EXPECT_EQ(0, child.finish());
  return child.output();
}

std::string logLine(Terminal terminal, const std::string& line) {
  return runChild(terminal, [&line] {
    RawConsoleLogger logger;
    logger.doLogString(line);
  });
}

struct Token {
  const std::string* constant;
  const char* sequence;
};

// The order is part of the test: a row's index is the Color value that must write its sequence, so
// GREEN at index 2 pairs with value 2. The rows hold addresses that are followed only when a test
// runs, so the table does not depend on the strings being constructed first.
const Token tokens[] = {
    {&DEFAULT, "\x1b[0m"},         {&BLUE, "\x1b[0;34m"},        {&GREEN, "\x1b[0;32m"},
    {&RED, "\x1b[0;31m"},          {&YELLOW, "\x1b[0;33m"},      {&WHITE, "\x1b[0;37m"},
    {&CYAN, "\x1b[0;36m"},         {&MAGENTA, "\x1b[0;35m"},     {&BRIGHT_BLUE, "\x1b[1;34m"},
    {&BRIGHT_GREEN, "\x1b[1;32m"}, {&BRIGHT_RED, "\x1b[1;31m"},  {&BRIGHT_YELLOW, "\x1b[1;33m"},
    {&BRIGHT_WHITE, "\x1b[1;37m"}, {&BRIGHT_CYAN, "\x1b[1;36m"}, {&BRIGHT_MAGENTA, "\x1b[1;35m"},
};

}  // namespace

TEST(ConsoleColors, SetTextColorWritesTheSequenceOnlyToATerminal) {
  // Values 0..14 in order, then two past the table.
  std::string expected;
  for (const Token& t : tokens) {
    expected += t.sequence;
  }
  // One reset each for the values 15 and 255, which have no row and fall back to the default
  // colour.
  expected += RESET + RESET;
  auto writeAll = [] {
    for (int value = 0; value < 15; ++value) {
      Common::Console::setTextColor(static_cast<Color>(value));
    }
    Common::Console::setTextColor(static_cast<Color>(15));
    Common::Console::setTextColor(static_cast<Color>(255));
    std::cout << (Common::Console::isConsoleTty() ? "tty" : "notty");
  };
  EXPECT_EQ(expected + "tty", runChild(Terminal::Pty, writeAll));
  EXPECT_EQ("notty", runChild(Terminal::Pipe, writeAll));
  EXPECT_EQ("\x1b[1;31m", runChild(Terminal::Pty, [] { Common::Console::setTextColor(Color::BrightRed); }));
}

TEST(ConsoleLogger, MapsTokensToColoursOnATerminal) {
  // A complete token with an unknown or empty name counts as a reset, and a line that held a
  // complete token gets one more reset at its end: "a", unknown token, "b" gives a, reset, b,
  // reset. An unclosed delimiter drops the rest of the line and adds no reset.
  struct Case {
    std::string line;
    std::string onTerminal;
    std::string notTerminal;
  } cases[] = {
      {"no tokens at all\n", "no tokens at all\n", "no tokens at all\n"},
      {BRIGHT_GREEN + "text", "\x1b[1;32mtext" + RESET, "text"},
      {"a" + D + "unknown" + D + "b", "a" + RESET + "b" + RESET, "ab"},
      {"ab" + D + "cd ef", "ab", "ab"},
      {D + D + "x", RESET + "x" + RESET, "x"},
      {RED + "r" + DEFAULT + "d\n", "\x1b[0;31mr" + RESET + "d\n" + RESET, "rd\n"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.line));
    EXPECT_EQ(c.onTerminal, logLine(Terminal::Pty, c.line));
    EXPECT_EQ(c.notTerminal, logLine(Terminal::Pipe, c.line));
  }
}

TEST(ConsoleLogger, EveryConstantSelectsItsColour) {
  std::string line, expected;
  for (const Token& t : tokens) {
    line += *t.constant + "t";
    expected += std::string(t.sequence) + "t";
  }
  // Fifteen colour changes still give a single closing reset, since it belongs to the line and not
  // to each token.
  EXPECT_EQ(expected + RESET, logLine(Terminal::Pty, line));
}

TEST(ConsoleLogger, LoggerRefLinesEndWithAReset) {
  auto body = [] {
    ConsoleLogger logger(DEBUGGING);
    logger.setPattern("[%C] ");
    LoggerRef ref(logger, "core");
    ref(ERROR, BRIGHT_RED) << "failed " << 3;
    ref(TRACE, BRIGHT_RED) << "filtered out";
    ref(INFO) << "plain";
  };
  // Two resets meet between the lines: the first closes the red line, the second is the DEFAULT
  // colour that ref(INFO) puts in front of its message. The colour also comes before the "[core] "
  // prefix. The TRACE message is beyond the DEBUGGING limit and leaves nothing.
  EXPECT_EQ("\x1b[1;31m[core] failed 3\n" + RESET + RESET + "[core] plain\n" + RESET,
            runChild(Terminal::Pty, body));
  EXPECT_EQ("[core] failed 3\n[core] plain\n", runChild(Terminal::Pipe, body));
}

TEST(ConsoleLogger, LinesOfConcurrentThreadsNeverInterleave) {
  // Constants with constant initialisers, so the lambdas can use them without capturing them.
  const int threadCount = 4, lineCount = 300;
  auto body = [] {
    RawConsoleLogger logger;
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
      threads.emplace_back([&logger, t] {
        const std::string line = GREEN + std::string(60, static_cast<char>('a' + t)) + "\n";
        for (int i = 0; i < lineCount; ++i) {
          logger.doLogString(line);
        }
      });
    }
    for (auto& t : threads) {
      t.join();
    }
  };
  for (Terminal terminal : {Terminal::Pipe, Terminal::Pty}) {
    // On a terminal each line is the colour, the letters and the newline, then the reset.
    const std::string colour = terminal == Terminal::Pty ? "\x1b[0;32m" : "";
    const std::string reset = terminal == Terminal::Pty ? RESET : "";
    std::string output = runChild(terminal, body);
    size_t lines = 0;
    for (size_t at = 0; at < output.size(); ++lines) {
      // The letter comes from the output itself, since the order of the threads is open. The
      // bounds check puts '?' in place of a letter when the output is cut short, which then fails
      // the comparison.
      char letter = output.size() > at + colour.size() ? output[at + colour.size()] : '?';
      std::string expected = colour + std::string(60, letter) + "\n" + reset;
      // Stops at the first mismatch, because later offsets would no longer fall on line starts. A
      // full line is 7 + 60 + 1 + 4 = 72 bytes on a terminal and 61 on a pipe.
      ASSERT_EQ(expected, output.substr(at, expected.size())) << "line " << lines;
      at += expected.size();
    }
    // 4 * 300 = 1200 lines; this catches lines that were lost whole, which the walk above would
    // not notice.
    EXPECT_EQ(static_cast<size_t>(threadCount * lineCount), lines);
  }
}
