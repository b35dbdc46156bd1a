#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <string>

namespace ConsoleTests {

// Where a child's standard input and output go.
enum class Terminal {
  Pty,   // both on a fresh pseudo-terminal (the child's controlling terminal)
  Pipe,  // each on a pipe: output is not a terminal
};

// Runs a function in a forked child and lets the test feed its standard input and read its
// standard output. The function gets a descriptor for a side channel of reports (a pipe
// kept apart from the output under test) and returns the child's exit status. Every wait is
// bounded; a child still running at destruction is killed and reaped.
// Use from a single-threaded test; the child must not touch googletest.
class ChildProcess {
public:
  // `ptySettings` (Pty only): the terminal's settings at start; null keeps the defaults.
  ChildProcess(Terminal terminal, std::function<int(int reportFd)> body,
               const termios* ptySettings = nullptr);
  ~ChildProcess();

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void write(const std::string& bytes);
  // Ends the child's input: closes the pipe, or hangs up the pseudo-terminal.
  void closeInput();

  // Reads output until it holds `needle` after `from` (default: anywhere); false on time-out
  // or end of output.
  bool waitForOutput(const std::string& needle, size_t from = 0,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Pty only: waits until the terminal reads without canonical line editing and echo.
  bool waitForRawInput(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Reads output and reports to their end, then reaps the child. Returns the exit status,
  // or -1 when the child had to be killed (time-out) or ended by a signal.
  int finish(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  const std::string& output() const { return m_output; }
  const std::string& report() const { return m_report; }

private:
  // Reads what is available within the time left; false at end of output or time-out.
  bool readSome(std::chrono::steady_clock::time_point deadline);
  void killChild();

  Terminal m_terminal;
  pid_t m_pid = -1;
  int m_outputFd = -1;  // master side or read end of the output pipe
  int m_inputFd = -1;   // master side or write end of the input pipe
  int m_reportFd = -1;
  std::string m_output;
  std::string m_report;
};

}  // namespace ConsoleTests
