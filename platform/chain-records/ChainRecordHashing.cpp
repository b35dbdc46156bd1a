/*
 * Computes block identifiers, compares chain records member by member, and decodes transactions
 * strictly. A block's hashing bytes are put together from its header, the hash of its base
 * transaction and the hash of its hash list, and get_block_hash hashes that buffer in turn.
 * Transactions go the other way: the bytes are decoded, encoded again and compared before any hash
 * is reported. The functions share no state and report failure through their return value.
 */
#include "chain-records/ChainRecordHashing.h"

#include <exception>

#include "Common/StreamTools.h"
#include "Common/VectorOutputStream.h"
#include "Serialization/BinarySerializationTools.h"
#include "chain-records/ChainRecordSerialization.h"
#include "crypto/FastHash.h"

namespace Quorvel {

Crypto::Hash getBinaryArrayHash(const BinaryArray& bytes) {
  return Crypto::fastHash(bytes.data(), bytes.size());
}

void getBinaryArrayHash(const BinaryArray& bytes, Crypto::Hash& hash) {
  Crypto::fastHash(bytes.data(), bytes.size(), hash);
}

bool getBlockHashingBinaryArray(const Block& block, BinaryArray& bytes) {
  try {
    // Bytes gather in a local buffer that is moved out only at the end, so a throw midway leaves
    // the caller's `bytes` untouched.
    BinaryArray out;
    Common::VectorOutputStream stream(out);
    BinaryOutputStreamSerializer serializer(stream);
    // The cast is needed because the same function also fills a block when reading, so it takes a
    // mutable reference.
    serializeBlockHeader(const_cast<Block&>(block), serializer);

    Crypto::Hash baseHash = getBinaryArrayHash(toBinaryArray(block.baseTransaction));
    Common::write(stream, baseHash.data, sizeof(baseHash.data));

    BinaryArray list;
    Common::VectorOutputStream listStream(list);
    // The count is written even for an empty list, so that case hashes a varint zero rather than
    // no bytes at all.
    Common::writeVarint(listStream, static_cast<uint64_t>(block.transactionHashes.size()));
    for (const Crypto::Hash& h : block.transactionHashes) {
      Common::write(listStream, h.data, sizeof(h.data));
    }
    Crypto::Hash listHash = getBinaryArrayHash(list);
    Common::write(stream, listHash.data, sizeof(listHash.data));

    bytes = std::move(out);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool get_block_hash(const Block& block, Crypto::Hash& hash) {
  BinaryArray bytes;
  if (!getBlockHashingBinaryArray(block, bytes)) {
    hash = NULL_HASH;
    return false;
  }
  getBinaryArrayHash(bytes, hash);
  return true;
}

Crypto::Hash get_block_hash(const Block& block) {
  Crypto::Hash hash;
  // The result can be ignored here: on failure the call has already set `hash` to NULL_HASH.
  get_block_hash(block, hash);
  return hash;
}

uint32_t get_block_height(const Block& block) {
  const auto& inputs = block.baseTransaction.inputs;
  // The emptiness test must come first, since front() on an empty vector is undefined. A real
  // height of 0 gives the same answer as a missing base input, so callers cannot tell the two
  // apart.
  if (inputs.empty() || inputs.front().type() != typeid(BaseInput)) {
    return 0;
  }
  return boost::get<BaseInput>(inputs.front()).height;
}

bool operator==(const BaseInput& a, const BaseInput& b) {
  return a.height == b.height;
}

bool operator==(const KeyInput& a, const KeyInput& b) {
  return a.amount == b.amount && a.ringOffsets == b.ringOffsets && a.spentKeyImage == b.spentKeyImage;
}

bool operator==(const MultisignatureInput& a, const MultisignatureInput& b) {
  return a.amount == b.amount && a.signatureCount == b.signatureCount && a.outputIndex == b.outputIndex &&
         a.term == b.term;
}

bool operator==(const KeyOutput& a, const KeyOutput& b) {
  return a.key == b.key;
}

bool operator==(const MultisignatureOutput& a, const MultisignatureOutput& b) {
  return a.keys == b.keys && a.requiredSignatureCount == b.requiredSignatureCount && a.term == b.term;
}

bool operator==(const TransactionOutput& a, const TransactionOutput& b) {
  // Targets are variants: they are equal only if both hold the same alternative and that
  // alternative's own operator== agrees.
  return a.amount == b.amount && a.target == b.target;
}

bool operator==(const TransactionPrefix& a, const TransactionPrefix& b) {
  return a.version == b.version && a.lockUntil == b.lockUntil && a.inputs == b.inputs &&
         a.outputs == b.outputs && a.extra == b.extra;
}

bool operator==(const Transaction& a, const Transaction& b) {
  // The casts select the prefix overload; without them this operator would call itself without
  // end.
  return static_cast<const TransactionPrefix&>(a) == static_cast<const TransactionPrefix&>(b) &&
         a.signatures == b.signatures;
}

bool operator==(const Block& a, const Block& b) {
  return a.majorVersion == b.majorVersion && a.minorVersion == b.minorVersion && a.nonce == b.nonce &&
         a.timestamp == b.timestamp && a.parentBlockHash == b.parentBlockHash &&
         a.baseTransaction == b.baseTransaction && a.transactionHashes == b.transactionHashes;
}

bool parseAndValidateTransactionFromBinaryArray(const BinaryArray& bytes, Transaction& tx,
                                                Crypto::Hash& txHash, Crypto::Hash& prefixHash) {
  try {
    // Decoding into a local keeps `tx` unchanged on every false return.
    Transaction parsed;
    if (!fromBinaryArray(parsed, bytes)) {
      return false;
    }
    // Only the canonical form is accepted, so one transaction has one identifier.
    if (toBinaryArray(parsed) != bytes) {
      return false;
    }
    // The bytes were just shown to equal the re-encoding, so hashing the input directly gives the
    // identifier.
    txHash = getBinaryArrayHash(bytes);
    // The cast picks the prefix serializer, which leaves the signatures out. An exception here
    // comes after `txHash` is written, so the outputs count only on true.
    prefixHash = getBinaryArrayHash(toBinaryArray(static_cast<const TransactionPrefix&>(parsed)));
    tx = std::move(parsed);
    return true;
  } catch (const std::exception&) {
    // Allocation failure while rebuilding; the contract is a plain false.
    return false;
  }
}

}  // namespace Quorvel
