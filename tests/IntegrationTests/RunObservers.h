#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Observers/INodeObserver.h"
#include "Observers/IWalletLegacyObserver.h"
#include "node-client/INode.h"

// Observers that turn node and wallet notifications (which arrive on the library's threads) into
// blocking waits for a run's thread. A wait ends on a change of value, not on a notification:
// several notifications between two waits count as one change, and one that repeats the value
// last taken does not count.
//
// The waits the runs use without a time-out of their own still end: after UNTIMED_WAIT_BOUND they
// throw std::runtime_error naming what did not happen, so a run that waits for an event that
// never comes fails with a reason instead of hanging until the test driver kills it.

namespace Quorvel {

// A test program of these observers may define a shorter bound, the same for all its files.
#ifndef QUORVEL_UNTIMED_WAIT_BOUND_SECONDS
#define QUORVEL_UNTIMED_WAIT_BOUND_SECONDS 180
#endif
const std::chrono::seconds UNTIMED_WAIT_BOUND{QUORVEL_UNTIMED_WAIT_BOUND_SECONDS};

namespace RunObserverDetail {

[[noreturn]] inline void waitExpired(const std::string& what) {
  throw std::runtime_error(what + " did not happen within " + std::to_string(UNTIMED_WAIT_BOUND.count()) + " s");
}

// Predicate wait with the untimed waits' bound. REQUIRES: `lock` holds the mutex of `condition`.
template <typename Predicate>
void boundedWait(std::unique_lock<std::mutex>& lock, std::condition_variable& condition, Predicate predicate,
                 const std::string& what) {
  if (!condition.wait_for(lock, UNTIMED_WAIT_BOUND, predicate)) {
    waitExpired(what);
  }
}

// Predicate wait until a deadline on the system clock, testing once more at the deadline.
template <typename Duration, typename Predicate>
bool waitUntilDeadline(std::unique_lock<std::mutex>& lock, std::condition_variable& condition, Duration timeout,
                       Predicate predicate) {
  auto deadline = std::chrono::system_clock::now() + timeout;
  while (!predicate()) {
    if (condition.wait_until(lock, deadline) == std::cv_status::timeout) {
      return predicate();
    }
  }
  return true;
}

}  // namespace RunObserverDetail

// One watched value with its own lock and signal: `seen` is what a waiter last took.
template <typename T>
class WatchedValue {
public:
  explicit WatchedValue(std::string name) : name(std::move(name)) {}

  void init(T value) {
    std::lock_guard<std::mutex> lock(mutex);
    seen = value;
    current = value;
  }

  void set(T value) {
    std::lock_guard<std::mutex> lock(mutex);
    current = value;
    condition.notify_all();
  }

  // The next change; throws after UNTIMED_WAIT_BOUND without one.
  T wait() {
    std::unique_lock<std::mutex> lock(mutex);
    RunObserverDetail::boundedWait(lock, condition, [this] { return current != seen; }, "a change of " + name);
    seen = current;
    return seen;
  }

  // False at the time-out, leaving `value` and the seen value alone.
  template <typename Duration>
  bool waitFor(Duration timeout, T& value) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!RunObserverDetail::waitUntilDeadline(lock, condition, timeout, [this] { return current != seen; })) {
      return false;
    }
    seen = current;
    value = seen;
    return true;
  }

private:
  const std::string name;
  std::mutex mutex;
  std::condition_variable condition;
  T seen = 0;
  T current = 0;
};

// Watches one node from construction to destruction; destroy it before the node.
class NodeObserver : public INodeObserver {
public:
  explicit NodeObserver(INode& node)
      : m_knownHeight("the node's last known block height"),
        m_localHeight("the node's local blockchain height"),
        m_peerCount("the node's peer count"),
        m_node(node) {
    m_knownHeight.init(node.getLastKnownBlockHeight());
    m_node.addObserver(this);
  }

  ~NodeObserver() override { m_node.removeObserver(this); }

  void peerCountUpdated(size_t count) override { m_peerCount.set(count); }
  void localBlockchainUpdated(uint32_t height) override { m_localHeight.set(height); }
  void lastKnownBlockHeightUpdated(uint32_t height) override { m_knownHeight.set(height); }

  uint32_t waitLastKnownBlockHeightUpdated() { return m_knownHeight.wait(); }

  bool waitLastKnownBlockHeightUpdated(std::chrono::milliseconds timeout, uint32_t& height) {
    return m_knownHeight.waitFor(timeout, height);
  }

private:
  WatchedValue<uint32_t> m_knownHeight;
  WatchedValue<uint32_t> m_localHeight;
  WatchedValue<size_t> m_peerCount;
  INode& m_node;
};

// A result delivered once by a callback and taken once by a waiter; the lock and the signal
// belong to the enclosing observer.
template <typename T>
class SignalledResult {
public:
  SignalledResult(std::mutex& mutex, std::condition_variable& condition) : mutex(mutex), condition(condition) {}

  void set(T result) {
    std::lock_guard<std::mutex> lock(mutex);
    value = result;
    ready = true;
    condition.notify_all();
  }

  template <typename Duration>
  bool waitFor(Duration timeout, T& result) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!RunObserverDetail::waitUntilDeadline(lock, condition, timeout, [this] { return ready; })) {
      return false;
    }
    result = value;
    ready = false;
    return true;
  }

private:
  std::mutex& mutex;
  std::condition_variable& condition;
  T value{};
  bool ready = false;
};

// Registered by the caller with one wallet; remove it from the wallet (or destroy the wallet)
// before destroying it.
class WalletLegacyObserver : public IWalletLegacyObserver {
public:
  typedef size_t TransactionId;

  WalletLegacyObserver() : m_syncResult(m_mutex, m_condition) {}

  void synchronizationCompleted(std::error_code result) override { m_syncResult.set(result); }

  void synchronizationProgressUpdated(uint32_t current, uint32_t total) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_syncProgress.emplace_back(current, total);
    m_currentHeight = current;
    m_condition.notify_all();
  }

  void actualBalanceUpdated(uint64_t balance) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_actualBalance.current = balance;
    }
    m_condition.notify_all();
  }

  void pendingBalanceUpdated(uint64_t balance) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_pendingBalance.current = balance;
    }
    m_condition.notify_all();
  }

  void externalTransactionCreated(TransactionId transactionId) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_externalTransactions.push_back(transactionId);
    m_condition.notify_all();
  }

  void sendTransactionCompleted(TransactionId transactionId, std::error_code result) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sendResults[transactionId] = result;
    m_condition.notify_all();
  }

  uint64_t waitActualBalanceUpdated() {
    std::unique_lock<std::mutex> lock(m_mutex);
    RunObserverDetail::boundedWait(lock, m_condition, [this] { return m_actualBalance.changed(); },
                                   "a change of the wallet's actual balance");
    return m_actualBalance.take();
  }

  template <typename Duration>
  bool waitPendingBalanceUpdated(Duration timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!RunObserverDetail::waitUntilDeadline(lock, m_condition, timeout,
                                              [this] { return m_pendingBalance.changed(); })) {
      return false;
    }
    m_pendingBalance.take();
    return true;
  }

  void waitTotalBalanceUpdated() {
    std::unique_lock<std::mutex> lock(m_mutex);
    RunObserverDetail::boundedWait(lock, m_condition,
                                   [this] { return m_actualBalance.changed() || m_pendingBalance.changed(); },
                                   "a change of the wallet's balance");
    m_actualBalance.take();
    m_pendingBalance.take();
  }

  uint64_t getTotalBalance() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_actualBalance.take() + m_pendingBalance.take();
  }

  uint32_t getCurrentHeight() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_currentHeight;
  }

  std::vector<std::pair<uint32_t, uint32_t>> getSyncProgress() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_syncProgress;
  }

  TransactionId waitExternalTransaction() {
    std::unique_lock<std::mutex> lock(m_mutex);
    RunObserverDetail::boundedWait(lock, m_condition, [this] { return !m_externalTransactions.empty(); },
                                   "an incoming transaction");
    TransactionId id = m_externalTransactions.front();
    m_externalTransactions.pop_front();
    return id;
  }

  std::error_code waitSendResult(TransactionId transactionId) {
    std::unique_lock<std::mutex> lock(m_mutex);
    RunObserverDetail::boundedWait(
        lock, m_condition, [&] { return m_sendResults.count(transactionId) != 0; },
        "the result of send " + std::to_string(transactionId));
    return m_sendResults[transactionId];
  }

  // Not guarded by m_mutex itself: it only binds references to the two members below.
  SignalledResult<std::error_code> m_syncResult;

private:
  struct Balance {
    uint64_t current = 0;
    uint64_t seen = 0;
    bool changed() const { return current != seen; }
    uint64_t take() {
      seen = current;
      return seen;
    }
  };

  std::mutex m_mutex;
  std::condition_variable m_condition;
  Balance m_actualBalance;
  Balance m_pendingBalance;
  uint32_t m_currentHeight = 0;
  std::vector<std::pair<uint32_t, uint32_t>> m_syncProgress;
  std::unordered_map<TransactionId, std::error_code> m_sendResults;
  std::deque<TransactionId> m_externalTransactions;
};

}  // namespace Quorvel
