// The console command handler driven through its standard input, piped into a child process.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "Console/ConsoleHandler.h"

using Common::ConsoleHandler;
using ConsoleTests::ChildProcess;
using ConsoleTests::Terminal;

namespace {

// Prints the arguments of a command as [a|b|c].
bool printArgs(const std::vector<std::string>& args) {
  std::cout << "[";
  for (size_t i = 0; i < args.size(); ++i) {
    // The separator goes before each argument but the first, so no arguments print as "[]" and an
    // empty argument would show up as a gap between bars.
    std::cout << (i ? "|" : "") << args[i];
  }
  std::cout << "]" << std::endl;
  return true;
}

// A console with echo (prints its arguments), fail (throws) and quit (stops the console).
void addCommands(ConsoleHandler& console) {
  console.setHandler("echo", printArgs, "prints its arguments");
  // A handler that returns false without printing; it lets the tests tell a command's own failure
  // from an unknown command.
  console.setHandler("no", [](const std::vector<std::string>&) { return false; });
  console.setHandler("fail",
                     [](const std::vector<std::string>&) -> bool { throw std::runtime_error("boom"); });
  // The handler keeps a reference to the console that stores it, so it must not be run after that
  // console is gone. It only requests the stop, as it runs while the console is still busy with
  // this command.
  console.setHandler("quit", [&console](const std::vector<std::string>&) {
    console.requestStop();
    return true;
  });
}

// Runs a console on the child's own thread over the given input; returns the output.
std::string runConsole(const std::string& input) {
  ChildProcess child(Terminal::Pipe, [](int) {
    ConsoleHandler console;
    addCommands(console);
    // With false the call returns only once the console has ended, so "ended" in the output shows
    // that the loop was left.
    console.start(false);
    std::cout << "ended" << std::endl;
    return 0;
  });
  child.write(input);
  // End of input also ends the console, so a script without a working quit does not leave the
  // child waiting.
  child.closeInput();
  EXPECT_EQ(0, child.finish());
  return child.output();
}

}  // namespace

TEST(ConsoleHandler, SplitsCommandLinesIntoWords) {
  // Quotes split words even in mid-word: ab"cd"ef gives three arguments. Empty quotes give none,
  // and an unclosed quote runs to the end of the line with its spaces kept. A tab is trimmed at
  // the ends of a line but does not separate words, so a, tab, b stays one argument. Names are
  // case-sensitive.
  struct Case {
    std::string line;
    std::string output;
  } cases[] = {
      {"echo set \"a b\" c", "[set|a b|c]\n"},
      {"echo ab\"cd\"ef", "[ab|cd|ef]\n"},
      {"echo \"\"", "[]\n"},
      {"echo x \"\" y", "[x|y]\n"},
      {"echo \"unclosed  rest  here", "[unclosed  rest  here]\n"},
      {"   echo    x   y   ", "[x|y]\n"},
      {"\t echo x\t", "[x]\n"},
      {"echo a\tb", "[a\tb]\n"},
      {"      ", ""},
      {"", ""},
      {"\"echo\" q", "[q]\n"},
      {"nope arg", "Unknown command: nope\n"},
      {"ECHO x", "Unknown command: ECHO\n"},
      {"no", ""},
      {"fail now", ""},
  };
  // All lines go through one console in one run, so a case that upset the parser or ended the loop
  // would also spoil the output of the cases after it.
  std::string input, expected;
  for (const auto& c : cases) {
    input += c.line + "\n";
    expected += c.output;
  }
  // After a failing command the console reads on; quit stops it.
  input += "echo after\nquit\necho never\n";
  expected += "[after]\nended\n";
  EXPECT_EQ(expected, runConsole(input));
}

TEST(ConsoleHandler, TheLastLineNeedsNoNewline) {
  EXPECT_EQ("[tail]\nended\n", runConsole("echo tail\nquit"));
}

TEST(ConsoleHandler, RunCommandReportsWhetherACommandWasFound) {
  ChildProcess child(Terminal::Pipe, [](int) {
    ConsoleHandler console;
    addCommands(console);
    // An empty command gives 0. "no" gives 1 although its handler returns false: the result says
    // that a handler was found, not that it succeeded.
    std::cout << console.runCommand({}) << console.runCommand({"no"}) << console.runCommand({"echo", "z"})
              << std::endl;
    std::cout << console.runCommand({"missing", "x"}) << std::endl;
    return 0;
  });
  child.closeInput();
  EXPECT_EQ(0, child.finish());
  // The echo handler prints while the line is being built.
  EXPECT_EQ("01[z]\n1\nUnknown command: missing\n0\n", child.output());
}

TEST(ConsoleHandler, UsageListsCommandsInNameOrder) {
  // Names are padded to the longest name plus three spaces: with "status" (6) the descriptions
  // start at column 9, so "a" is followed by 8 spaces. The padding stays when a description is
  // empty. A name set twice keeps one row with the later text.
  struct Case {
    std::vector<std::pair<std::string, std::string>> commands;
    std::string usage;
  } cases[] = {
      {{}, ""},
      {{{"exit", "quit"}, {"help", "show help"}}, "exit   quit\nhelp   show help\n"},
      {{{"help", "show help"}, {"a", "x"}, {"status", ""}}, "a        x\nhelp     show help\nstatus   \n"},
      {{{"help", "old"}, {"help", "new"}}, "help   new\n"},
  };
  for (const auto& c : cases) {
    // Needs no child process: the console is never started and getUsage() returns its text instead
    // of printing it.
    ConsoleHandler console;
    for (const auto& command : c.commands) {
      console.setHandler(command.first, printArgs, command.second);
    }
    EXPECT_EQ(c.usage, console.getUsage());
  }
}

TEST(ConsoleHandler, ReplacingACommandReplacesItsHandler) {
  ChildProcess child(Terminal::Pipe, [](int) {
    ConsoleHandler console;
    console.setHandler("cmd", [](const std::vector<std::string>&) {
      std::cout << "first" << std::endl;
      return true;
    });
    console.setHandler("cmd", [](const std::vector<std::string>&) {
      std::cout << "second" << std::endl;
      return true;
    });
    // Runs the command directly on this thread, without start(), so the input plays no part.
    console.runCommand({"cmd"});
    return 0;
  });
  child.closeInput();
  EXPECT_EQ(0, child.finish());
  EXPECT_EQ("second\n", child.output());
}

TEST(ConsoleHandler, StopWithoutStartReturnsAndMayRepeat) {
  ConsoleHandler console;
  // No thread was ever started, so each of these calls has nothing to join and must return at
  // once, in this order and when repeated.
  console.stop();
  console.stop();
  console.requestStop();
  console.wait();
}

TEST(ConsoleHandler, PromptIsWrittenBeforeEveryLine) {
  ChildProcess child(Terminal::Pipe, [](int) {
    ConsoleHandler console;
    addCommands(console);
    console.start(false, "> ", Common::Console::Color::BrightYellow);
    return 0;
  });
  // Three lines give three prompts: "[1]" and its newline follow the first, the empty line prints
  // nothing after the second, and quit ends the loop after the third, before a fourth could
  // appear.
  child.write("echo 1\n\nquit\n");
  child.closeInput();
  EXPECT_EQ(0, child.finish());
  // Not a terminal: the prompt colour writes nothing.
  EXPECT_EQ("> [1]\n> > ", child.output());
}

TEST(ConsoleHandler, PromptIsColouredOnATerminal) {
  termios raw{};
  // Turns off echo as well as newline translation; otherwise the "quit" sent below would come back
  // as part of the output.
  cfmakeraw(&raw);
  ChildProcess child(
      Terminal::Pty,
      [](int) {
        ConsoleHandler console;
        addCommands(console);
        console.start(false, "> ", Common::Console::Color::BrightYellow);
        return 0;
      },
      &raw);
  // Waits until the console is reading before anything is sent. The reset after the prompt may
  // still be on its way at this point; finish() collects it.
  ASSERT_TRUE(child.waitForOutput("> "));
  child.write("quit\n");
  EXPECT_EQ(0, child.finish());
  EXPECT_EQ("\x1b[1;33m> \x1b[0m", child.output());
}

TEST(ConsoleHandler, StopDoesNotHangOnAPartialLine) {
  ChildProcess child(Terminal::Pipe, [](int) {
    ConsoleHandler console;
    std::promise<void> handled;
    console.setHandler("echo", [&handled](const std::vector<std::string>& args) {
      printArgs(args);
      handled.set_value();
      return true;
    });
    console.start(true);
    // Shows that the first line was handled, so the reader is past it. set_value() may be called
    // only once per promise, which holds because the second echo never becomes a complete line.
    handled.get_future().wait();
    // Wait until the reader has taken the partial line off the pipe, so it is mid-line.
    int pending = 1;
    // FIONREAD gives the number of bytes still unread in the pipe. A failing ioctl also ends the
    // loop, so the child cannot spin here for ever.
    while (ioctl(STDIN_FILENO, FIONREAD, &pending) == 0 && pending > 0) {
      std::this_thread::yield();
    }
    console.stop();
    std::cout << "stopped" << std::endl;
    return 0;
  });
  child.write("echo first\necho partial");
  // The input stays open: the reader can never complete the line.
  EXPECT_TRUE(child.waitForOutput("stopped", 0, std::chrono::seconds(10)));
  // Only after "stopped" was looked for: an earlier end of input would complete the partial line
  // and release the reader, hiding a stop() that hangs.
  child.closeInput();
  EXPECT_EQ(0, child.finish());
  EXPECT_EQ("[first]\nstopped\n", child.output());
}

TEST(ConsoleHandler, DestroyingARunningConsoleEndsBothThreads) {
  ChildProcess child(Terminal::Pipe, [](int) {
    {
      // The inner scope runs the destructor before "destroyed" is printed. There is no call to
      // stop(), and the parent keeps the input open until it has seen that word, so the destructor
      // itself has to end the threads.
      ConsoleHandler console;
      addCommands(console);
      console.start(true);
    }
    std::cout << "destroyed" << std::endl;
    return 0;
  });
  EXPECT_TRUE(child.waitForOutput("destroyed"));
  child.closeInput();
  EXPECT_EQ(0, child.finish());
}

TEST(ConsoleHandler, AFailedJoinIsReportedOnStandardError) {
  ChildProcess child(Terminal::Pipe, [](int) {
    ::dup2(STDOUT_FILENO, STDERR_FILENO);  // the report goes where the test reads
    ConsoleHandler console;
    // stop() from the handler thread itself: the thread cannot join itself.
    console.setHandler("stop", [&console](const std::vector<std::string>&) {
      console.stop();
      return true;
    });
    console.start(true);
    // Waits on the main thread, which can join the handler thread where the handler's own stop()
    // could not. "ended" is therefore printed after the report.
    console.wait();
    std::cout << "ended" << std::endl;
    return 0;
  });
  child.write("stop\n");
  EXPECT_TRUE(child.waitForOutput("ended"));
  child.closeInput();
  EXPECT_EQ(0, child.finish());
  const std::string prefix = "Exception in ConsoleHandler::wait - ";
  const std::string& output = child.output();
  ASSERT_EQ(prefix, output.substr(0, prefix.size())) << output;
  // The exception's text depends on the standard library, so only its presence is checked. If
  // there is no newline, find() gives npos and lineEnd + 1 wraps to 0: the whole output is then
  // compared with "ended\n" and the test fails without substr() throwing.
  size_t lineEnd = output.find('\n');
  EXPECT_GT(lineEnd, prefix.size()) << "the exception's text follows the prefix";
  EXPECT_EQ("ended\n", output.substr(lineEnd + 1));
}
