#pragma once

// A writer of a wallet file in another process, stopped between writing its temporary and
// renaming it (where a save spends its time waiting for the file's lock): it holds the
// temporary as a live save does until it is let go, and leaves it behind like a killed save
// when it is killed instead. Header-only, for the checks of both wallet kinds.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "wallet-sealing/WalletFiles.h"

namespace TestSupport {

class TemporaryWriterProcess {
public:
  TemporaryWriterProcess(const std::string& path, const std::string& suffix) {
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe2 failed");
    }
    m_pid = ::fork();
    if (m_pid < 0) {
      throw std::runtime_error("fork failed");
    }
    if (m_pid == 0) {
      ::close(toChild[1]);
      ::close(fromChild[0]);
      int status = 1;
      try {
        Quorvel::WalletFiles::Temporary temporary =
            Quorvel::WalletFiles::writeTemporary(path, suffix, "live");
        const std::string line = temporary.name + "\n";
        if (::write(fromChild[1], line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
          char ignored;
          while (::read(toChild[0], &ignored, 1) > 0) {
          }                                  // until the parent lets go
          ::unlink(temporary.name.c_str());  // a writer that gives up removes its own
          status = 0;
        }
      } catch (...) {
      }
      ::_exit(status);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    m_release = toChild[1];
    pollfd ready{fromChild[0], POLLIN, 0};
    char buffer[4096];
    ssize_t n = 0;
    if (::poll(&ready, 1, 30000) == 1) {
      n = ::read(fromChild[0], buffer, sizeof(buffer));
    }
    m_exited = fromChild[0];  // hung up when the writer is gone
    if (n <= 1 || buffer[n - 1] != '\n') {
      finish(SIGKILL);
      throw std::runtime_error("the writer process wrote no temporary beside " + path + " within 30 s");
    }
    m_name.assign(buffer, static_cast<size_t>(n - 1));
  }
  TemporaryWriterProcess(const TemporaryWriterProcess&) = delete;
  TemporaryWriterProcess& operator=(const TemporaryWriterProcess&) = delete;
  ~TemporaryWriterProcess() { finish(SIGKILL); }

  const std::string& name() const { return m_name; }

  // Kills the writer as a crash would: its temporary stays, its lock goes with it.
  void kill() { finish(SIGKILL); }
  // Lets the writer give up and remove its temporary; true if it exited cleanly within 30 s.
  bool release() { return finish(0); }

private:
  bool finish(int signal) {
    if (m_pid <= 0) {
      return false;
    }
    if (signal != 0) {
      ::kill(m_pid, signal);
    }
    if (m_release >= 0) {
      ::close(m_release);
      m_release = -1;
    }
    // Its end of the pipe closes when it exits; a writer that never does is killed.
    char rest[64];
    pollfd gone{m_exited, POLLIN, 0};
    bool ended = false;
    while (!ended && ::poll(&gone, 1, 30000) == 1) {
      ended = ::read(m_exited, rest, sizeof(rest)) <= 0;
    }
    ::close(m_exited);
    m_exited = -1;
    if (!ended) {
      ::kill(m_pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    return ended && signal == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  pid_t m_pid = -1;
  int m_release = -1;
  int m_exited = -1;
  std::string m_name;
};

}  // namespace TestSupport
