#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Quorvel {

// Counts a wallet's outstanding asynchronous operations so a thread can wait until none is
// left. Thread-safe: any thread may add, remove and wait.
class WalletAsyncContextCounter {
public:
  WalletAsyncContextCounter() : m_asyncContexts(0) {}

  void addAsyncContext();
  // The count never goes below zero: removing at zero does nothing. At zero every waiter wakes.
  void delAsyncContext();
  // Blocks until the count is zero; returns at once if it already is.
  void waitAsyncContextsFinish();

private:
  uint32_t m_asyncContexts;  // guarded by m_mutex
  std::condition_variable m_cv;
  std::mutex m_mutex;
};

}  // namespace Quorvel
