#pragma once

#include <cstddef>
#include <exception>
#include <limits>

#include "Chain/ChainRecords.h"
#include "Serialization/BinarySerializationTools.h"
#include "chain-records/ChainRecordHashing.h"
#include "chain-records/ChainRecordSerialization.h"

namespace Quorvel {

// An object's identifier: the fast hash of its whole compact encoding (for a
// Transaction, the transaction id; for a TransactionPrefix, the prefix hash). When the
// encoding throws a std::exception, `hash` becomes NULL_HASH and the result is false;
// other exceptions propagate. A block's identifier is get_block_hash, not this.
template <typename T>
bool getObjectHash(const T& object, Crypto::Hash& hash) {
  try {
    hash = getBinaryArrayHash(toBinaryArray(object));
    return true;
  } catch (const std::exception&) {
    hash = NULL_HASH;
    return false;
  }
}

// The identifier alone (NULL_HASH when the object cannot be encoded).
template <typename T>
Crypto::Hash getObjectHash(const T& object) {
  Crypto::Hash hash;
  getObjectHash(object, hash);
  return hash;
}

// Also gives the encoding's length in `size`.
template <typename T>
bool getObjectHash(const T& object, Crypto::Hash& hash, size_t& size) {
  try {
    BinaryArray bytes = toBinaryArray(object);
    size = bytes.size();
    hash = getBinaryArrayHash(bytes);
    return true;
  } catch (const std::exception&) {
    hash = NULL_HASH;
    size = std::numeric_limits<size_t>::max();
    return false;
  }
}

// The length of the object's compact encoding; all ones and false when it cannot be
// encoded.
template <typename T>
bool getObjectBinarySize(const T& object, size_t& size) {
  try {
    size = toBinaryArray(object).size();
    return true;
  } catch (const std::exception&) {
    size = std::numeric_limits<size_t>::max();
    return false;
  }
}

template <typename T>
size_t getObjectBinarySize(const T& object) {
  size_t size;
  getObjectBinarySize(object, size);
  return size;
}

}  // namespace Quorvel
