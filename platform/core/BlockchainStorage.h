#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "chain/ChainTypes.h"

namespace Quorvel {

// One transaction of a main-chain block with what the chain derived from it.
struct TransactionEntry {
  Transaction tx;
  Crypto::Hash id = {};
  size_t blobSize = 0;
  // Per output: its global index among outputs of its amount and kind (key outputs and
  // multisignature outputs are counted apart).
  std::vector<uint32_t> globalOutputIndexes;
};

// One main-chain block: the block, its transactions (the base transaction first, then the
// listed ones in list order) and the chain totals up to and including it. Popping a block
// needs nothing else: the entry is its own undo record.
struct BlockEntry {
  Block block;  // named `block`: the upgrade detector reads entries through it
  Crypto::Hash id = {};
  std::vector<TransactionEntry> transactions;
  size_t blockSize = 0;  // base transaction plus listed transactions, in bytes
  uint64_t difficulty = 0;
  uint64_t cumulativeDifficulty = 0;
  uint64_t generatedCoins = 0;         // all coins minted up to and including this block
  uint64_t generatedTransactions = 0;  // all transactions up to and including this block
};

// The medium under a storage failed (a full disk, an I/O error): the node's own trouble,
// never the fault of whoever sent the block. The message names the file and the error. The
// storage holds what it held before the failing call.
class StorageError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Where the main chain lives. The core calls it under its own lock only, so
// implementations need no locking. References returned by at() stay valid until the next
// push or pop. push and pop throw StorageError when the medium fails, and then change
// nothing.
class IBlockchainStorage {
public:
  virtual ~IBlockchainStorage() {}
  virtual size_t size() const = 0;
  // REQUIRES: height < size().
  virtual const BlockEntry& at(size_t height) const = 0;
  virtual void push(BlockEntry&& entry) = 0;
  // REQUIRES: size() > 0.
  virtual void pop() = 0;
};

// Keeps everything in memory (scenarios, unit checks, in-process nodes).
class MemoryBlockchainStorage : public IBlockchainStorage {
public:
  size_t size() const override { return m_blocks.size(); }
  const BlockEntry& at(size_t height) const override { return m_blocks[height]; }
  void push(BlockEntry&& entry) override { m_blocks.push_back(std::move(entry)); }
  void pop() override { m_blocks.pop_back(); }

private:
  std::vector<BlockEntry> m_blocks;
};

// The random-access view of a storage that the upgrade detector walks.
class BlockchainStorageView {
public:
  explicit BlockchainStorageView(const IBlockchainStorage& storage) : m_storage(storage) {}
  size_t size() const { return m_storage.size(); }
  bool empty() const { return m_storage.size() == 0; }
  const BlockEntry& operator[](size_t height) const { return m_storage.at(height); }
  const BlockEntry& back() const { return m_storage.at(m_storage.size() - 1); }

private:
  const IBlockchainStorage& m_storage;
};

}  // namespace Quorvel
