#pragma once

#include <boost/variant.hpp>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "crypto/CryptoTypes.h"

namespace Quorvel {

// The chain's plain value records. Copy, move and destruction go member by member;
// default construction gives zero numbers, zero keys and empty lists. Their compact
// binary encoding and identifiers live in chain-records/ChainRecordSerialization.h.

using BinaryArray = std::vector<uint8_t>;

// The hash of 32 zero bytes: "no block" as a parent, "cannot be encoded" as an id.
const Crypto::Hash NULL_HASH = {};

// Input of a miner (base) transaction.
struct BaseInput {
  uint32_t height = 0;  // height of the block whose base transaction holds it
};

struct KeyInput {
  uint64_t amount = 0;
  std::vector<uint32_t> ringOffsets;  // ring members' global indexes, relative form
  Crypto::KeyImage spentKeyImage = {};
};

struct MultisignatureInput {
  uint64_t amount = 0;
  uint8_t signatureCount = 0;
  uint32_t outputIndex = 0;  // global index among multisignature outputs of this amount
  uint32_t term = 0;
};

// Alternatives in tag order: 0 base, 1 key, 2 multisignature.
using TransactionInput = boost::variant<BaseInput, KeyInput, MultisignatureInput>;
using TransactionInputVariant = TransactionInput;

struct KeyOutput {
  Crypto::PublicKey key = {};
};

struct MultisignatureOutput {
  std::vector<Crypto::PublicKey> keys;
  uint8_t requiredSignatureCount = 0;
  uint32_t term = 0;
};

// Alternatives in tag order: 0 key, 1 multisignature.
using TransactionOutputTarget = boost::variant<KeyOutput, MultisignatureOutput>;
using OutputTarget = TransactionOutputTarget;

struct TransactionOutput {
  uint64_t amount = 0;
  TransactionOutputTarget target;
};

struct TransactionPrefix {
  uint8_t version = 0;
  uint64_t lockUntil = 0;  // unlock time of the outputs
  std::vector<TransactionInput> inputs;
  std::vector<TransactionOutput> outputs;
  std::vector<uint8_t> extra;  // carries the transaction public key
};

struct Transaction : public TransactionPrefix {
  // One list per input, in input order; a list may be empty while the transaction is
  // still being signed.
  std::vector<std::vector<Crypto::Signature>> signatures;
};

struct Block {
  uint8_t majorVersion = 0;
  uint8_t minorVersion = 0;
  uint32_t nonce = 0;
  uint64_t timestamp = 0;
  Crypto::Hash parentBlockHash = {};  // the zero hash for a chain's first block
  Transaction baseTransaction;
  std::vector<Crypto::Hash> transactionHashes;  // the block's other transactions, in order
};

struct AccountPublicAddress {
  Crypto::PublicKey spendingPublicKey = {};
  Crypto::PublicKey viewingPublicKey = {};
};

struct AccountKeys {
  AccountPublicAddress address;
  Crypto::SecretKey spendingSecretKey = {};
  Crypto::SecretKey viewingSecretKey = {};
};

struct KeyPair {
  Crypto::PublicKey publicKey = {};
  Crypto::SecretKey secretKey = {};
};

// One input to be built: its ring and where its real member comes from.
struct TransactionSourceEntry {
  std::vector<std::pair<uint32_t, Crypto::PublicKey>> ringMembers;  // (global index, key)
  size_t realMemberIndex = 0;                   // position of the real output in ringMembers
  Crypto::PublicKey sourceTransactionKey = {};  // public key of the transaction holding it
  size_t sourceOutputIndex = 0;                 // its position among that transaction's outputs
  uint64_t amount = 0;
};

struct TransactionDestinationEntry {
  uint64_t amount = 0;
  AccountPublicAddress recipient;
};

inline bool operator==(const AccountPublicAddress& a, const AccountPublicAddress& b) {
  return a.spendingPublicKey == b.spendingPublicKey && a.viewingPublicKey == b.viewingPublicKey;
}
inline bool operator!=(const AccountPublicAddress& a, const AccountPublicAddress& b) {
  return !(a == b);
}

}  // namespace Quorvel
