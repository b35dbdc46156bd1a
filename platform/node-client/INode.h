#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

#include "Observers/INodeObserver.h"
#include "core/CoreRecords.h"
#include "core/CoreRpcTypes.h"
#include "node-client/NodeRecords.h"
#include "transaction/ITransaction.h"

namespace Quorvel {

// A node as wallets and synchronizers reach it: chain and pool queries answered
// asynchronously, plus notifications through INodeObserver.
//
// Callbacks: every operation that takes a Callback returns at once or after doing its
// work, and calls the callback exactly once when it has finished: with success (a
// default std::error_code) after filling its out values, or with an error, also when
// the node shuts down or is destroyed first. Out values are owned by the caller and must
// stay alive until the callback; they are written only before the callback. A callback
// may come from any thread (a node's own thread, or the calling thread) and may call
// back into the node; the node holds none of its locks while calling it.
//
// Observers: added pointers are not owned; nothing is delivered to an observer after
// removeObserver has returned. All operations are thread-safe.
class INode {
public:
  typedef std::function<void(std::error_code)> Callback;

  virtual ~INode() {}

  // True when the observer was added (false when already present).
  virtual bool addObserver(INodeObserver* observer) = 0;
  // True when it was present.
  virtual bool removeObserver(INodeObserver* observer) = 0;

  // Connects to or starts the node; the callback carries the result.
  virtual void init(const Callback& callback) = 0;
  // Stops the node's work; pending callbacks are called (with an error) before it returns.
  virtual bool shutdown() = 0;

  virtual size_t getPeerCount() const = 0;
  // The height of the node's own top block, and the highest height it has heard of.
  virtual uint32_t getLastLocalBlockHeight() const = 0;
  virtual uint32_t getLastKnownBlockHeight() const = 0;
  // Block counts: heights plus one.
  virtual uint64_t getLocalBlockCount() const = 0;
  virtual uint64_t getKnownBlockCount() const = 0;
  virtual uint64_t getLastLocalBlockTimestamp() const = 0;

  virtual void relayTransaction(const Transaction& transaction, const Callback& callback) = 0;
  virtual void getRandomOutsByAmounts(
      std::vector<uint64_t>&& amounts, uint64_t outsCount,
      std::vector<COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_outs_for_amount>& result,
      const Callback& callback) = 0;
  // Main-chain blocks after the newest of `knownBlockIds` (a sparse chain, newest first,
  // ending with the first block) that the node has; startHeight is the first one's height.
  virtual void getNewBlocks(std::vector<Crypto::Hash>&& knownBlockIds,
                            std::vector<block_complete_entry>& newBlocks, uint32_t& startHeight,
                            const Callback& callback) = 0;
  virtual void getTransactionOutsGlobalIndices(const Crypto::Hash& transactionHash,
                                               std::vector<uint32_t>& outsGlobalIndices,
                                               const Callback& callback) = 0;
  // As getNewBlocks, in the short form; blocks older than `timestamp` come as ids only.
  virtual void queryBlocks(std::vector<Crypto::Hash>&& knownBlockIds, uint64_t timestamp,
                           std::vector<BlockShortEntry>& newBlocks, uint32_t& startHeight,
                           const Callback& callback) = 0;
  // When `knownBlockId` is the node's top block: isBlockchainActual becomes true, and the
  // pool transactions the caller does not know are appended to newTxs while the known ids
  // no longer in the pool are put in deletedTxIds. Otherwise isBlockchainActual becomes
  // false and the vectors stay as they were.
  virtual void getPoolSymmetricDifference(std::vector<Crypto::Hash>&& knownPoolTxIds,
                                          Crypto::Hash knownBlockId, bool& isBlockchainActual,
                                          std::vector<std::unique_ptr<ITransactionReader>>& newTxs,
                                          std::vector<Crypto::Hash>& deletedTxIds,
                                          const Callback& callback) = 0;
  virtual void getMultisignatureOutputByGlobalIndex(uint64_t amount, uint32_t gindex,
                                                    MultisignatureOutput& out, const Callback& callback) = 0;
  // One vector per requested height: the main-chain block there, then the orphans there.
  virtual void getBlocks(const std::vector<uint32_t>& blockHeights,
                         std::vector<std::vector<BlockDetails>>& blocks, const Callback& callback) = 0;
  virtual void getBlocks(const std::vector<Crypto::Hash>& blockHashes, std::vector<BlockDetails>& blocks,
                         const Callback& callback) = 0;
  virtual void getBlocks(uint64_t timestampBegin, uint64_t timestampEnd, uint32_t blocksNumberLimit,
                         std::vector<BlockDetails>& blocks, uint32_t& blocksNumberWithinTimestamps,
                         const Callback& callback) = 0;
  virtual void getTransactions(const std::vector<Crypto::Hash>& transactionHashes,
                               std::vector<TransactionDetails>& transactions, const Callback& callback) = 0;
  virtual void getTransactionsByPaymentId(const Crypto::Hash& paymentId,
                                          std::vector<TransactionDetails>& transactions,
                                          const Callback& callback) = 0;
  virtual void getPoolTransactions(uint64_t timestampBegin, uint64_t timestampEnd,
                                   uint32_t transactionsNumberLimit,
                                   std::vector<TransactionDetails>& transactions,
                                   uint64_t& transactionsNumberWithinTimestamps,
                                   const Callback& callback) = 0;
  virtual void isSynchronized(bool& syncStatus, const Callback& callback) = 0;
};

}  // namespace Quorvel
