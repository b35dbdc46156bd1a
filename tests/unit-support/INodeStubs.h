#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Tools/ObserverManager.h"
#include "node-client/INode.h"
#include "unit-support/TestBlockchainGenerator.h"

// A node that knows no chain: it keeps its observers and answers every operation at once,
// on the calling thread: no peers, height 0, and every asynchronous operation calls its
// callback exactly once with success, leaving the out values as they were.
// Thread-safe; callbacks and notifications run without any lock of the stub held.
class INodeDummyStub : public Quorvel::INode {
public:
  bool addObserver(Quorvel::INodeObserver* observer) override;
  bool removeObserver(Quorvel::INodeObserver* observer) override;

  void init(const Callback& callback) override;
  bool shutdown() override;

  size_t getPeerCount() const override;
  uint32_t getLastLocalBlockHeight() const override;
  uint32_t getLastKnownBlockHeight() const override;
  uint64_t getLocalBlockCount() const override;
  uint64_t getKnownBlockCount() const override;
  uint64_t getLastLocalBlockTimestamp() const override;

  void relayTransaction(const Quorvel::Transaction& transaction, const Callback& callback) override;
  void getRandomOutsByAmounts(
      std::vector<uint64_t>&& amounts, uint64_t outsCount,
      std::vector<Quorvel::COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_outs_for_amount>& result,
      const Callback& callback) override;
  void getNewBlocks(std::vector<Crypto::Hash>&& knownBlockIds,
                    std::vector<Quorvel::block_complete_entry>& newBlocks, uint32_t& startHeight,
                    const Callback& callback) override;
  void getTransactionOutsGlobalIndices(const Crypto::Hash& transactionHash,
                                       std::vector<uint32_t>& outsGlobalIndices,
                                       const Callback& callback) override;
  void queryBlocks(std::vector<Crypto::Hash>&& knownBlockIds, uint64_t timestamp,
                   std::vector<Quorvel::BlockShortEntry>& newBlocks, uint32_t& startHeight,
                   const Callback& callback) override;
  void getPoolSymmetricDifference(std::vector<Crypto::Hash>&& knownPoolTxIds, Crypto::Hash knownBlockId,
                                  bool& isBlockchainActual,
                                  std::vector<std::unique_ptr<Quorvel::ITransactionReader>>& newTxs,
                                  std::vector<Crypto::Hash>& deletedTxIds, const Callback& callback) override;
  void getMultisignatureOutputByGlobalIndex(uint64_t amount, uint32_t gindex,
                                            Quorvel::MultisignatureOutput& out,
                                            const Callback& callback) override;
  void getBlocks(const std::vector<uint32_t>& blockHeights,
                 std::vector<std::vector<Quorvel::BlockDetails>>& blocks, const Callback& callback) override;
  void getBlocks(const std::vector<Crypto::Hash>& blockHashes, std::vector<Quorvel::BlockDetails>& blocks,
                 const Callback& callback) override;
  void getBlocks(uint64_t timestampBegin, uint64_t timestampEnd, uint32_t blocksNumberLimit,
                 std::vector<Quorvel::BlockDetails>& blocks, uint32_t& blocksNumberWithinTimestamps,
                 const Callback& callback) override;
  void getTransactions(const std::vector<Crypto::Hash>& transactionHashes,
                       std::vector<Quorvel::TransactionDetails>& transactions,
                       const Callback& callback) override;
  void getTransactionsByPaymentId(const Crypto::Hash& paymentId,
                                  std::vector<Quorvel::TransactionDetails>& transactions,
                                  const Callback& callback) override;
  void getPoolTransactions(uint64_t timestampBegin, uint64_t timestampEnd, uint32_t transactionsNumberLimit,
                           std::vector<Quorvel::TransactionDetails>& transactions,
                           uint64_t& transactionsNumberWithinTimestamps, const Callback& callback) override;
  void isSynchronized(bool& syncStatus, const Callback& callback) override;

  // Tells the observers that the chain changed: lastKnownBlockHeightUpdated with the
  // node's getLastKnownBlockHeight(), on the calling thread. A synchronizer or wallet
  // watching the node then synchronizes once.
  void updateObservers();

protected:
  Tools::ObserverManager<Quorvel::INodeObserver> observerManager;
};

// A node serving the chain of a TestBlockchainGenerator, which it keeps by reference
// (REQUIRES: the generator outlives the stub). Every operation does its work and calls its
// callback exactly once on the calling thread, before it returns: success after filling
// the out values, or an error (out values untouched) when the request names something
// the chain does not have. Thread-safe as far as the generator is: its state is read
// through the generator's locked copies only.
class INodeTrivialRefreshStub : public INodeDummyStub {
public:
  explicit INodeTrivialRefreshStub(TestBlockchainGenerator& generator);

  uint32_t getLastLocalBlockHeight() const override;
  uint32_t getLastKnownBlockHeight() const override;
  uint64_t getLocalBlockCount() const override;
  uint64_t getKnownBlockCount() const override;

  // Adds the transaction to the chain in a new block on top, then calls the callback.
  void relayTransaction(const Quorvel::Transaction& transaction, const Callback& callback) override;
  void getRandomOutsByAmounts(
      std::vector<uint64_t>&& amounts, uint64_t outsCount,
      std::vector<Quorvel::COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_outs_for_amount>& result,
      const Callback& callback) override;
  void getNewBlocks(std::vector<Crypto::Hash>&& knownBlockIds,
                    std::vector<Quorvel::block_complete_entry>& newBlocks, uint32_t& startHeight,
                    const Callback& callback) override;
  void getTransactionOutsGlobalIndices(const Crypto::Hash& transactionHash,
                                       std::vector<uint32_t>& outsGlobalIndices,
                                       const Callback& callback) override;
  void queryBlocks(std::vector<Crypto::Hash>&& knownBlockIds, uint64_t timestamp,
                   std::vector<Quorvel::BlockShortEntry>& newBlocks, uint32_t& startHeight,
                   const Callback& callback) override;
  void getPoolSymmetricDifference(std::vector<Crypto::Hash>&& knownPoolTxIds, Crypto::Hash knownBlockId,
                                  bool& isBlockchainActual,
                                  std::vector<std::unique_ptr<Quorvel::ITransactionReader>>& newTxs,
                                  std::vector<Crypto::Hash>& deletedTxIds, const Callback& callback) override;
  void getMultisignatureOutputByGlobalIndex(uint64_t amount, uint32_t gindex,
                                            Quorvel::MultisignatureOutput& out,
                                            const Callback& callback) override;
  void getBlocks(const std::vector<uint32_t>& blockHeights,
                 std::vector<std::vector<Quorvel::BlockDetails>>& blocks, const Callback& callback) override;
  void getBlocks(const std::vector<Crypto::Hash>& blockHashes, std::vector<Quorvel::BlockDetails>& blocks,
                 const Callback& callback) override;
  void getBlocks(uint64_t timestampBegin, uint64_t timestampEnd, uint32_t blocksNumberLimit,
                 std::vector<Quorvel::BlockDetails>& blocks, uint32_t& blocksNumberWithinTimestamps,
                 const Callback& callback) override;
  void getTransactions(const std::vector<Crypto::Hash>& transactionHashes,
                       std::vector<Quorvel::TransactionDetails>& transactions,
                       const Callback& callback) override;
  void getTransactionsByPaymentId(const Crypto::Hash& paymentId,
                                  std::vector<Quorvel::TransactionDetails>& transactions,
                                  const Callback& callback) override;
  void getPoolTransactions(uint64_t timestampBegin, uint64_t timestampEnd, uint32_t transactionsNumberLimit,
                           std::vector<Quorvel::TransactionDetails>& transactions,
                           uint64_t& transactionsNumberWithinTimestamps, const Callback& callback) override;
  void isSynchronized(bool& syncStatus, const Callback& callback) override;

  // Forks the chain at `height`: the blocks above it are dropped, so the blocks generated
  // afterwards replace them. A height at or above the top changes nothing.
  virtual void startAlternativeChain(uint32_t height);

  // Called with every answer of getTransactionOutsGlobalIndices before its callback; may
  // adjust the indexes. Does nothing by default. Set it before the stub is shared.
  std::function<void(const Crypto::Hash&, std::vector<uint32_t>&)> getGlobalOutsFunctor;

protected:
  TestBlockchainGenerator& m_blockchainGenerator;
};
