// The password container: wiping, moving, and reading from a pipe and from a terminal.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>

#include "ChildProcess.h"
#include "Password/PasswordContainer.h"

using ConsoleTests::ChildProcess;
using ConsoleTests::Terminal;
using Tools::PasswordContainer;

namespace {

// Checks a password container directly and through its reader. The direct tests keep a pointer to
// the string's buffer and inspect the bytes after clearing or moving. The reading tests run in a
// child process, since reading consumes standard input and changes terminal settings. The child
// sends its result over a separate descriptor, which keeps it apart from the prompt and stars on
// its output. On a terminal, the parent sends one byte at a time and waits for the feedback before
// the next.
bool allZero(const char* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (bytes[i] != 0) {
      return false;
    }
  }
  return true;
}

void report(int fd, const std::string& text) {
  ssize_t unused = ::write(fd, text.data(), text.size());
  (void)unused;
}

// Compares field by field because padding in the structure may differ between equal settings. The
// local flags cover echo and line mode; control flags and line speeds are not compared.
bool sameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof(a.c_cc)) == 0;
}

// Child body: reads a password and reports "ok empty capacity>=1024 restored|password".
int readAndReport(int reportFd) {
  ::signal(SIGHUP, SIG_IGN);  // a hung-up terminal must end the read, not the process
  termios before{};
  // Fails on a pipe. There is then nothing to restore, and the last digit of the report counts as
  // 1.
  bool haveTerminal = ::tcgetattr(STDIN_FILENO, &before) == 0;
  PasswordContainer container;
  bool ok = container.read_password();
  termios after{};
  bool restored = !haveTerminal || (::tcgetattr(STDIN_FILENO, &after) == 0 && sameSettings(before, after));
  // Four digits, then the text: "1011|ab" means the read succeeded, a password is held, the
  // capacity reaches the maximum and the settings came back. With that capacity, a string can grow
  // to the longest password without reallocating and leaving old copies in freed memory.
  report(reportFd,
         std::to_string(ok) + std::to_string(container.empty()) +
             std::to_string(container.password().capacity() >= PasswordContainer::max_password_size) +
             std::to_string(restored) + "|" + container.password());
  return 0;
}

// Types one byte on the child's terminal once it reads raw, and waits for the feedback.
void type(ChildProcess& child, char byte, const std::string& feedback) {
  // A byte sent before raw mode would meet the terminal's own echo and line editing. A failed
  // assertion here leaves this helper but not the calling test, so long loops must check for it
  // themselves.
  ASSERT_TRUE(child.waitForRawInput());
  // Taken before the write, so an earlier star cannot satisfy the wait: after "password: *" the
  // search starts at 11.
  size_t from = child.output().size();
  child.write(std::string(1, byte));
  ASSERT_TRUE(child.waitForOutput(feedback, from)) << "after " << int(byte) << ": " << child.output();
}

}  // namespace

TEST(PasswordContainer, ClearWipesTheWholeAllocation) {
  PasswordContainer container(std::string(100, 's'));
  EXPECT_FALSE(container.empty());
  // Pointer and capacity are taken before clear, so the later checks look at the original buffer,
  // including the part beyond the 100 characters.
  const char* bytes = container.password().data();
  size_t capacity = container.password().capacity();
  container.clear();
  EXPECT_TRUE(container.empty());
  EXPECT_TRUE(container.password().empty());
  EXPECT_EQ(bytes, container.password().data());  // same allocation, now zeroed
  EXPECT_TRUE(allZero(bytes, capacity));
}

TEST(PasswordContainer, WipesTheCallersCopyOfAShortPassword) {
  std::string given = "short";  // held in the string's inline buffer, so it is copied
  const char* bytes = given.data();
  size_t capacity = given.capacity();
  // The buffer lies inside given itself, so it stays readable after the move. The capacity check
  // also covers the bytes beyond the five letters.
  PasswordContainer container(std::move(given));
  EXPECT_EQ("short", container.password());
  EXPECT_TRUE(allZero(bytes, capacity));
}

TEST(PasswordContainer, MovedFromContainerIsEmptyAndWiped) {
  for (std::string text : {std::string("tiny"), std::string(200, 'p')}) {
    // Braces are needed: with parentheses this line would declare a function. The explicit copy
    // keeps text intact for the comparison below.
    PasswordContainer source{std::string(text)};
    const char* bytes = source.password().data();
    size_t capacity = source.password().capacity();
    bool inlineBuffer = text.size() < 16;
    PasswordContainer target(std::move(source));
    EXPECT_EQ(text, target.password());
    EXPECT_TRUE(source.empty());
    EXPECT_TRUE(source.password().empty());
    // A long string's heap buffer may now belong to the target or be freed, so its bytes are
    // inspected only in the inline case. The limit of 16 matches an inline buffer of 15 characters
    // plus the terminator.
    if (inlineBuffer) {
      EXPECT_TRUE(allZero(bytes, capacity));
    }
  }
}

TEST(PasswordContainer, ReadsOneLineFromAPipe) {
  // The second digit stays 0 even for empty input or a bare newline, so empty() tells whether a
  // password is held, not whether it has characters. A carriage return ends the line like a
  // newline, and 1500 characters are cut to 1024.
  struct Case {
    std::string input;
    std::string reported;
  } cases[] = {
      {"secret\nnext line", "1011|secret"},
      {"", "1011|"},
      {"\n", "1011|"},
      {"a\rb\n", "1011|a"},
      {"no newline", "1011|no newline"},
      {std::string(1500, 'x'), "1011|" + std::string(1024, 'x')},
      {"sp ace\ttab\n", "1011|sp ace\ttab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    ChildProcess child(Terminal::Pipe, readAndReport);
    child.write(c.input);
    // End of input is what finishes the read when the data holds no newline.
    child.closeInput();
    EXPECT_EQ(0, child.finish());
    EXPECT_EQ(c.reported, child.report());
    EXPECT_EQ("", child.output());  // no prompt when not reading a terminal
  }
}

TEST(PasswordContainer, ReadingReplacesAHeldPasswordAndAStreamFailureLeavesItEmpty) {
  ChildProcess child(Terminal::Pipe, [](int reportFd) {
    PasswordContainer container(std::string("previous password"));
    bool first = container.read_password();
    report(reportFd,
           std::to_string(first) + std::to_string(container.empty()) + "|" + container.password() + "|");
    // The pipe still holds "more", so the second read fails because of the stream state and not
    // for lack of data. The earlier "new" must be gone afterwards.
    std::cin.setstate(std::ios::badbit);  // a read failure, not the end of input
    bool second = container.read_password();
    report(reportFd, std::to_string(second) + std::to_string(container.empty()) + "|" + container.password());
    return 0;
  });
  child.write("new\nmore\n");
  child.closeInput();
  EXPECT_EQ(0, child.finish());
  EXPECT_EQ("10|new|01|", child.report());
}

TEST(PasswordContainer, TerminalShowsStarsAndHandlesDelete) {
  ChildProcess child(Terminal::Pty, readAndReport);
  ASSERT_TRUE(child.waitForOutput("password: "));
  type(child, 'a', "*");
  type(child, 'b', "*");
  type(child, 'c', "*");
  // Delete steps back, overwrites the star with a space and steps back again. It also drops 'c'
  // from the password, hence "ab" in the report.
  type(child, 127, "\b \b");
  type(child, '\r', "\n");
  EXPECT_EQ(0, child.finish());
  // The terminal turns the newline into CR LF; the typed letters are never echoed.
  EXPECT_EQ("password: ***\b \b\r\n", child.output());
  EXPECT_EQ("1011|ab", child.report());
}

TEST(PasswordContainer, TerminalStopsAtTheLongestPassword) {
  ChildProcess child(Terminal::Pty, readAndReport);
  ASSERT_TRUE(child.waitForOutput("password: "));
  for (size_t i = 0; i < PasswordContainer::max_password_size; ++i) {
    type(child, static_cast<char>('a' + i % 26), "*");
    // Stops at the first byte that failed, instead of running through the remaining waits of up to
    // 1024 bytes.
    if (testing::Test::HasFatalFailure()) {
      return;
    }
  }
  // No Enter was typed: reaching the maximum length ends the read by itself, which is also why the
  // output has no newline.
  EXPECT_EQ(0, child.finish());
  EXPECT_EQ("password: " + std::string(PasswordContainer::max_password_size, '*'), child.output());
  ASSERT_EQ(5u + PasswordContainer::max_password_size, child.report().size());
  EXPECT_EQ("1011|", child.report().substr(0, 5));
}

TEST(PasswordContainer, TerminalEndOfInputFailsAndLeavesItEmpty) {
  ChildProcess child(Terminal::Pty, readAndReport);
  ASSERT_TRUE(child.waitForOutput("password: "));
  type(child, 'x', "*");
  // Makes sure the child has taken the 'x' and is reading again, so the hangup arrives during a
  // read that already holds a character.
  ASSERT_TRUE(child.waitForRawInput());
  child.closeInput();  // hangs the terminal up
  EXPECT_EQ(0, child.finish());
  ASSERT_GE(child.report().size(), 2u);
  // Failed and empty, although 'x' had been accepted. The other two digits are not compared, since
  // querying the settings can fail after a hangup.
  EXPECT_EQ("01", child.report().substr(0, 2));
  EXPECT_EQ('|', child.report().back());  // nothing held
}
