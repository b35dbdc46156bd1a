#pragma once

#include <cstdint>
#include <vector>

#include "chain/ChainTypes.h"
#include "crypto/CryptoTypes.h"

namespace Quorvel {

// Value records that a node hands its clients (Quorvel::INode). Copying is intended.

// A transaction id with its prefix.
struct TransactionShortInfo {
  Crypto::Hash txId = {};
  TransactionPrefix txPrefix;
};

// One main-chain block of a queryBlocks answer. Blocks older than the client's
// timestamp come as ids only (hasBlock false, block and txsShortInfo empty).
struct BlockShortEntry {
  Crypto::Hash blockHash = {};
  bool hasBlock = false;
  Block block;
  std::vector<TransactionShortInfo> txsShortInfo;  // the listed transactions, in block order
};

// An output with the global index it has among outputs of its kind and amount
// (0xFFFFFFFF for a transaction in no block).
struct TransactionOutputDetails {
  TransactionOutput output;
  uint64_t globalIndex = 0;
};

// The fields of a transaction's extra that a client reads without parsing it.
struct TransactionExtraDetails {
  std::vector<size_t> padding;               // sizes of the padding fields
  std::vector<Crypto::PublicKey> publicKey;  // the transaction public keys found
  std::vector<std::vector<uint8_t>> nonce;   // the nonce fields
  std::vector<uint8_t> raw;                  // the whole extra
};

// A transaction as a block explorer sees it.
struct TransactionDetails {
  Crypto::Hash hash = {};
  uint64_t size = 0;  // bytes of its compact encoding
  uint64_t fee = 0;
  uint64_t totalInputsAmount = 0;
  uint64_t totalOutputsAmount = 0;
  uint64_t mixin = 0;  // ring size of its first key input, 0 without one
  uint64_t unlockTime = 0;
  uint64_t timestamp = 0;  // of its block; 0 for a pool transaction
  Crypto::Hash paymentId = {};
  bool hasPaymentId = false;
  bool inBlockchain = false;
  Crypto::Hash blockHash = {};  // zero while in no block
  uint32_t blockHeight = 0;     // 0xFFFFFFFF while in no block
  TransactionExtraDetails extra;
  std::vector<std::vector<Crypto::Signature>> signatures;
  std::vector<TransactionInput> inputs;
  std::vector<TransactionOutputDetails> outputs;
};

// A block as a block explorer sees it, with its transactions (base transaction first).
struct BlockDetails {
  uint8_t majorVersion = 0;
  uint8_t minorVersion = 0;
  uint64_t timestamp = 0;
  Crypto::Hash prevBlockHash = {};
  uint32_t nonce = 0;
  bool isOrphaned = false;
  uint32_t height = 0;
  Crypto::Hash hash = {};
  uint64_t difficulty = 0;
  uint64_t reward = 0;  // what the base transaction pays
  uint64_t baseReward = 0;
  uint64_t blockSize = 0;
  uint64_t transactionsCumulativeSize = 0;
  uint64_t alreadyGeneratedCoins = 0;
  uint64_t alreadyGeneratedTransactions = 0;
  uint64_t sizeMedian = 0;
  double penalty = 0;
  uint64_t totalFeeAmount = 0;
  std::vector<TransactionDetails> transactions;
};

}  // namespace Quorvel
