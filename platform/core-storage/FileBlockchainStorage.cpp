/*
 * Turns block entries into byte records and back, and keeps a vector of decoded entries in step
 * with the record store. open() decodes the records in height order and cuts the store at the
 * first one that fails; afterwards reads come from memory alone, while push() and pop() change the
 * store first and the vector second. Record i and entries[i] therefore describe the same block.
 */
#include "core-storage/FileBlockchainStorage.h"

#include <stdexcept>

#include "Chain/ObjectHash.h"
#include "Serialization/BinarySerializationTools.h"
#include "chain-records/ChainRecordHashing.h"
#include "chain-records/ChainRecordSerialization.h"

namespace Quorvel {

namespace {

// Leads each record. decode() refuses any other value and open() then cuts the chain there, so
// changing this number makes existing records unloadable unless decode() learns to read both.
const uint32_t ENTRY_VERSION = 1;

class Writer {
public:
  void u32(uint32_t v) { put(v, 4); }
  void u64(uint64_t v) { put(v, 8); }
  // The length prefix is 32 bits wide, so a blob must be shorter than 4 GiB to be read back.
  void blob(const BinaryArray& b) {
    u32(static_cast<uint32_t>(b.size()));
    out.insert(out.end(), b.begin(), b.end());
  }
  std::vector<uint8_t> out;

private:
  // Low byte first whatever the machine's byte order: 0x0102 in four bytes becomes 02 01 00 00.
  void put(uint64_t v, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
  }
};

// Mirrors Writer over bytes it only refers to, so they must outlive it. position never passes
// in.size(), which keeps the subtraction in the bounds checks from wrapping. After a failed blob()
// the length may already be consumed, so reading should stop at the first false.
class Reader {
public:
  explicit Reader(const std::vector<uint8_t>& in) : in(in) {}
  bool u32(uint32_t& v) {
    uint64_t x;
    if (!get(x, 4)) {
      return false;
    }
    v = static_cast<uint32_t>(x);
    return true;
  }
  bool u64(uint64_t& v) { return get(v, 8); }
  bool blob(BinaryArray& b) {
    uint32_t size;
    if (!u32(size) || in.size() - position < size) {
      return false;
    }
    b.assign(in.begin() + position, in.begin() + position + size);
    position += size;
    return true;
  }
  bool atEnd() const { return position == in.size(); }

private:
  bool get(uint64_t& v, size_t size) {
    if (in.size() - position < size) {
      return false;
    }
    v = 0;
    for (size_t i = 0; i < size; ++i) {
      v |= static_cast<uint64_t>(in[position + i]) << (8 * i);
    }
    position += size;
    return true;
  }
  const std::vector<uint8_t>& in;
  size_t position = 0;
};

}  // namespace

// The field order is the format and must match decode() exactly. Block and transaction ids are
// left out because decode() recomputes them from the blobs.
std::vector<uint8_t> FileBlockchainStorage::encode(const BlockEntry& entry) {
  Writer w;
  w.u32(ENTRY_VERSION);
  w.blob(toBinaryArray(entry.block));
  w.u64(entry.blockSize);
  w.u64(entry.difficulty);
  w.u64(entry.cumulativeDifficulty);
  w.u64(entry.generatedCoins);
  w.u64(entry.generatedTransactions);
  w.u32(static_cast<uint32_t>(entry.transactions.size()));
  for (const auto& tx : entry.transactions) {
    w.blob(toBinaryArray(tx.tx));
    w.u64(tx.blobSize);
    w.u32(static_cast<uint32_t>(tx.globalOutputIndexes.size()));
    for (uint32_t index : tx.globalOutputIndexes) {
      w.u32(index);
    }
  }
  // out is a member of w, not a local, so without the move the return would copy it.
  return std::move(w.out);
}

// On false, entry may be partly filled and must be discarded, as open() does.
bool FileBlockchainStorage::decode(const std::vector<uint8_t>& bytes, BlockEntry& entry) {
  Reader r(bytes);
  uint32_t version = 0;
  BinaryArray blockBlob;
  uint64_t blockSize = 0;
  uint32_t txCount = 0;
  if (!r.u32(version) || version != ENTRY_VERSION || !r.blob(blockBlob) ||
      !fromBinaryArray(entry.block, blockBlob) || !r.u64(blockSize) || !r.u64(entry.difficulty) ||
      !r.u64(entry.cumulativeDifficulty) || !r.u64(entry.generatedCoins) ||
      !r.u64(entry.generatedTransactions) || !r.u32(txCount)) {
    return false;
  }
  entry.blockSize = static_cast<size_t>(blockSize);
  entry.id = get_block_hash(entry.block);
  // The base transaction is stored but not listed in transactionHashes: a block listing 3 hashes
  // needs 4 records here. The check also bounds the loop and the index i - 1 below.
  if (txCount != entry.block.transactionHashes.size() + 1) {
    return false;
  }
  entry.transactions.clear();
  for (uint32_t i = 0; i < txCount; ++i) {
    TransactionEntry tx;
    BinaryArray txBlob;
    uint64_t blobSize = 0;
    uint32_t indexCount = 0;
    if (!r.blob(txBlob) || !fromBinaryArray(tx.tx, txBlob) || !r.u64(blobSize) || !r.u32(indexCount) ||
        indexCount != tx.tx.outputs.size()) {
      return false;
    }
    tx.id = getBinaryArrayHash(txBlob);
    tx.blobSize = static_cast<size_t>(blobSize);
    for (uint32_t j = 0; j < indexCount; ++j) {
      uint32_t index;
      if (!r.u32(index)) {
        return false;
      }
      tx.globalOutputIndexes.push_back(index);
    }
    // The base transaction first, then exactly the listed ones.
    if (i == 0 ? tx.id != getObjectHash(entry.block.baseTransaction)
               : tx.id != entry.block.transactionHashes[i - 1]) {
      return false;
    }
    entry.transactions.push_back(std::move(tx));
  }
  // Leftover bytes make the record malformed too.
  return r.atEnd();
}

size_t FileBlockchainStorage::open(const std::string& directory, const std::string& prefix) {
  entries.clear();
  size_t count = store.open(directory, prefix);
  // If record 5 of 8 fails, blocks 0 to 4 stay and 5 is returned; later records are not even
  // decoded, since their ancestry is broken. Block 0 has no predecessor here, so its parent hash
  // goes unchecked.
  for (size_t i = 0; i < count; ++i) {
    BlockEntry entry;
    if (!decode(store.get(i), entry)) {
      store.cutFrom(i, "the record is not a well-formed block entry");
      break;
    }
    if (i > 0 && entry.block.parentBlockHash != entries.back().id) {
      store.cutFrom(i, "the block does not name block " + std::to_string(i - 1) + " as its parent");
      break;
    }
    entries.push_back(std::move(entry));
  }
  return entries.size();
}

// Empty when nothing was cut, so a caller can use that as the test for having something to report.
std::string FileBlockchainStorage::describeCut() const {
  const BlockFileStore::Cut& cut = store.lastCut();
  if (cut.blocks == 0) {
    return std::string();
  }
  std::string text = "Cut " + std::to_string(cut.blocks) + " block(s) from height " + std::to_string(cut.height) +
                     " on: " + cut.file + " at offset " + std::to_string(cut.offset) + ": " + cut.reason +
                     "; the cut bytes are kept in";
  for (size_t i = 0; i < cut.keptFiles.size(); ++i) {
    text += (i == 0 ? " " : " and ") + cut.keptFiles[i];
  }
  return text;
}

std::string FileBlockchainStorage::describeLoad() const {
  std::string text = "Loaded " + std::to_string(entries.size()) + " block(s) from " + store.blocksFile();
  if (store.rebuiltAtOpen() != 0) {
    text += "; " + std::to_string(store.rebuiltAtOpen()) + " missing or wrong entries of " + store.indexFile() +
            " were rebuilt from the block records";
  }
  return text;
}

// Encoding comes before the move empties entry. If the store throws, entries is untouched and
// still matches what was there before.
void FileBlockchainStorage::push(BlockEntry&& entry) {
  store.pushBack(encode(entry));
  entries.push_back(std::move(entry));
}

void FileBlockchainStorage::pop() {
  store.popBack();
  entries.pop_back();
}

}  // namespace Quorvel
