#pragma once

#include <cstdint>
#include <vector>

#include "Chain/ChainRecords.h"
#include "crypto/CryptoTypes.h"

// Identifiers and equality of chain records. All functions are thread-safe for
// records not shared with a writer.

namespace Quorvel {

// The fast hash (Crypto::fastHash) of the bytes.
Crypto::Hash getBinaryArrayHash(const BinaryArray& bytes);
void getBinaryArrayHash(const BinaryArray& bytes, Crypto::Hash& hash);

// The bytes a block's identifier (and its proof of work) is computed over:
//   header bytes (serializeBlockHeader, nonce included)
//   || identifier of the base transaction (32 bytes)
//   || list hash = fast hash of (varint count || the listed transaction hashes).
// The list is hashed flat rather than as a tree: nothing here needs inclusion proofs,
// and the identifier still commits to every listed hash and their order. False when the
// base transaction cannot be encoded.
bool getBlockHashingBinaryArray(const Block& block, BinaryArray& bytes);

// The block identifier: the fast hash of getBlockHashingBinaryArray. Blocks are keyed
// and compared by it. The bool form gives false and NULL_HASH when the block cannot
// be encoded; the one-argument form returns NULL_HASH then.
bool get_block_hash(const Block& block, Crypto::Hash& hash);
Crypto::Hash get_block_hash(const Block& block);

// The height carried by the block's base input; 0 when the base transaction's first
// input is not a BaseInput (such a block is refused by validation anyway).
uint32_t get_block_height(const Block& block);

// Member-wise equality (which equals equality of the compact bytes).
bool operator==(const BaseInput& a, const BaseInput& b);
bool operator==(const KeyInput& a, const KeyInput& b);
bool operator==(const MultisignatureInput& a, const MultisignatureInput& b);
bool operator==(const KeyOutput& a, const KeyOutput& b);
bool operator==(const MultisignatureOutput& a, const MultisignatureOutput& b);
bool operator==(const TransactionOutput& a, const TransactionOutput& b);
bool operator==(const TransactionPrefix& a, const TransactionPrefix& b);
bool operator==(const Transaction& a, const Transaction& b);
bool operator==(const Block& a, const Block& b);
inline bool operator!=(const TransactionPrefix& a, const TransactionPrefix& b) {
  return !(a == b);
}
inline bool operator!=(const Transaction& a, const Transaction& b) {
  return !(a == b);
}
inline bool operator!=(const Block& a, const Block& b) {
  return !(a == b);
}

// Decodes exactly one transaction from `bytes` in canonical form. On true, `tx` holds
// it, `txHash` is its identifier and `prefixHash` the hash of its prefix. False for
// malformed, truncated or non-canonical input and for trailing bytes; never throws.
bool parseAndValidateTransactionFromBinaryArray(const BinaryArray& bytes, Transaction& tx,
                                                Crypto::Hash& txHash, Crypto::Hash& prefixHash);

}  // namespace Quorvel
