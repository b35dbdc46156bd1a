// The two node clients without a node program: callbacks exactly once, never on the caller's
// thread, refusals while shut down, and the in-process client over a real core.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "Errors/InProcessNodeErrors.h"
#include "Errors/NodeErrors.h"
#include "Logging/ConsoleLogger.h"
#include "chain/Currency.h"
#include "core/Core.h"
#include "node-client/InProcessNode.h"
#include "node-client/NodeRpcProxy.h"

using namespace Quorvel;

namespace {

// Records each completion: its result, how often, and on which thread.
struct Completion {
  // A promise can be fulfilled once, so it carries the first result, while `calls` goes on
  // counting any further calls.
  std::promise<std::error_code> promise;
  std::atomic<int> calls{0};
  std::thread::id thread;

  // The returned function keeps a pointer to this object, so the Completion must stay alive and in
  // place until the callback has run.
  INode::Callback callback() {
    return [this](std::error_code ec) {
      // Stored before the promise is fulfilled, so a test that has returned from wait() can read
      // `thread` without a lock.
      thread = std::this_thread::get_id();
      // The post-increment gives 0 to the first call alone. A repeated call raises the count but
      // skips set_value, which would throw on a promise already fulfilled.
      if (calls++ == 0) {
        promise.set_value(ec);
      }
    };
  }
  std::error_code wait() {
    // get_future throws when called twice on the same promise, so wait() can be used once per
    // Completion.
    auto future = promise.get_future();
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "no callback within 10 s";
      // The default code means success, but ADD_FAILURE has already marked the test as failed, so
      // a timeout cannot pass unnoticed.
      return std::error_code();
    }
    return future.get();
  }
};

// A loopback port nothing listens on (below 1024, never given out as an ephemeral port).
uint16_t freePort() {
  return 1;
}

TEST(NodeRpcProxyOffline, relayBeforeInitIsRefusedOnTheLibrarysThread) {
  NodeRpcProxy proxy("127.0.0.1", freePort());
  Completion relay;
  proxy.relayTransaction(Transaction(), relay.callback());
  std::error_code ec = relay.wait();
  // Error categories are told apart by address, so this checks which client's category the code
  // belongs to and not just its text.
  EXPECT_EQ(&error::NodeErrorCategory::INSTANCE, &ec.category());
  EXPECT_EQ("Object was not initialized", ec.message());
  EXPECT_NE(std::this_thread::get_id(), relay.thread);
  // With no init before it, shutdown has nothing to end and reports false.
  EXPECT_FALSE(proxy.shutdown());
}

TEST(NodeRpcProxyOffline, shutdownBeforeTheNodeAnswersEndsInitOnceWithAnError) {
  NodeRpcProxy proxy("127.0.0.1", freePort());
  Completion init;
  proxy.init(init.callback());
  Completion second;
  proxy.init(second.callback());
  // The first init is still pending here. The second is refused through its own callback and
  // leaves the first one waiting.
  EXPECT_EQ("Object has been already initialized", second.wait().message());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The pause gives the client time to try a port where nothing answers. Failed polls must leave
  // init pending and not end it with an error.
  EXPECT_EQ(0, init.calls.load()) << "init reported before any status poll succeeded";
  ASSERT_TRUE(proxy.shutdown());
  // shutdown has called every pending callback before returning.
  EXPECT_EQ(1, init.calls.load());
  // The promise was fulfilled during shutdown, so this returns at once with the stored code.
  EXPECT_EQ("Object was not initialized", init.wait().message());
  EXPECT_NE(std::this_thread::get_id(), init.thread);
  EXPECT_FALSE(proxy.shutdown());

  // A new init is allowed after a shutdown.
  Completion again;
  proxy.init(again.callback());
  EXPECT_TRUE(proxy.shutdown());
  // No wait is needed before reading the count, as shutdown returns after the pending callback has
  // run.
  EXPECT_EQ(1, again.calls.load());
}

// A protocol query whose state a test sets; tells its observers like the real handler.
class ProtocolQuery : public IQuorvelProtocolQuery {
public:
  // There is no check for duplicates: an observer added twice would be told twice, and
  // observerCount would count it twice.
  bool addObserver(IQuorvelProtocolObserver* o) override {
    std::lock_guard<std::mutex> lock(mutex);
    observers.push_back(o);
    return true;
  }
  bool removeObserver(IQuorvelProtocolObserver* o) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Drops every entry equal to `o`; for an unknown observer the list stays as it is, and the
    // answer is still true.
    observers.erase(std::remove(observers.begin(), observers.end(), o), observers.end());
    return true;
  }
  uint32_t getObservedHeight() const override { return 0; }
  size_t getPeerCount() const override { return peers; }
  bool isSynchronized() const override { return true; }
  void setPeers(size_t count) {
    // The count is stored before the observers are told, so one that calls getPeerCount from its
    // notification sees at least this update.
    peers = count;
    std::lock_guard<std::mutex> lock(mutex);
    // Observers are called with the mutex held, so removeObserver cannot return in the middle of a
    // round. An observer must not add or remove itself from inside the call, since the mutex is
    // not recursive.
    for (auto* o : observers) {
      o->peerCountUpdated(count);
    }
  }
  size_t observerCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return observers.size();
  }

private:
  std::mutex mutex;
  std::vector<IQuorvelProtocolObserver*> observers;
  // Atomic because getPeerCount reads it without the mutex, also while setPeers holds it.
  std::atomic<size_t> peers{0};
};

class PeerObserver : public INodeObserver {
public:
  // The count and the thread are stored under one lock, so entries with the same index in both
  // vectors belong to the same notification.
  void peerCountUpdated(size_t count) override {
    std::lock_guard<std::mutex> lock(mutex);
    counts.push_back(count);
    threads.push_back(std::this_thread::get_id());
  }
  std::mutex mutex;
  std::vector<size_t> counts;
  std::vector<std::thread::id> threads;
};

class InProcessNodeTest : public testing::Test {
protected:
  // Members are built in the order they are declared: the logger must exist before the currency,
  // and both before the core that takes them.
  InProcessNodeTest() : logger(Logging::ERROR), currency(CurrencyBuilder(logger).testnet(true).currency()) {
    c.reset(new core(currency, logger));
    c->init();
  }
  Logging::ConsoleLogger logger;
  Currency currency;
  std::unique_ptr<core> c;
  ProtocolQuery protocol;
};

TEST_F(InProcessNodeTest, initQueriesNotificationsAndShutdown) {
  InProcessNode node(*c, protocol);
  Completion init;
  node.init(init.callback());
  ASSERT_FALSE(init.wait());
  EXPECT_NE(std::this_thread::get_id(), init.thread);
  // The new chain holds just the genesis block. Its height is the index 0, while the count of
  // blocks is 1.
  EXPECT_EQ(0u, node.getLastLocalBlockHeight());
  EXPECT_EQ(1u, node.getLocalBlockCount());

  PeerObserver observer;
  node.addObserver(&observer);
  // From a start of 0, the calls 2, 2, 3 hold two changes, so the second call must add nothing and
  // the observer ends with {2, 3}.
  protocol.setPeers(2);
  protocol.setPeers(2);
  protocol.setPeers(3);
  // A query queued behind the notifications: when it answers, they have been delivered.
  bool synced = false;
  Completion sync;
  // The answer is written to `synced` by reference, so the variable has to outlive the callback;
  // the wait below ensures that.
  node.isSynchronized(synced, sync.callback());
  ASSERT_FALSE(sync.wait());
  EXPECT_TRUE(synced);
  {
    std::lock_guard<std::mutex> lock(observer.mutex);
    EXPECT_EQ((std::vector<size_t>{2, 3}), observer.counts) << "notifications only on change";
    for (auto id : observer.threads) {
      // setPeers ran on the test's own thread, so a different id shows that the node passed the
      // notification on to another thread.
      EXPECT_NE(std::this_thread::get_id(), id);
    }
  }

  // A transaction that breaks the rules is refused, and the pool is untouched.
  Completion bad;
  node.relayTransaction(Transaction(), bad.callback());
  // An error_code converts to true when it holds an error, so this expects a refusal.
  EXPECT_TRUE(bad.wait());
  EXPECT_EQ(0u, c->get_pool_transactions_count());

  ASSERT_TRUE(node.shutdown());
  // Shutdown must also take the node off the protocol's list, or later peer changes would still
  // reach it.
  EXPECT_EQ(0u, protocol.observerCount());
  Completion refused;
  node.relayTransaction(Transaction(), refused.callback());
  std::error_code ec = refused.wait();
  EXPECT_EQ(&error::InProcessNodeErrorCategory::INSTANCE, &ec.category());
  EXPECT_EQ("Object was not initialized", ec.message());
  EXPECT_EQ(1, refused.calls.load());

  // Observers stay across a shutdown and a new init.
  Completion again;
  node.init(again.callback());
  ASSERT_FALSE(again.wait());
  // 5 differs from the last count told, 3, so it has to arrive as a change without the observer
  // being added again.
  protocol.setPeers(5);
  Completion flush;
  node.isSynchronized(synced, flush.callback());
  flush.wait();
  std::lock_guard<std::mutex> lock(observer.mutex);
  EXPECT_EQ(5u, observer.counts.back());
}

TEST_F(InProcessNodeTest, removedObserverHearsNothingMore) {
  InProcessNode node(*c, protocol);
  Completion init;
  node.init(init.callback());
  init.wait();
  PeerObserver observer;
  node.addObserver(&observer);
  // Adding the same observer a second time is refused, so the single removal below is enough.
  EXPECT_FALSE(node.addObserver(&observer));
  // Peer changes come from a second thread so that the removal can fall between notifications. The
  // check holds wherever it falls, even before the first or after the last.
  std::thread churn([&] {
    for (size_t i = 1; i <= 200; ++i) {
      protocol.setPeers(i);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(node.removeObserver(&observer));
  // Read once removeObserver has returned: from then on the number must stand still, although the
  // other thread may still be changing the peer count.
  size_t seen;
  {
    std::lock_guard<std::mutex> lock(observer.mutex);
    seen = observer.counts.size();
  }
  // All 200 changes must be published before the flush query is queued; otherwise a late
  // notification could come after the check.
  churn.join();
  Completion flush;
  bool synced = false;
  node.isSynchronized(synced, flush.callback());
  flush.wait();
  std::lock_guard<std::mutex> lock(observer.mutex);
  EXPECT_EQ(seen, observer.counts.size());
}

}  // namespace
