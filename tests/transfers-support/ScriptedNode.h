#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "chain/Currency.h"
#include "unit-support/INodeStubs.h"

namespace Quorvel {

// A node whose chain and pool a test writes block by block, and whose answers to
// getNewBlocks a test can hold back, release late (after the asker stopped waiting) or
// deliver twice. Blocks are well formed (parent links, a base input with the height, a
// miner transaction) but not validated. Thread-safe; callbacks run without its lock.
class ScriptedNode : public INodeDummyStub {
public:
  // REQUIRES: the currency outlives the node. Starts with the currency's genesis block.
  explicit ScriptedNode(const Currency& currency);

  // Appends a block holding the transactions; returns its height.
  uint32_t addBlock(const std::vector<Transaction>& transactions = {});
  // Drops the blocks at and above the height.
  void cutAt(uint32_t height);
  void addToPool(const Transaction& transaction);
  void removeFromPool(const Crypto::Hash& transactionHash);
  Crypto::Hash blockHash(uint32_t height) const;
  uint32_t height() const;

  // From now on, getNewBlocks fills its results at once but keeps the callback until
  // releaseHeld; with `twice`, released callbacks are called two times.
  void holdCallbacks(bool hold);
  // Blocks until `count` callbacks are held (false after the bound of 10 seconds).
  bool waitForHeld(size_t count);
  void releaseHeld(bool twice = false);
  size_t newBlocksRequests() const { return m_newBlocksRequests; }
  // From now on (until called with false), getPoolSymmetricDifference fails with `error`, as a
  // node that refuses the request does.
  void failPoolRequests(bool fail, std::error_code error = std::make_error_code(std::errc::bad_message)) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_poolError = fail ? error : std::error_code();
  }

  uint32_t getLastLocalBlockHeight() const override;
  uint32_t getLastKnownBlockHeight() const override;
  void getNewBlocks(std::vector<Crypto::Hash>&& knownBlockIds, std::vector<block_complete_entry>& newBlocks,
                    uint32_t& startHeight, const Callback& callback) override;
  void getTransactionOutsGlobalIndices(const Crypto::Hash& transactionHash,
                                       std::vector<uint32_t>& outsGlobalIndices,
                                       const Callback& callback) override;
  void getPoolSymmetricDifference(std::vector<Crypto::Hash>&& knownPoolTxIds, Crypto::Hash knownBlockId,
                                  bool& isBlockchainActual,
                                  std::vector<std::unique_ptr<ITransactionReader>>& newTxs,
                                  std::vector<Crypto::Hash>& deletedTxIds, const Callback& callback) override;

private:
  const Currency& m_currency;
  AccountKeys m_miner;

  mutable std::mutex m_mutex;
  std::condition_variable m_heldChanged;
  // Guarded by m_mutex:
  std::vector<Block> m_blocks;
  std::vector<Crypto::Hash> m_hashes;
  std::vector<std::vector<Transaction>> m_transactions;
  std::unordered_map<Crypto::Hash, std::vector<uint32_t>> m_globalIndices;
  std::unordered_map<uint64_t, uint32_t> m_outputsPerAmount;
  std::unordered_map<Crypto::Hash, Transaction> m_pool;
  bool m_hold = false;
  std::error_code m_poolError;
  std::vector<Callback> m_held;

  std::atomic<size_t> m_newBlocksRequests{0};
};

}  // namespace Quorvel
