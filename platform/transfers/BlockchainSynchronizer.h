#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Observers/INodeObserver.h"
#include "node-client/INode.h"
#include "transfers/IBlockchainSynchronizer.h"

namespace Quorvel {

// Keeps consumers in step with a node's main chain and pool, on one worker thread.
//
// A cycle: new blocks first (a consumer whose blocks left the main chain is told to
// detach at the first lost height before it gets the new ones), then the pool
// difference; when the pool answer says the chain moved on meanwhile, blocks again.
// Each cycle ends with one synchronizationCompleted to the observers that were
// registered when the cycle began; an observer added during a cycle first hears the
// end of the next one. Cycles run on start() and on the node's notifications (local
// chain, known height, pool); triggers arriving during a cycle make one more cycle.
// Nothing polls on a timer. Triggers while stopped are ignored.
//
// start() and stop() may be called any number of times, from any thread; once stop()
// returns no synchronization work runs (a cycle cut short by stop reports nothing).
// stop() called from inside an observer or consumer call stops the worker after that
// call returns. Node requests keep their results on the heap, so a late node callback
// after stop() or destruction touches nothing freed; a second callback is ignored.
//
// Threads: every public operation is thread-safe. Consumers and observers are called
// on the worker thread with no lock of the synchronizer held.
class BlockchainSynchronizer : public IBlockchainSynchronizer, public INodeObserver {
public:
  // REQUIRES: the node outlives the synchronizer.
  BlockchainSynchronizer(INode& node, const Crypto::Hash& genesisBlockHash);
  BlockchainSynchronizer(const BlockchainSynchronizer&) = delete;
  BlockchainSynchronizer& operator=(const BlockchainSynchronizer&) = delete;
  ~BlockchainSynchronizer() override;

  // IObservable<IBlockchainSynchronizerObserver>
  void addObserver(IBlockchainSynchronizerObserver* observer) override;
  void removeObserver(IBlockchainSynchronizerObserver* observer) override;

  // IBlockchainSynchronizer
  void addConsumer(IBlockchainConsumer* consumer) override;
  bool removeConsumer(IBlockchainConsumer* consumer) override;
  std::vector<Crypto::Hash> getConsumerKnownBlocks(IBlockchainConsumer* consumer) override;
  void setConsumerKnownBlocks(IBlockchainConsumer* consumer, std::vector<Crypto::Hash> blocks) override;
  void start() override;
  void stop() override;

  // INodeObserver: each one triggers a cycle of a started synchronizer.
  void localBlockchainUpdated(uint32_t height) override;
  void lastKnownBlockHeightUpdated(uint32_t height) override;
  void poolChanged() override;

  struct Run;  // one start-to-stop period: its stop flag and the waits on the node

private:
  struct ConsumerState {
    std::vector<Crypto::Hash> knownBlocks;  // by height; the genesis block first
    bool replaced = false;                  // setConsumerKnownBlocks came meanwhile
  };

  void trigger();
  void workerLoop(std::shared_ptr<Run> run);
  std::error_code runCycle(const std::shared_ptr<Run>& run);
  std::error_code synchronizeBlocks(const std::shared_ptr<Run>& run);
  // chainIsCurrent becomes false when the node's chain moved on since the blocks step.
  std::error_code synchronizePool(const std::shared_ptr<Run>& run, bool& chainIsCurrent);
  // Calls into a consumer unless it has been removed; false when it was.
  template <typename F>
  bool withConsumer(IBlockchainConsumer* consumer, F&& call);
  std::vector<std::pair<IBlockchainConsumer*, std::vector<Crypto::Hash>>> snapshotConsumers();
  bool commitKnownBlocks(IBlockchainConsumer* consumer, std::vector<Crypto::Hash> blocks);
  void joinFinishedWorker();

  INode& m_node;
  const Crypto::Hash m_genesisBlockHash;

  std::mutex m_controlMutex;  // serialises start and stop (those not made on the worker)
  // Guarded by m_controlMutex:
  std::thread m_worker;
  std::vector<std::thread> m_finished;  // workers that stopped themselves, joined later
  bool m_observingNode = false;

  std::mutex m_mutex;
  std::condition_variable m_changed;
  // Guarded by m_mutex:
  std::shared_ptr<Run> m_run;  // null while stopped
  std::thread::id m_workerId;
  bool m_triggered = false;
  bool m_inCycle = false;
  std::map<IBlockchainConsumer*, ConsumerState> m_consumers;
  IBlockchainConsumer* m_consumerInUse = nullptr;
  std::vector<IBlockchainSynchronizerObserver*> m_pendingObservers;  // wait for the next cycle
  // Worker only:
  std::vector<Crypto::Hash> m_knownPoolIds;  // pool ids already handed to consumers

  Tools::ObserverManager<IBlockchainSynchronizerObserver> m_observers;
};

}  // namespace Quorvel
