#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Quorvel {

// The main chain on disk, as two files in the data directory: `<prefix>blocks.dat` holds one
// record per block (its bytes: the block and its transactions, as the caller packs them) and
// `<prefix>blockindexes.dat` the offset of each record. Writes append the record first and the
// index entry second, so a crash between them leaves an unindexed tail that the next open cuts.
// Opening verifies every indexed record (length and checksum) and cuts the chain at the first
// bad one, so a torn or damaged tail never loads. Files are written with plain write(2) calls:
// what a killed process wrote survives; a power failure may lose the newest blocks.
//
// Formats (little-endian): blocks file "QVBLOCKS" then records {u32 size, 8-byte checksum =
// first 8 bytes of the fast hash of the payload, payload}; index file "QVINDEX1" then one u64
// record offset per block. Not thread-safe; the owner serialises calls.
class BlockFileStore {
public:
  BlockFileStore();
  ~BlockFileStore();
  BlockFileStore(const BlockFileStore&) = delete;
  BlockFileStore& operator=(const BlockFileStore&) = delete;

  // Opens (creating when absent) the two files, verifies them and cuts a bad tail. Returns the
  // number of blocks kept. Throws std::runtime_error when a file cannot be opened or written,
  // or when either is not a block file; a refused pair is left as it was. A file shorter than
  // its magic is new only when its bytes begin the magic (an interrupted first write).
  size_t open(const std::string& directory, const std::string& prefix);
  void close();
  bool isOpen() const { return blocksFd >= 0; }

  size_t size() const { return offsets.size(); }
  // Appends one block record. Throws std::runtime_error on a write failure (the store then
  // holds what it held before the call).
  void pushBack(const std::vector<uint8_t>& record);
  // Drops the newest block (the chain switched away from it).
  void popBack();
  // The bytes of block `index`. REQUIRES: index < size().
  std::vector<uint8_t> get(size_t index) const;
  // How many blocks were cut at the last open (torn or damaged records).
  size_t droppedAtOpen() const { return dropped; }

  static const uint32_t MAX_RECORD_SIZE = 64 * 1024 * 1024;

private:
  void truncateTo(size_t count);

  int blocksFd = -1;
  int indexFd = -1;
  std::vector<uint64_t> offsets;
  uint64_t blocksEnd = 0;
  size_t dropped = 0;
};

// Saves and loads a list of blobs (the transaction pool at a graceful stop). The file is
// written whole under a temporary name and renamed, so a crash leaves the old file or none.
bool saveBlobList(const std::string& path, const std::vector<std::vector<uint8_t>>& blobs);
// False when the file is absent or damaged (nothing is loaded then).
bool loadBlobList(const std::string& path, std::vector<std::vector<uint8_t>>& blobs);

}  // namespace Quorvel
