// Observer list: order, duplicates, removal during and across notifications.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Observers/IBlockchainSynchronizerObserver.h"
#include "Observers/ITransfersObserver.h"
#include "Observers/IWalletLegacyObserver.h"
#include "Tools/ObserverManager.h"

namespace {

// Exercises an observer list that calls a chosen member function, with given arguments, on its
// registered observers. Small observers record, block, remove themselves or throw, and the checks
// read what they saw. The single-threaded cases fix order, duplicates and recovery after an
// exception. The threaded ones fix the promise of remove: once it returns, no delivery to that
// observer is running or will start. The last test passes real observer interfaces through the
// same list and relies on their default method bodies.
struct IObserver {
  virtual void changed(int value) = 0;

protected:
  // Protected and non-virtual, so deleting an observer through this interface does not compile.
  // The list can refer to observers but not destroy them, and the tests keep them as locals or
  // vector elements.
  ~IObserver() = default;
};

// Packs observer and value into one number, so a single log shows both order and content: id 2
// notified with 7 logs 207. This stays unambiguous while values are below 100. The log is held by
// reference and must outlive the recorder.
struct Recorder : IObserver {
  Recorder(std::vector<int>& log, int id) : log(log), id(id) {}
  void changed(int value) override { log.push_back(id * 100 + value); }
  std::vector<int>& log;
  int id;
};

// Gate opened once by another thread.
class Gate {
public:
  void open() {
    std::lock_guard<std::mutex> lock(m);
    // Set under the mutex, so a waiter cannot test the flag, miss the notification and then sleep
    // forever. It is never reset, so a later wait returns at once.
    opened = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [this] { return opened; });
  }

private:
  std::mutex m;
  std::condition_variable cv;
  bool opened = false;
};

}  // namespace

TEST(ObserverManager, KeepsOneEntryPerObserverInTheOrderAdded) {
  std::vector<int> log;
  Recorder a(log, 1), b(log, 2), c(log, 3);
  Tools::ObserverManager<IObserver> manager;
  // Added out of id order, so the expected log tells insertion order apart from sorting by id.
  EXPECT_TRUE(manager.add(&b));
  EXPECT_TRUE(manager.add(&a));
  // A refused duplicate also leaves the first entry in its place: b is still called first below,
  // and once.
  EXPECT_FALSE(manager.add(&b));
  EXPECT_TRUE(manager.add(&c));
  manager.notify(&IObserver::changed, 7);
  EXPECT_EQ((std::vector<int>{207, 107, 307}), log);

  EXPECT_TRUE(manager.remove(&a));
  EXPECT_FALSE(manager.remove(&a));
  log.clear();
  manager.notify(&IObserver::changed, 8);
  EXPECT_EQ((std::vector<int>{208, 308}), log);

  manager.clear();
  log.clear();
  manager.notify(&IObserver::changed, 9);
  EXPECT_TRUE(log.empty());
  // Removal followed by clear leaves no trace of a, so adding it again counts as new.
  EXPECT_TRUE(manager.add(&a));
}

TEST(ObserverManager, RemoveFromInsideANotificationNeitherDeadlocksNorDeliversToTheRemoved) {
  Tools::ObserverManager<IObserver> manager;
  std::vector<int> log;
  Recorder later(log, 2);
  struct SelfRemover : IObserver {
    void changed(int) override {
      ++calls;
      // Runs on the notifying thread, inside the delivery that remove would otherwise wait for.
      // Waiting here would never end, so a call from within the observer's own delivery has to
      // return.
      EXPECT_TRUE(manager->remove(this));
      // The round in progress has not reached this observer yet and must skip it, so a round
      // cannot work from a fixed copy of the list without checking it again.
      EXPECT_TRUE(manager->remove(other));
    }
    Tools::ObserverManager<IObserver>* manager;
    IObserver* other;
    int calls = 0;
  } remover;
  // These two pointers have no initialisers and must be set before the first notify.
  remover.manager = &manager;
  remover.other = &later;
  manager.add(&remover);
  manager.add(&later);
  manager.notify(&IObserver::changed, 1);
  manager.notify(&IObserver::changed, 2);
  EXPECT_EQ(1, remover.calls);
  EXPECT_TRUE(log.empty());  // removed before its turn in the first round
}

TEST(ObserverManager, RemoveWaitsForADeliveryRunningOnAnotherThread) {
  Tools::ObserverManager<IObserver> manager;
  struct Blocking : IObserver {
    void changed(int) override {
      ++calls;
      // Opened from inside the delivery, so once the test passes its wait on this gate, the
      // notifier is known to be within changed.
      entered.open();
      release.wait();
    }
    Gate entered, release;
    std::atomic<int> calls{0};
  } observer;
  manager.add(&observer);

  std::thread notifier([&] { manager.notify(&IObserver::changed, 1); });
  observer.entered.wait();
  // Needs its own thread: remove is expected to block, and the future lets the test observe that
  // without blocking itself.
  auto removed = std::async(std::launch::async, [&] { return manager.remove(&observer); });
  // The delivery is still running, so remove must not have returned yet.
  EXPECT_EQ(std::future_status::timeout, removed.wait_for(std::chrono::milliseconds(50)));
  // Must come before get: remove waits for the delivery, and the delivery waits for this gate.
  observer.release.open();
  EXPECT_TRUE(removed.get());
  notifier.join();

  // The release gate stays open, so a wrong delivery here would raise the count to 2 instead of
  // hanging the test.
  manager.notify(&IObserver::changed, 2);
  EXPECT_EQ(1, observer.calls.load());
}

TEST(ObserverManager, NothingArrivesAfterRemoveReturnsUnderConcurrentNotifications) {
  Tools::ObserverManager<IObserver> manager;
  struct Watched : IObserver {
    void changed(int) override {
      // The flag is raised after remove has returned, so a delivery that sees it set has broken
      // the promise and is counted.
      if (removed.load()) {
        ++lateCalls;
      }
    }
    std::atomic<bool> removed{false};
    std::atomic<int> lateCalls{0};
  };
  std::atomic<bool> stop{false};
  std::vector<std::thread> notifiers;
  for (int i = 0; i < 4; ++i) {
    notifiers.emplace_back([&] {
      while (!stop) {
        manager.notify(&IObserver::changed, 0);
      }
    });
  }
  // Sized once and never grown: the atomics make the elements impossible to copy or move, and the
  // list holds their addresses.
  std::vector<Watched> observers(200);
  for (auto& o : observers) {
    manager.add(&o);
    // Gives the notifying threads a chance to be in the middle of a round when the observer is
    // taken out.
    std::this_thread::yield();
    manager.remove(&o);
    o.removed = true;
  }
  // The threads must be stopped and joined before the counts are read and before the observers and
  // the manager are destroyed.
  stop = true;
  for (auto& t : notifiers) {
    t.join();
  }
  for (auto& o : observers) {
    EXPECT_EQ(0, o.lateCalls.load());
  }
}

TEST(ObserverManager, AnObserverThatThrowsEndsTheRoundButLeavesTheManagerUsable) {
  Tools::ObserverManager<IObserver> manager;
  struct Thrower : IObserver {
    void changed(int) override { throw std::runtime_error("observer failed"); }
  } thrower;
  std::vector<int> log;
  Recorder after(log, 1);
  // Registered first, so the empty log proves that the exception ended the round before the second
  // observer's turn.
  manager.add(&thrower);
  manager.add(&after);
  EXPECT_THROW(manager.notify(&IObserver::changed, 1), std::runtime_error);
  EXPECT_TRUE(log.empty());
  // The failed delivery was unregistered: removing does not wait for it.
  EXPECT_TRUE(manager.remove(&thrower));
  manager.notify(&IObserver::changed, 2);
  EXPECT_EQ((std::vector<int>{102}), log);
}

TEST(ObserverInterfaces, ObserversOverrideOnlyWhatTheyNeed) {
  struct Completion : Quorvel::IBlockchainSynchronizerObserver {
    void synchronizationCompleted(std::error_code result) override { results.push_back(result); }
    std::vector<std::error_code> results;
  } completion;
  Tools::ObserverManager<Quorvel::IBlockchainSynchronizerObserver> synchronizerObservers;
  synchronizerObservers.add(&completion);
  // Completion does not override this one, so the call lands in the interface's default body and
  // adds nothing to results.
  synchronizerObservers.notify(&Quorvel::IBlockchainSynchronizerObserver::synchronizationProgressUpdated, 1u,
                               2u);
  synchronizerObservers.notify(&Quorvel::IBlockchainSynchronizerObserver::synchronizationCompleted,
                               std::make_error_code(std::errc::interrupted));
  ASSERT_EQ(1u, completion.results.size());
  EXPECT_EQ(std::errc::interrupted, completion.results[0]);

  struct Updates : Quorvel::ITransfersObserver {
    void onTransactionUpdated(Quorvel::ITransfersSubscription*, const Crypto::Hash& hash) override {
      hashes.push_back(hash);
    }
    std::vector<Crypto::Hash> hashes;
  } updates;
  Tools::ObserverManager<Quorvel::ITransfersObserver> transfersObservers;
  transfersObservers.add(&updates);
  Crypto::Hash hash{};
  hash.data[0] = 7;
  Quorvel::ITransfersSubscription* subscription = nullptr;
  transfersObservers.notify(&Quorvel::ITransfersObserver::onTransactionUpdated, subscription, hash);
  // This call and the onError after it reach default bodies, which is why a single hash is
  // expected after three notifications.
  transfersObservers.notify(&Quorvel::ITransfersObserver::onTransactionDeleted, subscription, hash);
  transfersObservers.notify(&Quorvel::ITransfersObserver::onError, subscription, 5u, std::error_code());
  ASSERT_EQ(1u, updates.hashes.size());
  EXPECT_EQ(hash, updates.hashes[0]);

  struct Balance : Quorvel::IWalletLegacyObserver {
    void actualBalanceUpdated(uint64_t balance) override { last = balance; }
    uint64_t last = 0;
  };
  // Destroyed through the interface pointer, which is defined behaviour only with a virtual
  // destructor, unlike the local IObserver above.
  std::unique_ptr<Quorvel::IWalletLegacyObserver> owned = std::make_unique<Balance>();
  owned->initCompleted(std::error_code());
  owned->depositsUpdated({1, 2});
  owned->actualBalanceUpdated(42);
  // The downcast is valid because owned was created as a Balance. The two earlier calls went to
  // default bodies and left last alone.
  EXPECT_EQ(42u, static_cast<Balance&>(*owned).last);
}
