// The run observers, driven directly and through a small fake node whose notifications come
// from a thread of their own, as a node client's do. The program shortens the untimed waits'
// bound (QUORVEL_UNTIMED_WAIT_BOUND_SECONDS, set for the whole program by its CMake target).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "IntegrationTests/RunObservers.h"

using namespace std::chrono_literals;

namespace {

// UntimedWaitBoundTest sits through the whole bound once for each of its five cases, so a bound of
// 9 s would already make that test last 45 s. The bound also limits how long a failed test can
// hang on a wait that nothing ends.
static_assert(QUORVEL_UNTIMED_WAIT_BOUND_SECONDS < 10, "this program needs a short untimed-wait bound");

// Long enough for a wait that would end to have ended; far below the untimed bound.
const auto BLOCKS_FOR = 200ms;

// A node with a fixed last known height that tells its observers what a test asks, on a thread
// of its own.
class FakeNode : public Quorvel::INode {
public:
  // The height is fixed for the node's life. Notifications sent through tell() carry their own
  // values and do not change what the getters return, so a test can tell an observer of 13 while
  // the node still answers 12.
  explicit FakeNode(uint32_t knownHeight) : knownHeight(knownHeight) {}

  // A second registration of the same observer is refused and leaves the list as it was, so one
  // tell() reaches each observer once.
  bool addObserver(Quorvel::INodeObserver* observer) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (std::find(observers.begin(), observers.end(), observer) != observers.end()) {
      return false;
    }
    observers.push_back(observer);
    return true;
  }
  // Takes the same mutex that tell() holds while it notifies, so a removal waits for a running
  // round of notifications and the observer is not called again once this has returned.
  bool removeObserver(Quorvel::INodeObserver* observer) override {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = std::find(observers.begin(), observers.end(), observer);
    if (it == observers.end()) {
      return false;
    }
    observers.erase(it);
    return true;
  }
  size_t observerCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return observers.size();
  }
  // Calls `notification` on every observer from another thread and returns when it is done.
  template <typename F>
  void tell(F notification) {
    // Capturing by reference is sound only because the thread is joined before tell() returns. The
    // mutex is held during the calls and is not recursive, so a notification that called
    // addObserver, removeObserver, observerCount or tell on this node would deadlock.
    std::thread([&] {
      std::lock_guard<std::mutex> lock(mutex);
      for (auto* observer : observers) {
        notification(*observer);
      }
    }).join();
  }

  // Reports success on the caller's thread, before init returns.
  void init(const Callback& callback) override { callback(std::error_code()); }
  bool shutdown() override { return true; }
  size_t getPeerCount() const override { return 0; }
  uint32_t getLastLocalBlockHeight() const override { return knownHeight; }
  uint32_t getLastKnownBlockHeight() const override { return knownHeight; }
  // Heights count from zero, so a node whose last height is 12 has 13 blocks.
  uint64_t getLocalBlockCount() const override { return knownHeight + 1; }
  uint64_t getKnownBlockCount() const override { return knownHeight + 1; }
  uint64_t getLastLocalBlockTimestamp() const override { return 0; }
  void relayTransaction(const Quorvel::Transaction&, const Callback& callback) override { refuse(callback); }
  void getRandomOutsByAmounts(
      std::vector<uint64_t>&&, uint64_t,
      std::vector<Quorvel::COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_outs_for_amount>&,
      const Callback& callback) override {
    refuse(callback);
  }
  void getNewBlocks(std::vector<Crypto::Hash>&&, std::vector<Quorvel::block_complete_entry>&, uint32_t&,
                    const Callback& callback) override {
    refuse(callback);
  }
  void getTransactionOutsGlobalIndices(const Crypto::Hash&, std::vector<uint32_t>&,
                                       const Callback& callback) override {
    refuse(callback);
  }
  void queryBlocks(std::vector<Crypto::Hash>&&, uint64_t, std::vector<Quorvel::BlockShortEntry>&, uint32_t&,
                   const Callback& callback) override {
    refuse(callback);
  }
  void getPoolSymmetricDifference(std::vector<Crypto::Hash>&&, Crypto::Hash, bool&,
                                  std::vector<std::unique_ptr<Quorvel::ITransactionReader>>&,
                                  std::vector<Crypto::Hash>&, const Callback& callback) override {
    refuse(callback);
  }
  void getMultisignatureOutputByGlobalIndex(uint64_t, uint32_t, Quorvel::MultisignatureOutput&,
                                            const Callback& callback) override {
    refuse(callback);
  }
  void getBlocks(const std::vector<uint32_t>&, std::vector<std::vector<Quorvel::BlockDetails>>&,
                 const Callback& callback) override {
    refuse(callback);
  }
  void getBlocks(const std::vector<Crypto::Hash>&, std::vector<Quorvel::BlockDetails>&,
                 const Callback& callback) override {
    refuse(callback);
  }
  void getBlocks(uint64_t, uint64_t, uint32_t, std::vector<Quorvel::BlockDetails>&, uint32_t&,
                 const Callback& callback) override {
    refuse(callback);
  }
  void getTransactions(const std::vector<Crypto::Hash>&, std::vector<Quorvel::TransactionDetails>&,
                       const Callback& callback) override {
    refuse(callback);
  }
  void getTransactionsByPaymentId(const Crypto::Hash&, std::vector<Quorvel::TransactionDetails>&,
                                  const Callback& callback) override {
    refuse(callback);
  }
  void getPoolTransactions(uint64_t, uint64_t, uint32_t, std::vector<Quorvel::TransactionDetails>&, uint64_t&,
                           const Callback& callback) override {
    refuse(callback);
  }
  void isSynchronized(bool&, const Callback& callback) override { refuse(callback); }

private:
  // The answer to each data request: the callback runs at once on the caller's thread, before the
  // request returns, and the request's output arguments stay untouched. The observers under test
  // need only the heights and the registration.
  static void refuse(const Callback& callback) { callback(std::make_error_code(std::errc::not_supported)); }

  // Being const, it is read by the getters without the mutex, which guards only the observer list.
  const uint32_t knownHeight;
  std::mutex mutex;
  // Not owned. An observer must be unregistered before it is destroyed, so the tests declare the
  // node first and the observer after it: the observer is then destroyed first, and its destructor
  // unregisters it.
  std::vector<Quorvel::INodeObserver*> observers;
};

// An untimed wait running on a thread of its own, so a test can see whether it has returned.
template <typename T>
class PendingWait {
public:
  // The async policy is required: under the default one the wait could be deferred, and wait_for
  // would then report deferred and never ready. The future of std::async also blocks in its
  // destructor until the wait has ended. Since the waits capture observers by reference, a
  // PendingWait must be declared after the observer it uses.
  template <typename F>
  explicit PendingWait(F wait) : result(std::async(std::launch::async, std::move(wait))) {}
  // Only looks and does not take the result, so a test can call it again and again on one wait:
  // first to see it block, later to see it end.
  bool returnsWithin(std::chrono::milliseconds limit) {
    return result.wait_for(limit) == std::future_status::ready;
  }
  // May be called once, since it empties the future. It blocks if the wait is still running and
  // rethrows what the wait threw, such as the error at the untimed bound.
  T get() { return result.get(); }

private:
  std::future<T> result;
};

// Deduces the result type from the wait itself, so a test passes just a lambda: one returning
// uint32_t gives a PendingWait<uint32_t>.
template <typename F>
auto pending(F wait) {
  return PendingWait<decltype(wait())>(std::move(wait));
}

// --- NodeObserver through a node ---

TEST(NodeObserverTest, waitsForAChangeFromTheNodesHeightAtConstructionNotForANotification) {
  FakeNode node(12);
  {
    // The inner scope ends the observer's life before the last check, which needs the node still
    // alive to count its observers.
    Quorvel::NodeObserver observer(node);
    EXPECT_EQ(1u, node.observerCount());
    auto wait = pending([&] { return observer.waitLastKnownBlockHeightUpdated(); });
    EXPECT_FALSE(wait.returnsWithin(BLOCKS_FOR)) << "returned the height it started from";
    node.tell([](Quorvel::INodeObserver& o) { o.lastKnownBlockHeightUpdated(12); });
    EXPECT_FALSE(wait.returnsWithin(BLOCKS_FOR)) << "a notification of the seen height ended the wait";
    node.tell([](Quorvel::INodeObserver& o) { o.lastKnownBlockHeightUpdated(13); });
    ASSERT_TRUE(wait.returnsWithin(2s));
    EXPECT_EQ(13u, wait.get());
  }
  EXPECT_EQ(0u, node.observerCount()) << "the destructor left the observer registered";
}

TEST(NodeObserverTest, notificationsBetweenTwoWaitsCountAsOneChangeWithTheLatestValue) {
  FakeNode node(0);
  Quorvel::NodeObserver observer(node);
  // Both notifications have been delivered when tell() returns, so the wait below starts with its
  // change already there: 0 became 5 and then 6, and it returns 6 without ever reporting 5.
  node.tell([](Quorvel::INodeObserver& o) {
    o.lastKnownBlockHeightUpdated(5);
    o.lastKnownBlockHeightUpdated(6);
  });
  auto first = pending([&] { return observer.waitLastKnownBlockHeightUpdated(); });
  ASSERT_TRUE(first.returnsWithin(2s));
  EXPECT_EQ(6u, first.get());
  // A value no notification carried, so a timed-out wait that wrote to its argument would show.
  uint32_t height = 99;
  EXPECT_FALSE(observer.waitLastKnownBlockHeightUpdated(BLOCKS_FOR, height)) << "one change taken twice";
  EXPECT_EQ(99u, height);
}

TEST(NodeObserverTest, timedWaitTakesAnEarlierChangeAtOnceAndLeavesItsArgumentAtTheTimeOut) {
  FakeNode node(3);
  Quorvel::NodeObserver observer(node);
  node.tell([](Quorvel::INodeObserver& o) { o.lastKnownBlockHeightUpdated(4); });
  uint32_t height = 0;
  auto start = std::chrono::steady_clock::now();
  // The limit is far above the 1 s allowed below, so a wait that slept until its time-out before
  // looking would fail the check.
  ASSERT_TRUE(observer.waitLastKnownBlockHeightUpdated(5000ms, height));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(4u, height);

  height = 77;
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(observer.waitLastKnownBlockHeightUpdated(300ms, height));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms) << "gave up before its time-out";
  EXPECT_EQ(77u, height);

  // A change during a timed wait ends it with the new value.
  std::thread later([&] {
    std::this_thread::sleep_for(100ms);
    node.tell([](Quorvel::INodeObserver& o) { o.lastKnownBlockHeightUpdated(9); });
  });
  // A non-fatal check on purpose: a fatal one would leave the test before the join, and destroying
  // a thread that is still joinable ends the whole program.
  EXPECT_TRUE(observer.waitLastKnownBlockHeightUpdated(5000ms, height));
  later.join();
  EXPECT_EQ(9u, height);
}

TEST(NodeObserverTest, otherNotificationsLeaveTheKnownHeightAlone) {
  FakeNode node(7);
  Quorvel::NodeObserver observer(node);
  // The heights 8 and 9 both differ from the 7 the observer started with, so either would end the
  // wait below if it were taken for the known height.
  node.tell([](Quorvel::INodeObserver& o) {
    o.localBlockchainUpdated(8);
    o.peerCountUpdated(3);
    o.poolChanged();
    o.blockchainSynchronized(9);
  });
  uint32_t height = 0;
  EXPECT_FALSE(observer.waitLastKnownBlockHeightUpdated(BLOCKS_FOR, height));
  EXPECT_EQ(0u, height);
}

// --- WatchedValue and the untimed waits' bound ---

TEST(WatchedValueTest, initSetsBothValuesSoOnlyALaterChangeEndsAWait) {
  // A wait compares the current value with the one last seen. This test drives that comparison
  // directly, without a node or a second thread.
  Quorvel::WatchedValue<size_t> value("a value");
  value.set(4);
  value.init(4);  // replaces the unseen change
  size_t out = 0;
  EXPECT_FALSE(value.waitFor(BLOCKS_FOR, out));
  value.set(5);
  value.set(4);  // back to the seen value before anyone looked: no change
  EXPECT_FALSE(value.waitFor(BLOCKS_FOR, out));
  // The seen value is still 4, so 6 is a change made before the wait began, and the untimed wait
  // returns it at once.
  value.set(6);
  EXPECT_EQ(6u, value.wait());
}

TEST(UntimedWaitBoundTest, everyUntimedWaitEndsWithAnErrorNamingWhatDidNotHappen) {
  // Nothing is ever notified in this test, so each wait can end only by its bound.
  FakeNode node(1);
  Quorvel::NodeObserver nodeObserver(node);
  Quorvel::WalletLegacyObserver walletObserver;
  // The start of the expected error text. With a bound of 2 s, the fourth case must read "an
  // incoming transaction did not happen within 2 s".
  struct Case {
    const char* expected;
    std::function<void()> wait;
  } cases[] = {
      {"a change of the node's last known block height",
       [&] { nodeObserver.waitLastKnownBlockHeightUpdated(); }},
      {"a change of the wallet's actual balance", [&] { walletObserver.waitActualBalanceUpdated(); }},
      {"a change of the wallet's balance", [&] { walletObserver.waitTotalBalanceUpdated(); }},
      {"an incoming transaction", [&] { walletObserver.waitExternalTransaction(); }},
      {"the result of send 3", [&] { walletObserver.waitSendResult(3); }},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    try {
      c.wait();
      ADD_FAILURE() << c.expected << ": the wait returned";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(c.expected) + " did not happen within " +
                    std::to_string(QUORVEL_UNTIMED_WAIT_BOUND_SECONDS) + " s",
                e.what());
    }
    // Also catches a wait that throws the right text too early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, Quorvel::UNTIMED_WAIT_BOUND) << c.expected;
  }
}

// --- WalletLegacyObserver ---

TEST(WalletLegacyObserverTest, aSynchronizationResultIsTakenOnce) {
  Quorvel::WalletLegacyObserver observer;
  std::error_code result;
  EXPECT_FALSE(observer.m_syncResult.waitFor(BLOCKS_FOR, result));
  std::thread([&] { observer.synchronizationCompleted(std::make_error_code(std::errc::io_error)); }).join();
  // No waiting time is needed: the notifying thread has been joined, so the completion is already
  // recorded.
  ASSERT_TRUE(observer.m_syncResult.waitFor(0ms, result));
  EXPECT_EQ(std::make_error_code(std::errc::io_error), result);
  // Cleared so that the check after the time-out can tell an untouched argument from one that was
  // given the old error again.
  result = std::error_code();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(observer.m_syncResult.waitFor(300ms, result)) << "one completion taken twice";
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_FALSE(result);
  // The next completion is taken again, a success as such.
  observer.synchronizationCompleted(std::error_code());
  // Set to an error first, so the empty code found afterwards must have been written by the wait.
  result = std::make_error_code(std::errc::io_error);
  ASSERT_TRUE(observer.m_syncResult.waitFor(0ms, result));
  EXPECT_FALSE(result);
}

TEST(WalletLegacyObserverTest, aSendResultStaysForEveryLaterWaitAndALaterResultReplacesIt) {
  Quorvel::WalletLegacyObserver observer;
  std::thread([&] {
    observer.sendTransactionCompleted(2, std::make_error_code(std::errc::io_error));
  }).join();
  // Two rounds with the same id: unlike a synchronization result, a send's result is not used up
  // by the wait that returns it.
  for (int i = 0; i < 2; ++i) {
    auto wait = pending([&] { return observer.waitSendResult(2); });
    ASSERT_TRUE(wait.returnsWithin(2s));
    EXPECT_EQ(std::make_error_code(std::errc::io_error), wait.get());
  }
  // Only send 2 has a result so far. This wait must keep blocking until send 5 completes.
  auto other = pending([&] { return observer.waitSendResult(5); });
  EXPECT_FALSE(other.returnsWithin(BLOCKS_FOR)) << "another send's result ended the wait";
  observer.sendTransactionCompleted(5, std::error_code());
  ASSERT_TRUE(other.returnsWithin(2s));
  EXPECT_FALSE(other.get());
  // Replaces the io_error stored for send 2, so the next wait returns success.
  observer.sendTransactionCompleted(2, std::error_code());
  EXPECT_FALSE(observer.waitSendResult(2));
}

TEST(WalletLegacyObserverTest, incomingTransactionsAreTakenOldestFirstAndOnce) {
  Quorvel::WalletLegacyObserver observer;
  // Both ids arrive before the first wait. An observer that kept only the latest value, as it does
  // for heights, would return 7 first and lose 4.
  std::thread([&] {
    observer.externalTransactionCreated(4);
    observer.externalTransactionCreated(7);
  }).join();
  EXPECT_EQ(4u, observer.waitExternalTransaction());
  EXPECT_EQ(7u, observer.waitExternalTransaction());
  auto third = pending([&] { return observer.waitExternalTransaction(); });
  EXPECT_FALSE(third.returnsWithin(BLOCKS_FOR)) << "an id handed out twice";
  std::thread([&] { observer.externalTransactionCreated(9); }).join();
  ASSERT_TRUE(third.returnsWithin(2s));
  EXPECT_EQ(9u, third.get());
}

TEST(WalletLegacyObserverTest, getTotalBalanceMarksBothBalancesSeen) {
  Quorvel::WalletLegacyObserver observer;
  observer.actualBalanceUpdated(10);
  observer.pendingBalanceUpdated(5);
  // The sum of both balances, 10 + 5. Reading it also marks both as seen, which the waits below
  // rely on.
  EXPECT_EQ(15u, observer.getTotalBalance());
  // The returned bool only gives the future a value to carry; the test looks at when the wait
  // ends, not at what it returns.
  auto total = pending([&] {
    observer.waitTotalBalanceUpdated();
    return true;
  });
  EXPECT_FALSE(total.returnsWithin(BLOCKS_FOR)) << "balances read by getTotalBalance counted as a change";
  EXPECT_FALSE(observer.waitPendingBalanceUpdated(BLOCKS_FOR));
  std::thread([&] { observer.pendingBalanceUpdated(6); }).join();
  ASSERT_TRUE(total.returnsWithin(2s));
  // One waiter at a time per change: two waiters would race for it.
  auto actual = pending([&] { return observer.waitActualBalanceUpdated(); });
  EXPECT_FALSE(actual.returnsWithin(BLOCKS_FOR)) << "an actual balance read by getTotalBalance counted";
  std::thread([&] { observer.actualBalanceUpdated(12); }).join();
  ASSERT_TRUE(actual.returnsWithin(2s));
  EXPECT_EQ(12u, actual.get());
}

TEST(WalletLegacyObserverTest, aPendingChangeAloneEndsTheTotalWaitAndMarksTheActualBalanceSeen) {
  Quorvel::WalletLegacyObserver observer;
  observer.actualBalanceUpdated(10);  // not yet taken
  std::thread([&] { observer.pendingBalanceUpdated(5); }).join();
  auto total = pending([&] {
    observer.waitTotalBalanceUpdated();
    return true;
  });
  ASSERT_TRUE(total.returnsWithin(2s));
  // This wait stays blocked through the steps that follow, with 10 as the seen actual balance,
  // until 11 arrives at the end.
  auto actual = pending([&] { return observer.waitActualBalanceUpdated(); });
  EXPECT_FALSE(actual.returnsWithin(BLOCKS_FOR)) << "the total wait left the actual balance unseen";
  EXPECT_FALSE(observer.waitPendingBalanceUpdated(BLOCKS_FOR));

  // From both seen, a pending notification alone ends the total wait; one that repeats the
  // seen value does not.
  auto next = pending([&] {
    observer.waitTotalBalanceUpdated();
    return true;
  });
  observer.pendingBalanceUpdated(5);
  EXPECT_FALSE(next.returnsWithin(BLOCKS_FOR)) << "a repeated value counted as a change";
  observer.pendingBalanceUpdated(6);
  ASSERT_TRUE(next.returnsWithin(2s));
  // Sent only after the total wait has returned. That wait marks the actual balance seen too, so
  // if it were still running it could take the 11 and leave the other waiter blocked.
  observer.actualBalanceUpdated(11);
  ASSERT_TRUE(actual.returnsWithin(2s));
  EXPECT_EQ(11u, actual.get());
}

TEST(WalletLegacyObserverTest, timedPendingWaitTakesAChangeOrLeavesItsStateAtTheTimeOut) {
  Quorvel::WalletLegacyObserver observer;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(observer.waitPendingBalanceUpdated(300ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  std::thread later([&] {
    std::this_thread::sleep_for(100ms);
    observer.pendingBalanceUpdated(3);
  });
  // Non-fatal so that the join below is always reached. The change comes about 100 ms into a 5 s
  // limit.
  EXPECT_TRUE(observer.waitPendingBalanceUpdated(5s));
  later.join();
  EXPECT_FALSE(observer.waitPendingBalanceUpdated(BLOCKS_FOR)) << "one change taken twice";
  // The actual balance was never notified and counts as 0, so the total is the pending 3 alone.
  EXPECT_EQ(3u, observer.getTotalBalance());
}

TEST(WalletLegacyObserverTest, progressIsKeptInOrderAndOtherNotificationsChangeNothing) {
  Quorvel::WalletLegacyObserver observer;
  EXPECT_EQ(0u, observer.getCurrentHeight());
  EXPECT_TRUE(observer.getSyncProgress().empty());
  // The defaults of the wallet observer interface.
  Quorvel::IWalletLegacyObserver& asWalletObserver = observer;
  // An error here would show up in m_syncResult if the end of initialization were mistaken for the
  // end of a synchronization.
  asWalletObserver.initCompleted(std::make_error_code(std::errc::io_error));
  asWalletObserver.saveCompleted(std::error_code());
  // The two deposit balances would make the total 16 if they were counted in it.
  asWalletObserver.actualDepositBalanceUpdated(8);
  asWalletObserver.pendingDepositBalanceUpdated(8);
  asWalletObserver.transactionUpdated(1);
  asWalletObserver.depositsUpdated({1, 2});
  std::error_code result;
  // A zero limit is enough, as all the calls above ran on this thread and have returned.
  EXPECT_FALSE(observer.m_syncResult.waitFor(0ms, result));
  EXPECT_EQ(0u, observer.getTotalBalance());
  EXPECT_FALSE(observer.waitPendingBalanceUpdated(0ms));

  std::thread([&] {
    observer.synchronizationProgressUpdated(3, 10);
    observer.synchronizationProgressUpdated(7, 10);
  }).join();
  // Taken before the third report, so it must keep its two entries when the observer's own list
  // grows to three.
  auto copy = observer.getSyncProgress();
  observer.synchronizationProgressUpdated(5, 12);  // a chain switch may report a lower height
  // The current height is that of the latest report, not the highest: 5, although 7 came before
  // it.
  EXPECT_EQ(5u, observer.getCurrentHeight());
  std::vector<std::pair<uint32_t, uint32_t>> expected{{3, 10}, {7, 10}};
  EXPECT_EQ(expected, copy) << "an earlier copy changed";
  expected.emplace_back(5, 12);
  EXPECT_EQ(expected, observer.getSyncProgress());
}

}  // namespace
