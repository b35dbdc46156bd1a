/*
 * Answers node queries from a core in the same process. A request becomes a lambda for run(),
 * which queues it on one thread, checks there that the node is still initialized, and calls back
 * with the result. Core and protocol events pass through the same queue before they reach
 * observers, so the told* values need no lock. init() must come first; shutdown() clears the flag,
 * unhooks from both sources and then drains the queue. The height and timestamp getters skip the
 * queue and read the core on the calling thread.
 */
#include "node-client/InProcessNode.h"

#include "Errors/InProcessNodeErrors.h"
#include "Serialization/BinarySerializationTools.h"
#include "chain-records/ChainRecordHashing.h"

namespace Quorvel {

namespace {

// These numbers are interpreted by InProcessNodeErrorCategory, so they must agree with it; none
// may be 0, which std::error_code treats as success.
const int NOT_INITIALIZED = 1;
const int ALREADY_INITIALIZED = 2;
const int INTERNAL_NODE_ERROR = 5;
const int REQUEST_ERROR = 6;

std::error_code nodeError(int code) {
  return std::error_code(code, error::InProcessNodeErrorCategory::INSTANCE);
}

}  // namespace

InProcessNode::InProcessNode(ICore& core, IQuorvelProtocolQuery& protocol) : core(core), protocol(protocol) {}

// Without a prior init, shutdown() does nothing, yet the queue's destructor still runs waiting
// requests, which report NOT_INITIALIZED.
InProcessNode::~InProcessNode() {
  shutdown();
}

void InProcessNode::init(const Callback& callback) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (initialized) {
      // Queued rather than called here, since the mutex is held and a callback may enter the node
      // again.
      thread.post([callback] { callback(nodeError(ALREADY_INITIALIZED)); });
      return;
    }
    initialized = true;
  }
  core.addObserver(this);
  protocol.addObserver(this);
  thread.post([this, callback] {
    // These sentinels differ from any real value, so the first report after an init is delivered
    // even if it equals the one told before a shutdown. Reset in a task because the told values
    // belong to the queue's thread.
    toldLocal = toldKnown = UINT32_MAX;
    toldPeers = SIZE_MAX;
    callback(std::error_code());
  });
}

bool InProcessNode::shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!initialized) {
      return false;
    }
    // Cleared before the drain: requests that reach their check after this see false, while one
    // already past it finishes normally.
    initialized = false;
  }
  core.removeObserver(this);
  protocol.removeObserver(this);
  // Requests queued before now find the node shut down and answer with an error.
  thread.drain();
  return true;
}

void InProcessNode::run(std::function<std::error_code()> request, const Callback& callback) {
  thread.post([this, request, callback] {
    bool up;
    {
      // The lock covers just the flag, so a request may run long, and its callback may call init
      // or shutdown, without blocking on this mutex.
      std::lock_guard<std::mutex> lock(mutex);
      up = initialized;
    }
    std::error_code result = nodeError(NOT_INITIALIZED);
    if (up) {
      try {
        result = request();
      } catch (const std::exception&) {
        result = nodeError(INTERNAL_NODE_ERROR);
      }
    }
    // Outside the try, so an exception from the callback is not taken for a failed request and the
    // callback is not called twice.
    callback(result);
  });
}

uint32_t InProcessNode::getLastLocalBlockHeight() const {
  uint32_t height = 0;
  Crypto::Hash top;
  const_cast<ICore&>(core).get_blockchain_top(height, top);
  return height;
}

// The observed figure is one above a height, hence the subtraction, and the result never falls
// below the local height. With local 90, an observed 101 gives 100 and an observed 50 gives 90; 0
// also gives 90, where subtracting would wrap to UINT32_MAX.
uint32_t InProcessNode::getLastKnownBlockHeight() const {
  uint32_t local = getLastLocalBlockHeight();
  uint32_t observed = protocol.getObservedHeight();
  return observed > 0 ? std::max(observed - 1, local) : local;
}

uint64_t InProcessNode::getLastLocalBlockTimestamp() const {
  uint32_t height = 0;
  Crypto::Hash top;
  ICore& c = const_cast<ICore&>(core);
  c.get_blockchain_top(height, top);
  Block block;
  return c.getBlockByHash(top, block) ? block.timestamp : 0;
}

void InProcessNode::blockchainUpdated() {
  thread.post([this] {
    // Read when the task runs, not when the core reported, so several reports queued together can
    // yield a single height notice with the newest value.
    uint32_t local = getLastLocalBlockHeight();
    if (local != toldLocal) {
      toldLocal = local;
      observers.notify([&](INodeObserver* o) { o->localBlockchainUpdated(local); });
    }
    uint32_t known = getLastKnownBlockHeight();
    if (known == local && protocol.isSynchronized()) {
      observers.notify([&](INodeObserver* o) { o->blockchainSynchronized(local); });
    }
  });
}

void InProcessNode::poolUpdated() {
  thread.post([this] { observers.notify([](INodeObserver* o) { o->poolChanged(); }); });
}

void InProcessNode::peerCountUpdated(size_t count) {
  thread.post([this, count] {
    if (count != toldPeers) {
      toldPeers = count;
      observers.notify([&](INodeObserver* o) { o->peerCountUpdated(count); });
    }
  });
}

// The reported height is ignored and the getter asked instead, so observers are told a value by
// the same rule as getLastKnownBlockHeight, and only when it differs from the last one told.
void InProcessNode::lastKnownBlockHeightUpdated(uint32_t) {
  thread.post([this] {
    uint32_t known = getLastKnownBlockHeight();
    if (known != toldKnown) {
      toldKnown = known;
      observers.notify([&](INodeObserver* o) { o->lastKnownBlockHeightUpdated(known); });
    }
  });
}

void InProcessNode::blockchainSynchronized(uint32_t topHeight) {
  thread.post([this, topHeight] {
    observers.notify([&](INodeObserver* o) { o->blockchainSynchronized(topHeight); });
  });
}

void InProcessNode::relayTransaction(const Transaction& transaction, const Callback& callback) {
  // Serialized on the caller's thread, so the transaction need not outlive this call; the queued
  // lambda holds its own bytes.
  BinaryArray blob = toBinaryArray(transaction);
  run(
      [this, blob] {
        tx_verification_context tvc{};
        core.handle_incoming_tx(blob, tvc, false);
        if (tvc.verificationFailed) {
          return nodeError(REQUEST_ERROR);
        }
        // Success only when the pool holds it (not when it was already mined, say).
        std::vector<Transaction> added;
        std::vector<Crypto::Hash> deleted;
        // Asks the pool about this one id as if it were already known: the id comes back in
        // `deleted` when the pool does not hold it. `added` receives other pool transactions and
        // is not used.
        core.getPoolChanges({getBinaryArrayHash(blob)}, added, deleted);
        if (!deleted.empty()) {
          return nodeError(REQUEST_ERROR);
        }
        // A transaction that was not newly added can still succeed if the pool holds it, but is
        // not relayed from here. Without a protocol, relaying is skipped and the result is still
        // success.
        if (tvc.addedToPool && tvc.shouldBeRelayed && core.get_protocol() != nullptr) {
          NOTIFY_NEW_TRANSACTIONS_request relay;
          relay.txs.push_back(blob);
          core.get_protocol()->relay_transactions(relay);
        }
        return std::error_code();
      },
      callback);
}

void InProcessNode::getRandomOutsByAmounts(
    std::vector<uint64_t>&& amounts, uint64_t outsCount,
    std::vector<COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_outs_for_amount>& result,
    const Callback& callback) {
  COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_request request;
  request.amounts = std::move(amounts);
  request.outs_count = outsCount;
  run(
      [this, request, &result] {
        COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_response response;
        if (!core.get_random_outs_for_amounts(request, response)) {
          return nodeError(INTERNAL_NODE_ERROR);
        }
        // Assigned only on success, so an error leaves the caller's vector as it was.
        result = std::move(response.outs);
        return std::error_code();
      },
      callback);
}

void InProcessNode::getNewBlocks(std::vector<Crypto::Hash>&& knownBlockIds,
                                 std::vector<block_complete_entry>& newBlocks, uint32_t& startHeight,
                                 const Callback& callback) {
  // The parameter refers to the caller's vector, so its content is taken now; the lambda keeps its
  // own copy until the queue reaches it.
  std::vector<Crypto::Hash> ids = std::move(knownBlockIds);
  run(
      [this, ids, &newBlocks, &startHeight] {
        if (ids.empty()) {
          return nodeError(REQUEST_ERROR);
        }
        uint32_t start = 0, current = 0, offset = 0;
        std::vector<BlockFullInfo> entries;
        if (!core.queryBlocks(ids, 0, start, current, offset, entries)) {
          return nodeError(INTERNAL_NODE_ERROR);
        }
        newBlocks.clear();
        for (auto& entry : entries) {
          // Moves just the block_complete_entry part; whatever else BlockFullInfo carries is
          // dropped.
          newBlocks.push_back(std::move(static_cast<block_complete_entry&>(entry)));
        }
        startHeight = start;
        return std::error_code();
      },
      callback);
}

void InProcessNode::getTransactionOutsGlobalIndices(const Crypto::Hash& transactionHash,
                                                    std::vector<uint32_t>& outsGlobalIndices,
                                                    const Callback& callback) {
  Crypto::Hash id = transactionHash;
  run(
      [this, id, &outsGlobalIndices] {
        return core.get_tx_outputs_gindexs(id, outsGlobalIndices) ? std::error_code()
                                                                  : nodeError(INTERNAL_NODE_ERROR);
      },
      callback);
}

void InProcessNode::queryBlocks(std::vector<Crypto::Hash>&& knownBlockIds, uint64_t timestamp,
                                std::vector<BlockShortEntry>& newBlocks, uint32_t& startHeight,
                                const Callback& callback) {
  std::vector<Crypto::Hash> ids = std::move(knownBlockIds);
  run(
      [this, ids, timestamp, &newBlocks, &startHeight] {
        if (ids.empty()) {
          return nodeError(REQUEST_ERROR);
        }
        uint32_t start = 0, current = 0, offset = 0;
        std::vector<BlockShortInfo> entries;
        if (!core.queryBlocksLite(ids, timestamp, start, current, offset, entries)) {
          return nodeError(INTERNAL_NODE_ERROR);
        }
        // Built aside, so a block that fails to parse halfway through leaves the caller's vector
        // and startHeight untouched.
        std::vector<BlockShortEntry> out;
        for (const auto& info : entries) {
          BlockShortEntry entry;
          entry.blockHash = info.blockId;
          // An entry without block bytes passes on its id alone; hasBlock is set only after the
          // bytes have parsed, and transaction prefixes are copied only then.
          if (!info.block.empty()) {
            if (!fromBinaryArray(entry.block, info.block)) {
              return nodeError(INTERNAL_NODE_ERROR);
            }
            entry.hasBlock = true;
            for (const auto& prefix : info.txPrefixes) {
              TransactionShortInfo tx;
              tx.txId = prefix.txHash;
              tx.txPrefix = prefix.txPrefix;
              entry.txsShortInfo.push_back(std::move(tx));
            }
          }
          out.push_back(std::move(entry));
        }
        newBlocks = std::move(out);
        startHeight = start;
        return std::error_code();
      },
      callback);
}

void InProcessNode::getPoolSymmetricDifference(std::vector<Crypto::Hash>&& knownPoolTxIds,
                                               Crypto::Hash knownBlockId, bool& isBlockchainActual,
                                               std::vector<std::unique_ptr<ITransactionReader>>& newTxs,
                                               std::vector<Crypto::Hash>& deletedTxIds,
                                               const Callback& callback) {
  std::vector<Crypto::Hash> known = std::move(knownPoolTxIds);
  run(
      [this, known, knownBlockId, &isBlockchainActual, &newTxs, &deletedTxIds] {
        std::vector<Transaction> added;
        std::vector<Crypto::Hash> deleted;
        // A stale knownBlockId is not an error: the callback reports success with the flag false
        // and both vectors unchanged. When it is current, results are appended: with A and B in
        // the pool and B and C known, newTxs gains A and deletedTxIds gains C.
        isBlockchainActual = core.getPoolChanges(knownBlockId, known, added, deleted);
        if (isBlockchainActual) {
          for (const auto& tx : added) {
            newTxs.push_back(createTransactionPrefix(tx));
          }
          deletedTxIds.insert(deletedTxIds.end(), deleted.begin(), deleted.end());
        }
        return std::error_code();
      },
      callback);
}

void InProcessNode::getMultisignatureOutputByGlobalIndex(uint64_t amount, uint32_t gindex,
                                                         MultisignatureOutput& out,
                                                         const Callback& callback) {
  run(
      [this, amount, gindex, &out] {
        return core.getOutByMSigGIndex(amount, gindex, out) ? std::error_code() : nodeError(REQUEST_ERROR);
      },
      callback);
}

void InProcessNode::isSynchronized(bool& syncStatus, const Callback& callback) {
  run(
      [this, &syncStatus] {
        syncStatus = protocol.isSynchronized();
        return std::error_code();
      },
      callback);
}

// The explorer queries are not offered by this client (no wallet or harness uses them); they
// still answer once, from the client's thread.
#define QUORVEL_NOT_OFFERED(callback) run([] { return nodeError(INTERNAL_NODE_ERROR); }, callback)

// Goes through run() like the real queries, so a node that is not initialized answers
// NOT_INITIALIZED here rather than INTERNAL_NODE_ERROR. The out values are never written.
void InProcessNode::getBlocks(const std::vector<uint32_t>&, std::vector<std::vector<BlockDetails>>&,
                              const Callback& callback) {
  QUORVEL_NOT_OFFERED(callback);
}
void InProcessNode::getBlocks(const std::vector<Crypto::Hash>&, std::vector<BlockDetails>&,
                              const Callback& callback) {
  QUORVEL_NOT_OFFERED(callback);
}
void InProcessNode::getBlocks(uint64_t, uint64_t, uint32_t, std::vector<BlockDetails>&, uint32_t&,
                              const Callback& callback) {
  QUORVEL_NOT_OFFERED(callback);
}
void InProcessNode::getTransactions(const std::vector<Crypto::Hash>&, std::vector<TransactionDetails>&,
                                    const Callback& callback) {
  QUORVEL_NOT_OFFERED(callback);
}
void InProcessNode::getTransactionsByPaymentId(const Crypto::Hash&, std::vector<TransactionDetails>&,
                                               const Callback& callback) {
  QUORVEL_NOT_OFFERED(callback);
}
void InProcessNode::getPoolTransactions(uint64_t, uint64_t, uint32_t, std::vector<TransactionDetails>&,
                                        uint64_t&, const Callback& callback) {
  QUORVEL_NOT_OFFERED(callback);
}

#undef QUORVEL_NOT_OFFERED

}  // namespace Quorvel
