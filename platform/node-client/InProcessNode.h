#pragma once

#include <atomic>
#include <mutex>

#include "core/ICore.h"
#include "core/IQuorvelProtocolQuery.h"
#include "node-client/CompletionQueue.h"
#include "node-client/INode.h"
#include "node-client/NodeObserverList.h"

namespace Quorvel {

// INode over a core and a protocol handler in the same process. Requests run on the client's
// own thread (CompletionQueue) against the core, which is thread-safe; callbacks and
// notifications come from that thread too, also when the core reports a change on the caller's
// thread. Notifications only on change, as NodeRpcProxy gives them.
//
// init calls back at once with success; shutdown unhooks from core and protocol, answers every
// request not yet run with "Object was not initialized" (InProcessNodeErrorCategory) before it
// returns, keeps observers and allows a new init. relayTransaction succeeds only when the core
// holds the transaction in its pool afterwards. Thread-safe.
// REQUIRES: core and protocol outlive the node; the destructor is not called from a callback.
class InProcessNode : public INode, private ICoreObserver, private IQuorvelProtocolObserver {
public:
  InProcessNode(ICore& core, IQuorvelProtocolQuery& protocol);
  ~InProcessNode() override;
  InProcessNode(const InProcessNode&) = delete;
  InProcessNode& operator=(const InProcessNode&) = delete;

  bool addObserver(INodeObserver* observer) override { return observers.add(observer); }
  bool removeObserver(INodeObserver* observer) override { return observers.remove(observer); }
  void init(const Callback& callback) override;
  bool shutdown() override;

  size_t getPeerCount() const override { return protocol.getPeerCount(); }
  uint32_t getLastLocalBlockHeight() const override;
  uint32_t getLastKnownBlockHeight() const override;
  uint64_t getLocalBlockCount() const override { return uint64_t(getLastLocalBlockHeight()) + 1; }
  uint64_t getKnownBlockCount() const override { return uint64_t(getLastKnownBlockHeight()) + 1; }
  uint64_t getLastLocalBlockTimestamp() const override;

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
  // Runs on the client's thread while the node is initialized; otherwise the callback gets
  // "Object was not initialized".
  void run(std::function<std::error_code()> request, const Callback& callback);

  // ICoreObserver and IQuorvelProtocolObserver: may come on any thread; handed to ours.
  void blockchainUpdated() override;
  void poolUpdated() override;
  void peerCountUpdated(size_t count) override;
  void lastKnownBlockHeightUpdated(uint32_t height) override;
  void blockchainSynchronized(uint32_t topHeight) override;

  ICore& core;
  IQuorvelProtocolQuery& protocol;

  std::mutex mutex;
  bool initialized = false;  // guarded by mutex
  // Client thread only: what observers were last told.
  uint32_t toldLocal = UINT32_MAX;
  uint32_t toldKnown = UINT32_MAX;
  size_t toldPeers = SIZE_MAX;

  NodeObserverList observers;
  CompletionQueue thread;  // last, so it stops before the members above go
};

}  // namespace Quorvel
