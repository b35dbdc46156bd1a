#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "Tools/BlockingQueue.h"

namespace Common {

// Reads lines from standard input on a thread of its own and hands them over one at a time.
// Lifecycle: constructed stopped -> start() -> stop(); a stopped reader is not restarted.
// getline is for one consumer thread; stop may be called from any thread, also concurrently.
class AsyncConsoleReader {
public:
  AsyncConsoleReader();
  ~AsyncConsoleReader();

  AsyncConsoleReader(const AsyncConsoleReader&) = delete;
  AsyncConsoleReader& operator=(const AsyncConsoleReader&) = delete;

  // REQUIRES: stopped and never started before.
  void start();
  // Waits for the next line (newline removed); false once stopped and no line is left.
  bool getline(std::string& line);
  // Sets the stop flag, wakes both sides and joins the reader. Returns within about 100 ms,
  // also while a partial line is pending on the input.
  void stop();
  bool stopped() const;

private:
  void consoleThread();
  // Waits until standard input is readable; false when stopped or on a failure.
  bool waitInput();

  std::atomic<bool> m_stop;
  std::thread m_thread;
  BlockingQueue<std::string> m_queue;
};

}  // namespace Common
