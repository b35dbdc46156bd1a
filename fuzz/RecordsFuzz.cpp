// Fuzz target: the compact binary reader of Transaction and Block. Any input must be
// refused with an exception or decode to a record that re-encodes to the very same
// bytes, without crashing, leaking or allocating from a declared count.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Chain/ObjectHash.h"
#include "Serialization/BinarySerializationTools.h"
#include "chain-records/ChainRecordHashing.h"

namespace {

template <typename T>
void roundTrip(const std::vector<uint8_t>& input) {
  T record;
  if (!Quorvel::fromBinaryArray(record, input)) {
    return;
  }
  // The encoding is canonical: whatever decodes whole must re-encode identically.
  if (Quorvel::toBinaryArray(record) != input) {
    std::abort();
  }
  T again;
  if (!Quorvel::fromBinaryArray(again, input) || !(again == record)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> input(data, data + size);
  roundTrip<Quorvel::Transaction>(input);
  roundTrip<Quorvel::Block>(input);

  Quorvel::Transaction tx;
  Crypto::Hash txHash, prefixHash;
  if (Quorvel::parseAndValidateTransactionFromBinaryArray(input, tx, txHash, prefixHash)) {
    if (Quorvel::getObjectHash(tx) != txHash) {
      std::abort();
    }
  }
  Quorvel::Block block;
  if (Quorvel::fromBinaryArray(block, input)) {
    (void)Quorvel::get_block_hash(block);
    (void)Quorvel::get_block_height(block);
  }
  return 0;
}
