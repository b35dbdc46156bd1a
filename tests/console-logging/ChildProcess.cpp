/*
 * Runs a function in a forked child whose standard input and output are a pseudo-terminal or a
 * pair of pipes, while a separate pipe carries its report back. The parent writes input, gathers
 * output in m_output until an awaited text appears, and then calls finish to collect the rest, the
 * report and the exit status. A descriptor of -1 means closed, and m_pid is -1 once the child has
 * been reaped, which tells the destructor whether there is still a process to kill.
 */
#include "ChildProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <stdexcept>

namespace ConsoleTests {

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string(what) + " failed");
  }
}

void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Never negative, because poll takes a negative timeout as a wait without end.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Exceptions become status 2, so the child never unwinds into its copy of the test program. _exit
// skips the normal exit handlers, so the output has to be flushed by hand first.
[[noreturn]] void runChild(const std::function<int(int)>& body, int reportFd) {
  int status = 1;
  try {
    status = body(reportFd);
  } catch (...) {
    status = 2;
  }
  std::cout.flush();
  fflush(stdout);
  ::_exit(status);
}

}  // namespace

ChildProcess::ChildProcess(Terminal terminal, std::function<int(int)> body, const termios* ptySettings)
    : m_terminal(terminal) {
  // Text still buffered at the fork would be copied into the child and show up in its output.
  std::cout.flush();
  fflush(stdout);
  int report[2];
  check(::pipe2(report, O_CLOEXEC) == 0, "pipe2");
  if (terminal == Terminal::Pty) {
    int master = -1;
    termios settings;
    if (ptySettings != nullptr) {
      settings = *ptySettings;
    }
    m_pid = ::forkpty(&master, nullptr, ptySettings != nullptr ? &settings : nullptr, nullptr);
    check(m_pid >= 0, "forkpty");
    if (m_pid == 0) {
      ::close(report[0]);
      runChild(body, report[1]);
    }
    m_outputFd = master;
    // A second descriptor for the same master lets input and output be closed separately, as with
    // the pipes.
    m_inputFd = ::dup(master);
  } else {
    int input[2], output[2];
    check(::pipe2(input, O_CLOEXEC) == 0 && ::pipe2(output, O_CLOEXEC) == 0, "pipe2");
    m_pid = ::fork();
    check(m_pid >= 0, "fork");
    if (m_pid == 0) {
      ::dup2(input[0], STDIN_FILENO);
      ::dup2(output[1], STDOUT_FILENO);
      ::close(input[1]);
      ::close(output[0]);
      ::close(report[0]);
      runChild(body, report[1]);
    }
    ::close(input[0]);
    ::close(output[1]);
    m_inputFd = input[1];
    m_outputFd = output[0];
  }
  ::close(report[1]);
  // The parent's copy of the write end is closed by now; while it stayed open, finish would never
  // see the end of the report.
  m_reportFd = report[0];
}

ChildProcess::~ChildProcess() {
  if (m_pid > 0) {
    killChild();
  }
  closeFd(m_inputFd);
  closeFd(m_outputFd);
  closeFd(m_reportFd);
}

// A write may take only part of the bytes, so the rest is sent in further rounds.
void ChildProcess::write(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(m_inputFd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    check(n > 0, "write to child");
    done += static_cast<size_t>(n);
  }
}

void ChildProcess::closeInput() {
  if (m_terminal == Terminal::Pty) {
    // The terminal hangs up only when every master descriptor is closed.
    closeFd(m_inputFd);
    // Output not read by now is lost; later waits can only search what m_output already holds.
    closeFd(m_outputFd);
  } else {
    closeFd(m_inputFd);
  }
}

// True means it is worth trying again, even if no bytes came; false means time ran out, polling
// failed or the output ended.
bool ChildProcess::readSome(std::chrono::steady_clock::time_point deadline) {
  if (m_outputFd < 0) {
    return false;
  }
  pollfd fd{m_outputFd, POLLIN, 0};
  int ready = ::poll(&fd, 1, remainingMs(deadline));
  if (ready <= 0) {
    return false;
  }
  char buffer[4096];
  ssize_t n = ::read(m_outputFd, buffer, sizeof(buffer));
  if (n <= 0) {
    // EIO on the master once the child's side is closed: the end of output.
    if (n < 0 && errno == EINTR) {
      return true;
    }
    closeFd(m_outputFd);
    return false;
  }
  m_output.append(buffer, static_cast<size_t>(n));
  return true;
}

// Searches before it reads, so text that arrived earlier matches at once. Passing a later from
// skips old matches.
bool ChildProcess::waitForOutput(const std::string& needle, size_t from, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (m_output.find(needle, from) == std::string::npos) {
    if (!readSome(deadline)) {
      return false;
    }
  }
  return true;
}

bool ChildProcess::waitForRawInput(std::chrono::milliseconds timeout) {
  // The master side reports the terminal's settings as the child set them.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    termios settings;
    if (m_inputFd < 0 || ::tcgetattr(m_inputFd, &settings) != 0) {
      return false;
    }
    if ((settings.c_lflag & (ICANON | ECHO)) == 0) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    // The child switches the mode between two blocking reads; a short pause keeps this
    // poll from starving it.
    ::usleep(100);
  }
}

// Output is drained first, as a child blocked on a full pipe could not exit. One deadline covers
// all three stages, and -1 stands for a timeout or a death by signal.
int ChildProcess::finish(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (readSome(deadline)) {
  }
  while (m_reportFd >= 0) {
    pollfd fd{m_reportFd, POLLIN, 0};
    if (::poll(&fd, 1, remainingMs(deadline)) <= 0) {
      break;
    }
    char buffer[4096];
    ssize_t n = ::read(m_reportFd, buffer, sizeof(buffer));
    if (n <= 0) {
      closeFd(m_reportFd);
    } else {
      m_report.append(buffer, static_cast<size_t>(n));
    }
  }
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(m_pid, &status, WNOHANG);
    if (done == m_pid) {
      // Forgets the pid, which the system may give to another process, so the destructor won't
      // kill that one.
      m_pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      killChild();
      return -1;
    }
    ::usleep(1000);
  }
}

// SIGKILL can't be caught, so the blocking wait that reaps the child should be short.
void ChildProcess::killChild() {
  ::kill(m_pid, SIGKILL);
  int status;
  ::waitpid(m_pid, &status, 0);
  m_pid = -1;
}

}  // namespace ConsoleTests
