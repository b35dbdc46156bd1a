/*
 * Brings the consumers' lists of block ids in line with the node's answers and passes new blocks
 * and pool changes on to them from a worker thread. workerLoop sleeps until triggered, then
 * runCycle repeats synchronizeBlocks and synchronizePool for up to eight rounds until the pool
 * answer confirms the chain. Both steps work on copies taken by snapshotConsumers, query the node
 * through callNode and reach consumers through withConsumer; the blocks step writes its lists back
 * with commitKnownBlocks. stop sets the flag in Run, which ends both of the worker's waits, the
 * one for a trigger and the one for the node.
 */
#include "transfers/BlockchainSynchronizer.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "Common/MemoryInputStream.h"
#include "Serialization/BinaryInputStreamSerializer.h"

namespace Quorvel {

// Held by shared_ptr from the synchronizer, the worker and each node callback, so it lasts as long
// as its last user. Every start makes a new one, so a late callback from an earlier period cannot
// wake the current worker's wait.
struct BlockchainSynchronizer::Run {
  // Atomic because the worker reads it between steps without taking a lock.
  std::atomic<bool> stopped{false};
  std::mutex mutex;  // guards the completion of node requests
  std::condition_variable completed;
};

namespace {

template <typename Results>
struct NodeRequest {
  Results results;
  bool completed = false;  // guarded by the run's mutex
  std::error_code result;
};

// startHeight is the height of blocks[0]. It goes in preset to the number of blocks known, and the
// node may lower it to where the chains part.
struct NewBlocks {
  std::vector<block_complete_entry> blocks;
  uint32_t startHeight = 0;
};

struct PoolDifference {
  // Starts false, so an answer that leaves it unset counts as a chain that moved and its pool
  // lists are not used.
  bool chainIsCurrent = false;
  std::vector<std::unique_ptr<ITransactionReader>> added;
  std::vector<Crypto::Hash> deleted;
};

// Ids of a chain for the node to find the common block in: the newest ten, then at
// doubling distances, and always the genesis block last.
std::vector<Crypto::Hash> sparseChain(const std::vector<Crypto::Hash>& known) {
  // Needs a non-empty list, or the first index would wrap around; snapshotConsumers sees to that
  // by putting in the genesis block. With 101 known blocks the heights are 100 down to 91, then
  // 89, 85, 77, 61, 29 and 0.
  std::vector<Crypto::Hash> ids;
  size_t height = known.size() - 1;
  size_t step = 1;
  for (;;) {
    ids.push_back(known[height]);
    if (height == 0) {
      break;
    }
    if (ids.size() >= 10) {
      step *= 2;
    }
    // Clamping to 0 instead of stopping makes the walk end on the genesis block whatever the step
    // size.
    height = height > step ? height - step : 0;
  }
  return ids;
}

// Fills block from the node's serialized entry; on false it may be partly filled and must be
// dropped.
bool parseBlock(const block_complete_entry& entry, CompleteBlock& block) {
  try {
    Common::MemoryInputStream stream(entry.block.data(), entry.block.size());
    BinaryInputStreamSerializer serializer(stream);
    serialize(block.block, serializer);
    // Bytes left over after the block mean that the blob is not exactly one block.
    if (!stream.endOfStream()) {
      return false;
    }
    block.blockHash = get_block_hash(block.block);
    block.transactions.reserve(entry.txs.size() + 1);
    // The base transaction comes first and the others follow in the entry's order, hence the one
    // extra place reserved.
    block.transactions.emplace_back(createTransaction(block.block.baseTransaction));
    for (const auto& blob : entry.txs) {
      block.transactions.emplace_back(createTransaction(blob));
    }
  } catch (const std::exception&) {
    return false;  // the caller reports the node's answer as malformed
  }
  return true;
}

}  // namespace

// Starts a node operation and waits for its callback or for the run to stop. The results
// live on the heap, shared with the callback, so a callback arriving after the wait was
// given up writes into memory that is still there; a second callback is ignored.
template <typename Results, typename Start>
static std::error_code callNode(const std::shared_ptr<BlockchainSynchronizer::Run>& run,
                                std::shared_ptr<NodeRequest<Results>>& request, Start start) {
  auto pending = std::make_shared<NodeRequest<Results>>();
  // The callback locks the run's mutex, so it needs its own share of the run in case the worker
  // has already gone.
  auto keep = run;
  // Called before the lock is taken, so a node that calls back at once, on this thread, does not
  // deadlock.
  start(pending->results, [keep, pending](std::error_code ec) {
    std::lock_guard<std::mutex> lock(keep->mutex);
    if (pending->completed) {
      return;
    }
    pending->completed = true;
    pending->result = ec;
    keep->completed.notify_all();
  });
  std::unique_lock<std::mutex> lock(run->mutex);
  run->completed.wait(lock, [&] { return pending->completed || run->stopped; });
  // Completion is tested before the stop flag counts, so an answer that arrived together with a
  // stop is still returned.
  if (!pending->completed) {
    return std::make_error_code(std::errc::operation_canceled);
  }
  // Handed over only once completed; after a cancelled wait the caller has no pointer to results
  // that the node may still be writing.
  request = pending;
  return pending->result;
}

BlockchainSynchronizer::BlockchainSynchronizer(INode& node, const Crypto::Hash& genesisBlockHash)
    : m_node(node), m_genesisBlockHash(genesisBlockHash) {}

BlockchainSynchronizer::~BlockchainSynchronizer() {
  stop();
  std::lock_guard<std::mutex> control(m_controlMutex);
  // stop does not reach the workers parked in m_finished, and a std::thread still joinable at
  // destruction would terminate the program.
  for (auto& worker : m_finished) {
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();  // destroyed from its own callback: it returns straight away
    } else {
      worker.join();
    }
  }
}

void BlockchainSynchronizer::addObserver(IBlockchainSynchronizerObserver* observer) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_inCycle) {
    if (std::find(m_pendingObservers.begin(), m_pendingObservers.end(), observer) ==
        m_pendingObservers.end()) {
      m_pendingObservers.push_back(observer);
    }
  } else {
    m_observers.add(observer);
  }
}

void BlockchainSynchronizer::removeObserver(IBlockchainSynchronizerObserver* observer) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pendingObservers.erase(std::remove(m_pendingObservers.begin(), m_pendingObservers.end(), observer),
                             m_pendingObservers.end());
  }
  // Outside m_mutex: it waits for a delivery in progress, whose observer may call us.
  m_observers.remove(observer);
}

void BlockchainSynchronizer::addConsumer(IBlockchainConsumer* consumer) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Adding a consumer again changes nothing and keeps its known blocks. A new one starts with an
  // empty list, which the next snapshot turns into the genesis block alone.
  m_consumers.emplace(consumer, ConsumerState());
}

bool BlockchainSynchronizer::removeConsumer(IBlockchainConsumer* consumer) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (m_consumers.erase(consumer) == 0) {
    return false;
  }
  // The entry is already erased, so withConsumer begins no new call and just one in progress has
  // to be waited for. On the worker that call would be the caller's own, and waiting would never
  // end.
  if (std::this_thread::get_id() != m_workerId) {
    m_changed.wait(lock, [&] { return m_consumerInUse != consumer; });
  }
  return true;
}

std::vector<Crypto::Hash> BlockchainSynchronizer::getConsumerKnownBlocks(IBlockchainConsumer* consumer) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_consumers.find(consumer);
  if (it == m_consumers.end() || it->second.knownBlocks.empty()) {
    return {m_genesisBlockHash};
  }
  return it->second.knownBlocks;
}

void BlockchainSynchronizer::setConsumerKnownBlocks(IBlockchainConsumer* consumer,
                                                    std::vector<Crypto::Hash> blocks) {
  // synchronizeBlocks relies on this: it takes height 0 as common to all lists and looks for a
  // split from height 1 on.
  if (blocks.empty() || blocks.front() != m_genesisBlockHash) {
    throw std::invalid_argument("setConsumerKnownBlocks: the blocks must start with the genesis block");
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_consumers.find(consumer);
  if (it == m_consumers.end()) {
    throw std::invalid_argument("setConsumerKnownBlocks: unknown consumer");
  }
  it->second.knownBlocks = std::move(blocks);
  // Makes commitKnownBlocks discard the list the worker is still building from its older snapshot.
  it->second.replaced = true;
}

void BlockchainSynchronizer::start() {
  std::lock_guard<std::mutex> control(m_controlMutex);
  std::shared_ptr<Run> run;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_run) {
      return;
    }
    run = std::make_shared<Run>();
    m_run = run;
    // The first cycle runs without waiting for a notification from the node.
    m_triggered = true;
  }
  if (m_worker.joinable()) {
    // A worker that stopped itself from one of its own calls.
    m_finished.push_back(std::move(m_worker));
  }
  for (auto it = m_finished.begin(); it != m_finished.end();) {
    // A thread cannot join itself, so a start made from a worker's own call leaves that worker in
    // the list for later.
    if (it->get_id() != std::this_thread::get_id()) {
      it->join();
      it = m_finished.erase(it);
    } else {
      ++it;
    }
  }
  m_worker = std::thread(&BlockchainSynchronizer::workerLoop, this, run);
  // A stop made on the worker leaves the node registration in place, so the flag keeps the next
  // start from registering twice.
  if (!m_observingNode) {
    m_node.addObserver(this);
    m_observingNode = true;
  }
}

// A call that finds m_run already null still goes on to the join when made off the worker, so it
// too returns only after the thread in m_worker has ended.
void BlockchainSynchronizer::stop() {
  std::shared_ptr<Run> run;
  bool onWorker;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    onWorker = std::this_thread::get_id() == m_workerId;
    run = std::move(m_run);
    m_triggered = false;
    if (run) {
      run->stopped = true;
      m_changed.notify_all();
    }
  }
  if (run) {
    // callNode checks the stop flag under this mutex. Taking it here keeps the wake-up from
    // falling between that check and the start of the wait, where it would be lost.
    std::lock_guard<std::mutex> lock(run->mutex);
    run->completed.notify_all();
  }
  if (onWorker) {
    return;  // the worker ends once the current call returns; start or the destructor joins it
  }
  std::lock_guard<std::mutex> control(m_controlMutex);
  if (m_observingNode) {
    m_node.removeObserver(this);
    m_observingNode = false;
  }
  if (m_worker.joinable()) {
    m_worker.join();
  }
}

void BlockchainSynchronizer::trigger() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_run) {
    m_triggered = true;
    m_changed.notify_all();
  }
}

void BlockchainSynchronizer::localBlockchainUpdated(uint32_t /*height*/) {
  trigger();
}
void BlockchainSynchronizer::lastKnownBlockHeightUpdated(uint32_t /*height*/) {
  trigger();
}
void BlockchainSynchronizer::poolChanged() {
  trigger();
}

void BlockchainSynchronizer::workerLoop(std::shared_ptr<Run> run) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_workerId = std::this_thread::get_id();
  }
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_inCycle = false;
      m_changed.wait(lock, [&] { return run->stopped || m_triggered; });
      if (run->stopped) {
        // A newer worker may have stored its own id by now, and that one must stay.
        if (m_workerId == std::this_thread::get_id()) {
          m_workerId = std::thread::id();
        }
        return;
      }
      // Cleared before the cycle rather than after it, so a trigger that arrives during the cycle
      // is kept and causes another.
      m_triggered = false;
      m_inCycle = true;
      for (auto* observer : m_pendingObservers) {
        m_observers.add(observer);
      }
      m_pendingObservers.clear();
    }
    std::error_code result;
    try {
      result = runCycle(run);
    } catch (const std::exception&) {
      // A consumer or the node failed in a way it could not report; the cycle says so.
      result = std::make_error_code(std::errc::io_error);
    }
    if (run->stopped) {
      continue;  // a cycle cut short by stop reports nothing
    }
    try {
      m_observers.notify(&IBlockchainSynchronizerObserver::synchronizationCompleted, result);
    } catch (const std::exception&) {
      // An observer's own failure ends its round; the worker carries on with the next cycle.
    }
  }
}

std::error_code BlockchainSynchronizer::runCycle(const std::shared_ptr<Run>& run) {
  // The node's chain may move between the blocks and the pool steps; a few rounds settle
  // it, after which the next cycle picks up the rest.
  for (int round = 0; round < 8; ++round) {
    std::error_code result = synchronizeBlocks(run);
    if (result || run->stopped) {
      return result;
    }
    bool chainIsCurrent = true;
    result = synchronizePool(run, chainIsCurrent);
    if (result || chainIsCurrent || run->stopped) {
      return result;
    }
  }
  // The chain moved in all eight rounds. The cycle ends without an error, and the trigger has the
  // pool step tried again in a new one.
  trigger();
  return std::error_code();
}

template <typename F>
bool BlockchainSynchronizer::withConsumer(IBlockchainConsumer* consumer, F&& call) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_consumers.count(consumer) == 0) {
      return false;
    }
    // Set under the same lock as the lookup, so removeConsumer either finds the call marked as in
    // progress or has already prevented it.
    m_consumerInUse = consumer;
  }
  // A destructor does the release so that a consumer that throws does not leave removeConsumer
  // waiting forever.
  struct Release {
    BlockchainSynchronizer& self;
    ~Release() {
      std::lock_guard<std::mutex> lock(self.m_mutex);
      self.m_consumerInUse = nullptr;
      self.m_changed.notify_all();
    }
  } release{*this};
  call();
  return true;
}

std::vector<std::pair<IBlockchainConsumer*, std::vector<Crypto::Hash>>>
BlockchainSynchronizer::snapshotConsumers() {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::pair<IBlockchainConsumer*, std::vector<Crypto::Hash>>> snapshot;
  for (auto& entry : m_consumers) {
    // Opens the window that commitKnownBlocks checks: a list set after this point wins over the
    // one derived from the snapshot.
    entry.second.replaced = false;
    if (entry.second.knownBlocks.empty()) {
      entry.second.knownBlocks.push_back(m_genesisBlockHash);
    }
    snapshot.emplace_back(entry.first, entry.second.knownBlocks);
  }
  return snapshot;
}

bool BlockchainSynchronizer::commitKnownBlocks(IBlockchainConsumer* consumer,
                                               std::vector<Crypto::Hash> blocks) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_consumers.find(consumer);
  if (it == m_consumers.end() || it->second.replaced) {
    return false;  // removed, or a loaded state replaced it meanwhile: that one wins
  }
  it->second.knownBlocks = std::move(blocks);
  return true;
}

std::error_code BlockchainSynchronizer::synchronizeBlocks(const std::shared_ptr<Run>& run) {
  for (;;) {
    if (run->stopped) {
      return std::error_code();
    }
    auto consumers = snapshotConsumers();
    if (consumers.empty()) {
      return std::error_code();
    }
    // Asking on behalf of the consumer furthest behind gets an answer that can serve the others
    // too. It also means that every list is at least as long as the reference, which keeps the
    // indexing below in range.
    auto shortest = std::min_element(consumers.begin(), consumers.end(), [](const auto& a, const auto& b) {
      return a.second.size() < b.second.size();
    });
    // A copy, because the loop over the consumers cuts, extends and moves away the lists, this one
    // included.
    const std::vector<Crypto::Hash> reference = shortest->second;

    std::shared_ptr<NodeRequest<NewBlocks>> request;
    std::error_code result = callNode(run, request, [&](NewBlocks& out, const INode::Callback& callback) {
      // An untouched start height means "nothing after what we know".
      out.startHeight = static_cast<uint32_t>(reference.size());
      m_node.getNewBlocks(sparseChain(reference), out.blocks, out.startHeight, callback);
    });
    if (result || run->stopped) {
      return result;
    }
    const uint32_t start = request->results.startHeight;
    std::vector<CompleteBlock> blocks(request->results.blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (!parseBlock(request->results.blocks[i], blocks[i])) {
        return std::make_error_code(std::errc::bad_message);
      }
    }
    // With five blocks known, heights 0 to 4, a start of 5 continues the list, while 6 would leave
    // a gap and read past the end of the reference.
    if (start > reference.size() ||
        (start == 0 && !blocks.empty() && blocks[0].blockHash != m_genesisBlockHash)) {
      return std::make_error_code(std::errc::bad_message);  // not an answer to what we asked
    }

    bool progressed = false;
    uint32_t top = 0;
    for (auto& entry : consumers) {
      IBlockchainConsumer* consumer = entry.first;
      std::vector<Crypto::Hash>& known = entry.second;
      // SIZE_MAX stands for no detach.
      size_t detachAt = SIZE_MAX;
      if (start > 0 && known[start - 1] != reference[start - 1]) {
        // It follows another branch below the answer (a loaded state): cut at the split.
        detachAt = 1;
        // With start 5 and a first difference at height 3, the list is cut to three blocks. That
        // is too short for this answer, so the consumer gets its blocks in a later round, when its
        // list may be the shortest.
        while (detachAt < start && known[detachAt] == reference[detachAt]) {
          ++detachAt;
        }
      } else {
        for (size_t i = 0; i < blocks.size() && start + i < known.size(); ++i) {
          if (known[start + i] != blocks[i].blockHash) {
            detachAt = start + i;
            break;
          }
        }
        if (blocks.empty() && start > 0 && known.size() > start) {
          detachAt = start;  // it knows blocks past the node's top
        }
      }
      if (detachAt != SIZE_MAX) {
        if (!withConsumer(consumer, [&] { consumer->onBlockchainDetach(static_cast<uint32_t>(detachAt)); })) {
          continue;
        }
        known.resize(detachAt);
        progressed = true;
      }
      // Skips the blocks the consumer already has. With start 5, four blocks and seven known,
      // first is 2 and the blocks at heights 7 and 8 are delivered.
      if (known.size() >= start && known.size() < start + blocks.size()) {
        size_t first = known.size() - start;
        uint32_t count = static_cast<uint32_t>(blocks.size() - first);
        bool accepted = true;
        if (!withConsumer(consumer, [&] {
              accepted = consumer->onNewBlocks(&blocks[first], static_cast<uint32_t>(start + first), count);
            })) {
          continue;
        }
        if (!accepted) {
          // Any detach has already reached the consumer, so the shortened list is stored; the
          // refused blocks are not in it and will be requested again.
          commitKnownBlocks(consumer, std::move(known));
          return std::make_error_code(std::errc::io_error);
        }
        for (size_t i = first; i < blocks.size(); ++i) {
          known.push_back(blocks[i].blockHash);
        }
        progressed = true;
      }
      top = std::max(top, static_cast<uint32_t>(known.size() - 1));
      commitKnownBlocks(consumer, std::move(known));
    }
    // The loop ends when a whole round has neither detached nor extended a consumer.
    if (!progressed) {
      return std::error_code();
    }
    try {
      // The observers get block counts (the genesis block included, as a node's RPC height
      // counts them); `top` is a height.
      m_observers.notify(&IBlockchainSynchronizerObserver::synchronizationProgressUpdated, top + 1,
                         std::max(top, m_node.getLastKnownBlockHeight()) + 1);
    } catch (const std::exception&) {
      // An observer's own failure; synchronization goes on.
    }
  }
}

std::error_code BlockchainSynchronizer::synchronizePool(const std::shared_ptr<Run>& run,
                                                        bool& chainIsCurrent) {
  auto consumers = snapshotConsumers();
  if (consumers.empty()) {
    return std::error_code();
  }
  auto longest = std::max_element(consumers.begin(), consumers.end(), [](const auto& a, const auto& b) {
    return a.second.size() < b.second.size();
  });
  const Crypto::Hash tail = longest->second.back();

  // The question covers the ids remembered here and those the consumers report themselves, so a
  // transaction that just one of them holds can still be reported as deleted.
  std::unordered_set<Crypto::Hash> known(m_knownPoolIds.begin(), m_knownPoolIds.end());
  for (auto& entry : consumers) {
    std::vector<Crypto::Hash> ids;
    withConsumer(entry.first, [&] { entry.first->getKnownPoolTxIds(ids); });
    known.insert(ids.begin(), ids.end());
  }

  std::shared_ptr<NodeRequest<PoolDifference>> request;
  std::error_code result = callNode(run, request, [&](PoolDifference& out, const INode::Callback& callback) {
    m_node.getPoolSymmetricDifference(std::vector<Crypto::Hash>(known.begin(), known.end()), tail,
                                      out.chainIsCurrent, out.added, out.deleted, callback);
  });
  if (result || run->stopped) {
    return result;
  }
  PoolDifference& difference = request->results;
  if (!difference.chainIsCurrent) {
    chainIsCurrent = false;
    return std::error_code();
  }
  for (auto& entry : consumers) {
    std::error_code consumerResult;
    withConsumer(entry.first,
                 [&] { consumerResult = entry.first->onPoolUpdated(difference.added, difference.deleted); });
    // Returning here leaves m_knownPoolIds as it was, so the next request still covers the same
    // remembered ids.
    if (consumerResult) {
      return consumerResult;
    }
  }
  // Reached once no consumer has reported an error. With A and B remembered, B deleted and C
  // added, A and C remain; the set drops an id that is both remembered and added.
  std::unordered_set<Crypto::Hash> deleted(difference.deleted.begin(), difference.deleted.end());
  std::unordered_set<Crypto::Hash> kept;
  for (const auto& id : m_knownPoolIds) {
    if (deleted.count(id) == 0) {
      kept.insert(id);
    }
  }
  for (const auto& tx : difference.added) {
    kept.insert(tx->getTransactionHash());
  }
  m_knownPoolIds.assign(kept.begin(), kept.end());
  return std::error_code();
}

}  // namespace Quorvel
