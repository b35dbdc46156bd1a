#include "Console/AsyncConsoleReader.h"

#include <errno.h>
#include <stdio.h>
#include <sys/select.h>
#include <unistd.h>

namespace Common {

namespace {

// Bytes the C library has already taken from descriptor 0 into stdin's buffer (read ahead by
// an earlier std::cin or stdio read). They come before anything still in the descriptor.
std::string takeBufferedStdin() {
  std::string taken;
#if defined(__GLIBC__)
  flockfile(stdin);
  while (stdin->_IO_read_ptr < stdin->_IO_read_end) {
    taken += static_cast<char>(getc_unlocked(stdin));
  }
  funlockfile(stdin);
#endif
  return taken;
}

}  // namespace

AsyncConsoleReader::AsyncConsoleReader() : m_stop(true), m_queue(1) {}

AsyncConsoleReader::~AsyncConsoleReader() {
  stop();
}

void AsyncConsoleReader::start() {
  m_stop = false;
  m_thread = std::thread(&AsyncConsoleReader::consoleThread, this);
}

bool AsyncConsoleReader::getline(std::string& line) {
  return m_queue.pop(line);
}

void AsyncConsoleReader::stop() {
  // exchange makes exactly one caller do the join, even when two threads stop at once.
  if (m_stop.exchange(true)) {
    return;
  }
  m_queue.close();
  if (m_thread.joinable()) {
    m_thread.join();
  }
}

bool AsyncConsoleReader::stopped() const {
  return m_stop;
}

void AsyncConsoleReader::consoleThread() {
  // Lines are cut from raw reads of descriptor 0 rather than by std::getline on std::cin:
  // std::getline blocks until a whole line arrives, so a partial line would keep stop()
  // from joining this thread.
  std::string pending = takeBufferedStdin();
  bool endOfInput = false;
  for (;;) {
    size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      if (!m_queue.push(line)) {
        return;
      }
    }
    if (endOfInput) {
      // Like std::getline, the last line needs no newline.
      if (!pending.empty()) {
        m_queue.push(pending);
      }
      return;
    }
    if (!waitInput()) {
      return;
    }
    char buffer[4096];
    ssize_t got = ::read(fileno(stdin), buffer, sizeof(buffer));
    if (got > 0) {
      pending.append(buffer, static_cast<size_t>(got));
    } else if (got == 0) {
      endOfInput = true;
    } else if (errno != EINTR && errno != EAGAIN) {
      return;
    }
  }
}

bool AsyncConsoleReader::waitInput() {
  int fd = fileno(stdin);
  while (!m_stop) {
    fd_set readSet;
    FD_ZERO(&readSet);
    FD_SET(fd, &readSet);
    timeval timeout{0, 100000};
    int result = ::select(fd + 1, &readSet, nullptr, nullptr, &timeout);
    if (result > 0) {
      return true;
    }
    if (result < 0 && errno != EINTR) {
      return false;
    }
  }
  return false;
}

}  // namespace Common
