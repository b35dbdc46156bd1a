// Tests of the blockchain synchronizer over a scripted node: one completion per cycle,
// coalesced triggers, observers added or removed around cycles, late and repeated node
// callbacks, start and stop in any order, consumers removed while in use, detach, and blocks
// that keep coming while the pool step fails.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Logging/ConsoleLogger.h"
#include "chain/Currency.h"
#include "transfers-support/ScriptedNode.h"
#include "transfers/BlockchainSynchronizer.h"

using namespace Quorvel;

namespace {

// Limit for the timed waits below: a wake-up that doesn't come ends in a failed assertion after
// ten seconds instead of a hung test run.
const auto BOUND = std::chrono::seconds(10);

// Records what it is fed; the blocks it knows by height.
class RecordingConsumer : public IBlockchainConsumer {
public:
  SyncStart getSyncStart() override { return SyncStart(); }
  // The index in hashes is the block height, so cutting the vector to `height` entries drops the
  // block at `height` and those above it. With heights 0..6 held, a detach at 4 leaves 0..3, and
  // height() then gives 3.
  void onBlockchainDetach(uint32_t height) override {
    std::lock_guard<std::mutex> lock(mutex);
    detaches.push_back(height);
    hashes.resize(height);
  }
  // Announces through `inside` that a feed is running, then parks while a test keeps blockInside
  // set. This lets a test hold the synchronizer inside a consumer for as long as it needs.
  bool onNewBlocks(const CompleteBlock* blocks, uint32_t startHeight, uint32_t count) override {
    {
      std::unique_lock<std::mutex> lock(mutex);
      inside = true;
      changed.notify_all();
      // The wait gives up the mutex, so a test can lock it to clear blockInside. When blockInside
      // was not set the predicate is already true and the feed goes straight on.
      changed.wait(lock, [&] { return !blockInside; });
      // Slot 0 stands for the genesis block, so the number of entries is the next height due.
      // After heights 0..3 there are 4 entries and the next batch must start at 4; a gap, an
      // overlap or a missed detach shows here.
      EXPECT_EQ(startHeight, hashes.size());
      for (uint32_t i = 0; i < count; ++i) {
        hashes.push_back(blocks[i].blockHash);
      }
      ++calls;
      inside = false;
    }
    changed.notify_all();
    return true;
  }
  // Accepts what it is given without an error, so a failed result in these tests has to come from
  // the node's side of the pool step.
  std::error_code onPoolUpdated(const std::vector<std::unique_ptr<ITransactionReader>>& added,
                                const std::vector<Crypto::Hash>&) override {
    std::lock_guard<std::mutex> lock(mutex);
    poolAdded += added.size();
    return std::error_code();
  }
  void getKnownPoolTxIds(std::vector<Crypto::Hash>&) override {}

  // Top height held, one less than the entry count because of the genesis slot: a fresh consumer
  // gives 0, and one that was fed three blocks gives 3.
  size_t height() {
    std::lock_guard<std::mutex> lock(mutex);
    return hashes.size() - 1;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Crypto::Hash> hashes{Crypto::Hash()};  // the genesis block's place
  std::vector<uint32_t> detaches;
  size_t calls = 0;
  size_t poolAdded = 0;
  // The two flags form a handshake under `mutex`, signalled through `changed`: onNewBlocks writes
  // `inside`, the test writes blockInside.
  bool inside = false;
  bool blockInside = false;
};

// Counts completions; an action may run inside each.
class CountingObserver : public IBlockchainSynchronizerObserver {
public:
  // The action runs before the mutex is taken and before the result is counted. It may therefore
  // block or call back into the synchronizer, and once waitFor(n) returns true the first n actions
  // have finished, so what they wrote can be read.
  void synchronizationCompleted(std::error_code result) override {
    if (onCompleted) {
      onCompleted();
    }
    std::lock_guard<std::mutex> lock(mutex);
    results.push_back(result);
    changed.notify_all();
  }
  // Counts from the observer's creation, not from the previous call, so a test waits for 1, then
  // 2, then 3. More completions than asked for also satisfy it; tests that need an exact number
  // check count() afterwards.
  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, BOUND, [&] { return results.size() >= count; });
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return results.size();
  }

  std::function<void()> onCompleted;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::error_code> results;
};

// Keeps every progress report.
class ProgressObserver : public CountingObserver {
public:
  // Takes the same mutex as the results, but reports are kept apart from them and don't wake
  // waitFor.
  void synchronizationProgressUpdated(uint32_t processedBlockCount, uint32_t totalBlockCount) override {
    std::lock_guard<std::mutex> lock(mutex);
    reports.emplace_back(processedBlockCount, totalBlockCount);
  }
  std::vector<std::pair<uint32_t, uint32_t>> reports;
};

// The synchronizer holds on to the node and the consumer, so it is declared last and destroyed
// first. The fixture registers the consumer but doesn't start anything, which lets a test script
// the node beforehand.
class BlockchainSynchronizerTest : public testing::Test {
public:
  BlockchainSynchronizerTest()
      : logger(Logging::Level(0)),
        currency(CurrencyBuilder(logger).currency()),
        node(currency),
        sync(node, currency.genesisBlockHash()) {
    sync.addConsumer(&consumer);
  }

  // Lets a started synchronizer settle: after this, no cycle runs or is due.
  void settle(CountingObserver& observer, size_t completions) {
    ASSERT_TRUE(observer.waitFor(completions));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  Logging::ConsoleLogger logger;
  Currency currency;
  ScriptedNode node;
  RecordingConsumer consumer;
  BlockchainSynchronizer sync;
};

// Holds the first cycle at its node request while fifteen triggers of three kinds pile up. They
// must merge into a single further cycle, giving two completions in total, and after that the node
// must be left alone.
TEST_F(BlockchainSynchronizerTest, triggersDuringACycleMakeOneMoreCycleAndNothingPolls) {
  for (int i = 0; i < 3; ++i) {
    node.addBlock();
  }
  CountingObserver observer;
  sync.addObserver(&observer);
  // Set before start, otherwise the first request could be answered and its cycle finished before
  // the triggers arrive.
  node.holdCallbacks(true);
  sync.start();
  ASSERT_TRUE(node.waitForHeld(1));
  // This fourth block comes after the first request is already held, so it is left to the
  // follow-up cycle to bring the consumer to height 4.
  node.addBlock();
  for (int i = 0; i < 5; ++i) {
    sync.lastKnownBlockHeightUpdated(node.height());
    node.updateObservers();
    sync.poolChanged();
  }
  node.holdCallbacks(false);
  node.releaseHeld();

  ASSERT_TRUE(observer.waitFor(2));
  // Taken after the second completion and compared after a quiet pause: a synchronizer that polled
  // on a timer, or ran a third cycle, would raise the request count or the completion count.
  size_t requests = node.newBlocksRequests();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(2, observer.count());
  EXPECT_EQ(requests, node.newBlocksRequests());
  EXPECT_EQ(4, consumer.height());
  sync.removeObserver(&observer);
}

// The cycle under way was answered before the five extra blocks existed. An observer told of its
// end would see height 1, so the expected 6 proves that the completion heard belongs to the
// following cycle.
TEST_F(BlockchainSynchronizerTest, anObserverAddedDuringACycleHearsTheEndOfTheNextOne) {
  node.addBlock();
  node.holdCallbacks(true);
  sync.start();
  ASSERT_TRUE(node.waitForHeld(1));  // the first cycle's answer was made with one block

  for (int i = 0; i < 5; ++i) {
    node.addBlock();
  }
  CountingObserver late;
  size_t heightAtCompletion = 0;
  // Records the height inside the completion itself; reading it after waitFor could hide a
  // completion that came too early.
  late.onCompleted = [&] { heightAtCompletion = consumer.height(); };
  sync.addObserver(&late);
  // The trigger makes a further cycle due. Its height argument of 0 doesn't limit what is fetched,
  // as the expected height of 6 shows.
  sync.lastKnownBlockHeightUpdated(0);
  node.holdCallbacks(false);
  node.releaseHeld();

  ASSERT_TRUE(late.waitFor(1));
  EXPECT_EQ(6, heightAtCompletion);
  sync.removeObserver(&late);
}

// Checks two cases: an answer repeated within a running cycle, and an answer that arrives after
// its cycle was abandoned. Neither may feed the block a second time or add a completion.
TEST_F(BlockchainSynchronizerTest, lateAndRepeatedNodeCallbacksAreIgnored) {
  node.addBlock();
  CountingObserver observer;
  sync.addObserver(&observer);

  node.holdCallbacks(true);
  sync.start();
  ASSERT_TRUE(node.waitForHeld(1));
  // Holding ends before the release, so later requests of the same cycle aren't caught as well and
  // the cycle can reach its end.
  node.holdCallbacks(false);
  node.releaseHeld(true);  // the answer comes twice
  ASSERT_TRUE(observer.waitFor(1));

  node.holdCallbacks(true);
  sync.lastKnownBlockHeightUpdated(0);
  ASSERT_TRUE(node.waitForHeld(1));
  sync.stop();             // gives up waiting for the held answer
  node.releaseHeld(true);  // which now arrives, twice, after stop
  // The abandoned cycle reports no completion, so the count stays at the one from the first cycle.
  // No block was added in between, hence a single feed in total.
  EXPECT_EQ(1, observer.count());
  EXPECT_EQ(1, consumer.height());
  EXPECT_EQ(1, consumer.calls);
  sync.removeObserver(&observer);
}

// Each round adds one block, so the completion count and the height should both equal the round
// number. Start and stop are doubled to show that the repeated call has no effect.
TEST_F(BlockchainSynchronizerTest, startAndStopAnyNumberOfTimesIgnoringTriggersWhileStopped) {
  CountingObserver observer;
  sync.addObserver(&observer);
  sync.stop();  // never started
  for (size_t round = 1; round <= 20; ++round) {
    node.addBlock();
    sync.start();
    sync.start();
    ASSERT_TRUE(observer.waitFor(round)) << "round " << round;
    sync.stop();
    sync.stop();
    EXPECT_EQ(round, consumer.height());
  }
  // Read after the last stop, so a request caused by the triggers below would show as a
  // difference.
  size_t requests = node.newBlocksRequests();
  node.addBlock();
  sync.lastKnownBlockHeightUpdated(0);
  node.updateObservers();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(requests, node.newBlocksRequests());
  // waitFor accepts more completions than asked for; this exact check is what shows that the
  // second start of a round didn't run a cycle of its own.
  EXPECT_EQ(20, observer.count());
  sync.removeObserver(&observer);
}

// Here stop is called by the thread that delivers the completion. A stop that waited for that
// delivery to end would wait for itself, and the first waitFor would time out.
TEST_F(BlockchainSynchronizerTest, stopFromInsideACompletionAndStartAgain) {
  node.addBlock();
  CountingObserver observer;
  observer.onCompleted = [&] { sync.stop(); };
  sync.addObserver(&observer);
  sync.start();
  ASSERT_TRUE(observer.waitFor(1));

  // onCompleted is not guarded by the mutex. It can be replaced here because the first completion
  // is counted, so its action has returned, and the synchronizer is stopped.
  observer.onCompleted = nullptr;
  node.addBlock();
  sync.start();
  ASSERT_TRUE(observer.waitFor(2));
  EXPECT_EQ(2, consumer.height());
  sync.removeObserver(&observer);
}

// Covers removal by another observer within the same round of notifications, then removal from a
// second thread while the delivery is running.
TEST_F(BlockchainSynchronizerTest, anObserverRemovedDuringANotificationIsNotCalledAfterRemoveReturns) {
  node.addBlock();
  CountingObserver first;
  CountingObserver second;
  // `first` is registered before `second`, so it is told first and removes `second` before that
  // one's turn.
  first.onCompleted = [&] { sync.removeObserver(&second); };
  sync.addObserver(&first);
  sync.addObserver(&second);
  sync.start();
  ASSERT_TRUE(first.waitFor(1));
  EXPECT_EQ(0, second.count());

  // Removed from another thread while a delivery to it runs: remove waits for the delivery.
  std::mutex gate;
  std::condition_variable gateChanged;
  bool entered = false;
  bool mayLeave = false;
  std::atomic<bool> removed{false};
  std::atomic<int> callsAfterRemove{0};
  CountingObserver slow;
  slow.onCompleted = [&] {
    // Checked on entry, before the gate: a delivery that starts after removeObserver has returned
    // is counted, while the one already parked at the gate is not.
    if (removed) {
      ++callsAfterRemove;
    }
    std::unique_lock<std::mutex> lock(gate);
    entered = true;
    gateChanged.notify_all();
    gateChanged.wait(lock, [&] { return mayLeave; });
  };
  sync.addObserver(&slow);
  sync.lastKnownBlockHeightUpdated(0);
  {
    std::unique_lock<std::mutex> lock(gate);
    ASSERT_TRUE(gateChanged.wait_for(lock, BOUND, [&] { return entered; }));
  }
  std::thread remover([&] {
    sync.removeObserver(&slow);
    removed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // After 50 ms a removal that didn't wait would have set the flag, while the delivery is still
  // held at the gate.
  EXPECT_FALSE(removed);  // still delivering
  {
    std::lock_guard<std::mutex> lock(gate);
    mayLeave = true;
    gateChanged.notify_all();
  }
  remover.join();
  sync.lastKnownBlockHeightUpdated(0);
  // The three completions are the initial cycle, the one that held `slow`, and the one triggered
  // after the removal. Waiting for the third gives a wrong call to `slow` its chance to happen
  // before the check.
  ASSERT_TRUE(first.waitFor(3));
  EXPECT_EQ(0, callsAfterRemove);
  sync.removeObserver(&first);
}

// Parks the synchronizer inside onNewBlocks and removes the consumer from another thread. A caller
// may destroy a consumer once the removal returns, so returning earlier would leave a feed running
// on a dead object.
TEST_F(BlockchainSynchronizerTest, removeConsumerWaitsUntilTheWorkerLeavesIt) {
  node.addBlock();
  {
    std::lock_guard<std::mutex> lock(consumer.mutex);
    consumer.blockInside = true;
  }
  sync.start();
  {
    std::unique_lock<std::mutex> lock(consumer.mutex);
    // The removal may begin only when the feed is known to be running; started sooner, it could
    // win the race and have nothing to wait for.
    ASSERT_TRUE(consumer.changed.wait_for(lock, BOUND, [&] { return consumer.inside; }));
  }
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    EXPECT_TRUE(sync.removeConsumer(&consumer));
    removed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(removed);
  {
    std::lock_guard<std::mutex> lock(consumer.mutex);
    consumer.blockInside = false;
    consumer.changed.notify_all();
  }
  remover.join();
  // With the remover joined the feed is over, so this count is final. The later cycle must
  // complete with no consumer registered and leave it unchanged.
  size_t calls = consumer.calls;
  node.addBlock();
  CountingObserver observer;
  sync.addObserver(&observer);
  sync.lastKnownBlockHeightUpdated(0);
  ASSERT_TRUE(observer.waitFor(1));
  EXPECT_EQ(calls, consumer.calls);
  // Removing a consumer that is no longer registered reports false and does no more.
  EXPECT_FALSE(sync.removeConsumer(&consumer));
  sync.removeObserver(&observer);
}

// The cut at 4 keeps heights 0..3 and the four new blocks take heights 4..7. The consumer should
// see one detach at 4, not one per lost block, and then the new branch.
TEST_F(BlockchainSynchronizerTest, aForkDetachesAtTheFirstLostHeightThenFeedsTheNewBlocks) {
  for (int i = 0; i < 6; ++i) {
    node.addBlock();
  }
  CountingObserver observer;
  sync.addObserver(&observer);
  sync.start();
  ASSERT_TRUE(observer.waitFor(1));

  node.cutAt(4);
  for (int i = 0; i < 4; ++i) {
    node.addBlock();
  }
  sync.lastKnownBlockHeightUpdated(0);
  ASSERT_TRUE(observer.waitFor(2));
  ASSERT_EQ(1, consumer.detaches.size());
  EXPECT_EQ(4, consumer.detaches[0]);
  ASSERT_EQ(7, consumer.height());
  // Compares height by height, since the right top height alone would not reveal a block left over
  // from the old branch.
  for (uint32_t h = 1; h <= 7; ++h) {
    EXPECT_EQ(node.blockHash(h), consumer.hashes[h]) << h;
  }

  // A shorter chain (blocks cut, none added): the blocks past its top are detached.
  node.cutAt(7);
  sync.lastKnownBlockHeightUpdated(0);
  ASSERT_TRUE(observer.waitFor(3));
  ASSERT_EQ(2, consumer.detaches.size());
  EXPECT_EQ(7, consumer.detaches[1]);
  EXPECT_EQ(6, consumer.height());
  // Heights 0..6 remain, which makes seven known ids with the genesis block counted, while the top
  // height is 6.
  EXPECT_EQ(sync.getConsumerKnownBlocks(&consumer).size(), 7);
  sync.removeObserver(&observer);
}

// Block counts run one ahead of heights: three added blocks make a count of 4, and the fourth
// makes it 5.
TEST_F(BlockchainSynchronizerTest, progressCountsBlocksWithTheGenesisBlock) {
  for (int i = 0; i < 3; ++i) {
    node.addBlock();
  }
  ProgressObserver observer;
  sync.addObserver(&observer);
  sync.start();
  ASSERT_TRUE(observer.waitFor(1));
  node.addBlock();
  sync.lastKnownBlockHeightUpdated(node.height());
  ASSERT_TRUE(observer.waitFor(2));
  // Once the observer is removed no more reports can arrive, so the list is read below without its
  // mutex.
  sync.removeObserver(&observer);

  // Heights 0..3, then 0..4: the node's block count each time, never its top height.
  ASSERT_FALSE(observer.reports.empty());
  EXPECT_EQ(std::make_pair(4u, 4u), observer.reports.front());
  EXPECT_EQ(std::make_pair(5u, 5u), observer.reports.back());
}

// A failing pool step must show in the cycle's result without holding back the blocks. Three
// cycles fail and the fourth, after the pool recovers, succeeds.
TEST_F(BlockchainSynchronizerTest, blocksKeepComingWhileThePoolStepFails) {
  node.failPoolRequests(true);
  node.addBlock();
  node.addBlock();
  CountingObserver observer;
  sync.addObserver(&observer);
  sync.start();
  ASSERT_TRUE(observer.waitFor(1));
  EXPECT_EQ(2, consumer.height());
  // Each cycle still takes the new blocks first, whatever the pool step then answers.
  for (uint32_t round = 2; round <= 3; ++round) {
    node.addBlock();
    sync.localBlockchainUpdated(node.height());
    ASSERT_TRUE(observer.waitFor(round));
    // Two blocks came before the loop and each round adds one, so round 2 expects height 3 and
    // round 3 expects height 4.
    EXPECT_EQ(round + 1, consumer.height());
  }
  node.failPoolRequests(false);
  // No block is added here: the pool trigger alone must bring about the fourth cycle.
  sync.poolChanged();
  ASSERT_TRUE(observer.waitFor(4));
  sync.stop();
  sync.removeObserver(&observer);
  std::lock_guard<std::mutex> lock(observer.mutex);
  for (size_t i = 0; i < 3; ++i) {
    // An error_code converts to true when it carries an error, so the first three results must be
    // true and the last one false.
    EXPECT_TRUE(observer.results[i]) << "cycle " << i << " hid its pool step's failure";
  }
  EXPECT_FALSE(observer.results[3]) << observer.results[3].message();
}

}  // namespace
