#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "node-client/CompletionQueue.h"
#include "node-client/INode.h"
#include "node-client/NodeObserverList.h"

namespace System {
class ContextGroup;
class Dispatcher;
}  // namespace System

namespace Quorvel {

class HttpClient;

// INode over a node's RPC at host:port. A worker thread with its own dispatcher polls the node
// (status, top block, pool) no more often than every pollInterval (at least 200 ms) and runs
// the requests, each on a fresh HTTP connection; callbacks and notifications come from the
// client's completion thread (CompletionQueue), never from the caller's thread.
//
// init: calls back with success after the first successful status poll; until then the worker
// keeps trying, so a node that is still starting is waited for. A node that goes away and
// comes back on the same port is polled again as if nothing happened.
// Notifications only on change: localBlockchainUpdated, lastKnownBlockHeightUpdated,
// peerCountUpdated, poolChanged (also after this client's own relay), blockchainSynchronized
// (when the local height reaches the known height, once per height). The heights are told
// whatever the poll's pool step answers: a pool request that fails (refused, cut off) leaves
// the known pool as it was until a later poll succeeds.
// A node that stops answering: a request or poll step gives up once nothing has moved on its
// connection for HttpClient::SILENCE_LIMIT, or once it falls behind HttpClient's pace floor (a
// request calls back with "Network error"), and the next poll asks again on a fresh connection,
// so the heights resume once the node answers. Each path's answer is bounded by what an honest
// node's can carry, in bytes (refused from its head) and in JSON values (counted before the
// parse); one over 1 MiB is parsed and decoded on a thread of its own, which a shutdown leaves
// to end by itself.
// relayTransaction succeeds only once the node holds the transaction in its pool.
// shutdown: stops the worker; every pending callback gets "Object was not initialized"
// (NodeErrorCategory) before shutdown returns; observers stay; init may be called again.
// Operations without an RPC counterpart on our node call back with "Internal node error".
// Thread-safe. REQUIRES: the destructor is not called from a callback or notification.
class NodeRpcProxy : public INode {
public:
  NodeRpcProxy(const std::string& host, uint16_t port);
  ~NodeRpcProxy() override;
  NodeRpcProxy(const NodeRpcProxy&) = delete;
  NodeRpcProxy& operator=(const NodeRpcProxy&) = delete;

  // Takes effect at the next init; values below 200 ms are raised to 200 ms.
  void setPollInterval(std::chrono::milliseconds interval);

  bool addObserver(INodeObserver* observer) override { return observers.add(observer); }
  bool removeObserver(INodeObserver* observer) override { return observers.remove(observer); }
  void init(const Callback& callback) override;
  bool shutdown() override;

  size_t getPeerCount() const override { return peerCount; }
  uint32_t getLastLocalBlockHeight() const override { return localHeight; }
  uint32_t getLastKnownBlockHeight() const override { return knownHeight; }
  uint64_t getLocalBlockCount() const override { return uint64_t(localHeight) + 1; }
  uint64_t getKnownBlockCount() const override { return uint64_t(knownHeight) + 1; }
  uint64_t getLastLocalBlockTimestamp() const override { return lastTimestamp; }

  void relayTransaction(const Transaction& transaction, const Callback& callback) override;
  void getRandomOutsByAmounts(std::vector<uint64_t>&& amounts, uint64_t outsCount,
                              std::vector<COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_outs_for_amount>& result,
                              const Callback& callback) override;
  void getNewBlocks(std::vector<Crypto::Hash>&& knownBlockIds, std::vector<block_complete_entry>& newBlocks,
                    uint32_t& startHeight, const Callback& callback) override;
  void getTransactionOutsGlobalIndices(const Crypto::Hash& transactionHash,
                                       std::vector<uint32_t>& outsGlobalIndices,
                                       const Callback& callback) override;
  void queryBlocks(std::vector<Crypto::Hash>&& knownBlockIds, uint64_t timestamp,
                   std::vector<BlockShortEntry>& newBlocks, uint32_t& startHeight,
                   const Callback& callback) override;
  void getPoolSymmetricDifference(std::vector<Crypto::Hash>&& knownPoolTxIds, Crypto::Hash knownBlockId,
                                  bool& isBlockchainActual,
                                  std::vector<std::unique_ptr<ITransactionReader>>& newTxs,
                                  std::vector<Crypto::Hash>& deletedTxIds, const Callback& callback) override;
  void getMultisignatureOutputByGlobalIndex(uint64_t amount, uint32_t gindex, MultisignatureOutput& out,
                                            const Callback& callback) override;
  void getBlocks(const std::vector<uint32_t>& blockHeights, std::vector<std::vector<BlockDetails>>& blocks,
                 const Callback& callback) override;
  void getBlocks(const std::vector<Crypto::Hash>& blockHashes, std::vector<BlockDetails>& blocks,
                 const Callback& callback) override;
  void getBlocks(uint64_t timestampBegin, uint64_t timestampEnd, uint32_t blocksNumberLimit,
                 std::vector<BlockDetails>& blocks, uint32_t& blocksNumberWithinTimestamps,
                 const Callback& callback) override;
  void getTransactions(const std::vector<Crypto::Hash>& transactionHashes,
                       std::vector<TransactionDetails>& transactions, const Callback& callback) override;
  void getTransactionsByPaymentId(const Crypto::Hash& paymentId,
                                  std::vector<TransactionDetails>& transactions,
                                  const Callback& callback) override;
  void getPoolTransactions(uint64_t timestampBegin, uint64_t timestampEnd, uint32_t transactionsNumberLimit,
                           std::vector<TransactionDetails>& transactions,
                           uint64_t& transactionsNumberWithinTimestamps, const Callback& callback) override;
  void isSynchronized(bool& syncStatus, const Callback& callback) override;

private:
  enum class State { stopped, initializing, running, stopping };
  // Runs on the worker's dispatcher with a fresh HTTP client; a thrown std::exception reports
  // "Network error".
  using Request = std::function<std::error_code(HttpClient&)>;

  void schedule(Request request, const Callback& callback);
  void complete(uint64_t id, std::error_code result);
  void refuse(const Callback& callback, int code);
  void workerThread(std::chrono::milliseconds interval, std::promise<void>& started);
  void pollLoop(System::Dispatcher& dispatcher, std::chrono::milliseconds interval);
  // Status, top block, then the pool; throws when the status or the top cannot be had.
  void pollOnce(HttpClient& client);
  // The pool difference against knownPool, applied; true when it changed. Throws on failure.
  bool pollPool(HttpClient& client, const std::string& tailBlockId);
  std::error_code relay(HttpClient& client, const BinaryArray& blob);

  const std::string host;
  const uint16_t port;

  std::mutex mutex;
  State state = State::stopped;                 // guarded by mutex
  std::chrono::milliseconds pollInterval{200};  // guarded by mutex
  System::Dispatcher* dispatcher = nullptr;     // guarded by mutex; set while the worker runs
  System::ContextGroup* group = nullptr;        // guarded by mutex
  std::map<uint64_t, Callback> pending;         // guarded by mutex; id 0 is init's
  uint64_t nextRequestId = 1;                   // guarded by mutex
  std::thread worker;

  // Written by the worker only.
  std::unordered_set<Crypto::Hash> knownPool;
  bool firstPoll = true;
  uint32_t syncedHeight = UINT32_MAX;

  std::atomic<uint32_t> localHeight{0};
  std::atomic<uint32_t> knownHeight{0};
  std::atomic<size_t> peerCount{0};
  std::atomic<uint64_t> lastTimestamp{0};

  NodeObserverList observers;
  CompletionQueue completions;  // last: its thread may still run callbacks into the members above
};

}  // namespace Quorvel
