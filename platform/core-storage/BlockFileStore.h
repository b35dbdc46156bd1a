#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Quorvel {

// The main chain on disk, as two files in the data directory: `<prefix>blocks.dat` holds one
// record per block (its bytes: the block and its transactions, as the caller packs them) and
// `<prefix>blockindexes.dat` the offset of each record. Writes append the record first and the
// index entry second. The records are self-delimiting and checksummed, so they alone define the
// chain: opening walks and verifies them (length and checksum) from the first, and rebuilds
// index entries that are missing or wrong (a truncated or damaged index, or a crash between the
// two writes). The chain ends at the first bad record, so a torn or damaged tail never loads.
// The start of a single record at the very end with no index entry (a write cut short) is cut
// without a copy; anything else cut (a damaged record and all after it, an indexed record not
// all there, index entries past the last record) is first copied into side files beside the
// chain, "<file>.cut-<height>", so an operator can look at it or take it back; if that copy
// cannot be made nothing is cut and open throws. Files are written with plain write(2) calls:
// what a killed process wrote survives; a power failure may lose the newest blocks. Failures of
// the medium throw StorageError (core/BlockchainStorage.h) naming the file and the error.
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

  // What the last open cut from the chain; `blocks` is 0 when nothing was.
  struct Cut {
    size_t height = 0;   // the first block cut
    size_t blocks = 0;   // how many blocks were cut
    std::string file;    // where the damage was found
    uint64_t offset = 0;  // and at which byte of that file
    std::string reason;
    std::vector<std::string> keptFiles;  // the side files holding the cut bytes
  };

  // Opens (creating when absent) the two files, verifies them and cuts a bad tail. Returns the
  // number of blocks kept. Throws std::runtime_error when either file is not a block file, and
  // StorageError when a file cannot be opened, read or written (then nothing was cut); a refused
  // pair is left as it was. A file shorter than its magic is new only when its bytes begin the
  // magic (an interrupted first write).
  size_t open(const std::string& directory, const std::string& prefix);
  void close();
  bool isOpen() const { return blocksFd >= 0; }

  size_t size() const { return offsets.size(); }
  // Appends one block record. Throws StorageError on a write failure (the store then holds
  // what it held before the call, on disk too as far as the medium allows).
  void pushBack(const std::vector<uint8_t>& record);
  // Drops the newest block (the chain switched away from it). Throws StorageError when the
  // index cannot be cut (the block then stays).
  void popBack();
  // The bytes of block `index`. REQUIRES: index < size().
  std::vector<uint8_t> get(size_t index) const;
  // Cuts block `height` and all after it, which the caller found damaged at load, keeping
  // the cut bytes in side files as open does; counts in lastCut(). Throws StorageError when
  // the side files cannot be written (then nothing is cut).
  void cutFrom(size_t height, const std::string& reason);
  const Cut& lastCut() const { return cut; }
  // How many blocks were cut at the last open (damaged records: what the index held past the
  // chain, or the damaged record and the ones after it that still verify; at least 1 whenever
  // side files were written).
  size_t droppedAtOpen() const { return cut.blocks; }
  // How many index entries the last open wrote anew from the records (missing or wrong).
  size_t rebuiltAtOpen() const { return rebuilt; }
  const std::string& blocksFile() const { return blocksPath; }
  const std::string& indexFile() const { return indexPath; }

  static const uint32_t MAX_RECORD_SIZE = 64 * 1024 * 1024;

private:
  void cutAt(size_t height, const std::string& file, uint64_t offset, const std::string& reason, size_t indexed);
  void truncateTo(size_t count);
  enum class RecordCheck { good, cutShort, damaged };
  // Verifies the record at `at` of a block file of `end` bytes. `next` is where the record ends
  // when its header gives a length that fits the file (else 0); `reason` says what is wrong.
  RecordCheck checkRecord(uint64_t at, uint64_t end, uint64_t& next, std::string& reason) const;
  void truncateIndex();   // to the entries of `offsets`
  void truncateBlocks();  // to `blocksEnd`

  int blocksFd = -1;
  int indexFd = -1;
  std::string blocksPath;
  std::string indexPath;
  std::vector<uint64_t> offsets;
  uint64_t blocksEnd = 0;
  Cut cut;
  size_t rebuilt = 0;
};

// Saves and loads a list of blobs (the transaction pool at a graceful stop). The file is
// written whole under a temporary name and renamed, so a crash leaves the old file or none.
bool saveBlobList(const std::string& path, const std::vector<std::vector<uint8_t>>& blobs);
// False when the file is absent or damaged (nothing is loaded then).
bool loadBlobList(const std::string& path, std::vector<std::vector<uint8_t>>& blobs);

}  // namespace Quorvel
