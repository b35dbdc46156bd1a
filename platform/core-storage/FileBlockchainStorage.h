#pragma once

#include <string>
#include <vector>

#include "core-storage/BlockFileStore.h"
#include "core/BlockchainStorage.h"

namespace Quorvel {

// The core's main chain kept in memory and on files in the data directory (the block file and
// index of BlockFileStore, named "<prefix>blocks.dat" and "<prefix>blockindexes.dat"). Each
// record holds a block entry whole: the block, its transactions with their global output
// indexes, and the chain totals, so a restart needs no replay.
//
// Loading checks every record beyond its checksum: the block and transaction ids are
// recomputed, the transactions must be the block's (base first, then the listed ones) and each
// block must name the previous one as its parent. The chain is cut at the first record that
// fails, so what loads is always a prefix of what was written; the cut bytes are kept in side
// files beside the chain (BlockFileStore).
//
// The core calls it under its lock; not thread-safe by itself.
class FileBlockchainStorage : public IBlockchainStorage {
public:
  FileBlockchainStorage() = default;
  // Opens or creates the files; returns the number of blocks loaded. Throws std::runtime_error
  // when the files cannot be opened or written (StorageError when the medium fails).
  size_t open(const std::string& directory, const std::string& prefix);
  // Blocks cut at the last open (damaged records), and where and why.
  size_t droppedAtOpen() const { return store.droppedAtOpen(); }
  const BlockFileStore::Cut& cutAtOpen() const { return store.lastCut(); }
  // Index entries the last open rebuilt from the block records.
  size_t rebuiltAtOpen() const { return store.rebuiltAtOpen(); }
  // A text for the operator: what was cut, where the damage is, where the cut bytes are kept.
  std::string describeCut() const;
  // A text for the operator: how many blocks loaded, from where, and how many index entries
  // were rebuilt from the block records.
  std::string describeLoad() const;

  size_t size() const override { return entries.size(); }
  const BlockEntry& at(size_t height) const override { return entries[height]; }
  void push(BlockEntry&& entry) override;
  void pop() override;

  static std::vector<uint8_t> encode(const BlockEntry& entry);
  // False when the bytes are not a well-formed entry.
  static bool decode(const std::vector<uint8_t>& bytes, BlockEntry& entry);

private:
  BlockFileStore store;
  std::vector<BlockEntry> entries;
};

}  // namespace Quorvel
