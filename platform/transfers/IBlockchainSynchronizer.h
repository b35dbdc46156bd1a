#pragma once

#include <cstdint>
#include <memory>
#include <system_error>
#include <vector>

#include "Observers/IBlockchainSynchronizerObserver.h"
#include "chain/ChainTypes.h"
#include "transaction/ITransaction.h"
#include "transfers/IObservable.h"
#include "transfers/ITransfersSynchronizer.h"

namespace Quorvel {

// One main-chain block as the synchronizer hands it to consumers.
struct CompleteBlock {
  Crypto::Hash blockHash = {};
  Block block;
  // The base transaction first, then the block's other transactions in order.
  std::vector<std::shared_ptr<ITransactionReader>> transactions;
};

// What a blockchain synchronizer feeds. All calls come from the synchronizer's worker
// thread, one at a time.
class IBlockchainConsumer {
public:
  virtual ~IBlockchainConsumer() {}

  virtual SyncStart getSyncStart() = 0;
  // The blocks at and above the height left the main chain.
  virtual void onBlockchainDetach(uint32_t height) = 0;
  // `count` consecutive blocks, the first at `startHeight`. False reports a failure: the
  // blocks are not counted as known and the cycle ends with an error.
  virtual bool onNewBlocks(const CompleteBlock* blocks, uint32_t startHeight, uint32_t count) = 0;
  // Transactions that entered the node's pool, and ids that left it.
  virtual std::error_code onPoolUpdated(
      const std::vector<std::unique_ptr<ITransactionReader>>& addedTransactions,
      const std::vector<Crypto::Hash>& deletedTransactions) = 0;
  // Appends the ids of the pool transactions the consumer holds.
  virtual void getKnownPoolTxIds(std::vector<Crypto::Hash>& ids) = 0;
};

// Reads the node's chain and pool and feeds consumers; tells observers when a cycle
// ends. See BlockchainSynchronizer for the behaviour.
class IBlockchainSynchronizer : public IObservable<IBlockchainSynchronizerObserver> {
public:
  virtual ~IBlockchainSynchronizer() {}

  // A consumer starts knowing only the genesis block. Not owned.
  virtual void addConsumer(IBlockchainConsumer* consumer) = 0;
  // True when it was present; once it returns the consumer is not called again.
  virtual bool removeConsumer(IBlockchainConsumer* consumer) = 0;
  // The ids of the blocks the consumer has been fed, by height from the genesis block.
  virtual std::vector<Crypto::Hash> getConsumerKnownBlocks(IBlockchainConsumer* consumer) = 0;
  // Replaces them (a loaded state); takes effect from the next cycle on.
  virtual void setConsumerKnownBlocks(IBlockchainConsumer* consumer, std::vector<Crypto::Hash> blocks) = 0;

  virtual void start() = 0;
  virtual void stop() = 0;
};

}  // namespace Quorvel
