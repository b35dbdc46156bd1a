/*
 * Builds base transactions whose amount and byte size have to agree, since the reward depends on
 * the block size and the encoded size depends on the outputs. constructMinerTxForBlock searches
 * for a block size that fits, constructMinerTxBySize is given its sizes, and both close the
 * remaining gap with padTransactionToSize. constructMinerTxManually works apart from them: it
 * assembles a single output by hand and does no padding.
 */
#include "scenario-driver/MinerTransactions.h"

#include <algorithm>

#include "Common/Math.h"
#include "Hashing/KeyPairGeneration.h"
#include "chain/TransactionExtra.h"
#include "crypto/crypto.h"

using namespace Quorvel;

namespace {

// A varint carries 7 bits per byte, so 127 takes one byte, 128 takes two, and zero still takes
// one.
size_t varintSize(uint64_t value) {
  size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

// Appends exactly `count` (>= 1) bytes of fields nobody reads: zero nonces of up to 255
// bytes, then one padding field (at most 255 bytes), which must stay last.
void appendFiller(std::vector<uint8_t>& extra, size_t count) {
  while (count > TX_EXTRA_PADDING_MAX_COUNT) {
    // A chunk is tag, length byte and zeros; capping it at count - 1 leaves a byte for the closing
    // padding tag. For 300 bytes, one chunk of 257 leaves 43: the tag and 42 zeros.
    const size_t chunk = std::min<size_t>(TX_EXTRA_NONCE_MAX_COUNT + 2, count - 1);
    extra.push_back(TX_EXTRA_NONCE);
    extra.push_back(static_cast<uint8_t>(chunk - 2));
    extra.insert(extra.end(), chunk - 2, 0);
    count -= chunk;
  }
  extra.push_back(TX_EXTRA_TAG_PADDING);
  extra.insert(extra.end(), count - 1, 0);
}

}  // namespace

namespace ScenarioFactory {

bool padTransactionToSize(Transaction& tx, size_t targetSize) {
  size_t current;
  if (!getObjectBinarySize(tx, current) || current > targetSize) {
    return false;
  }
  if (current == targetSize) {
    return true;
  }
  const size_t extraLength = tx.extra.size();
  // Everything but the extra and its length prefix.
  const size_t rest = current - extraLength - varintSize(extraLength);
  const size_t wanted = targetSize - rest;  // new length + its prefix
  // The prefix size depends on the length it encodes, so each size is tried for consistency. With
  // wanted = 130, prefix 2 gives length 128 and fits; with 129, prefix 1 gives 128 and prefix 2
  // gives 127, and neither matches.
  for (size_t prefix = 1; prefix <= 10 && prefix < wanted; ++prefix) {
    const size_t length = wanted - prefix;
    if (varintSize(length) == prefix && length > extraLength) {
      appendFiller(tx.extra, length - extraLength);
      return true;
    }
  }
  return false;
}

bool constructMinerTxForBlock(const Currency& currency, uint32_t height, size_t medianSize,
                              uint64_t alreadyGeneratedCoins, size_t transactionsSize, uint64_t fee,
                              const AccountPublicAddress& minerAddress, Transaction& tx) {
  // The reward depends on the block size and the size on the reward's digits; start from
  // the listed transactions alone and settle on the first size the transaction can fill.
  size_t blockSize = transactionsSize;
  for (int attempt = 0; attempt < 16; ++attempt) {
    if (!currency.constructMinerTx(height, medianSize, alreadyGeneratedCoins, blockSize, fee, minerAddress,
                                   tx, std::vector<uint8_t>(), 0)) {
      return false;
    }
    const size_t actual = transactionsSize + getObjectBinarySize(tx);
    if (actual == blockSize) {
      return true;
    }
    if (actual < blockSize && padTransactionToSize(tx, blockSize - transactionsSize)) {
      return true;
    }
    // The size tried rises with each round: to the actual size when the transaction came out
    // larger, or by one when the gap could not be padded.
    blockSize = actual < blockSize ? blockSize + 1 : actual;
  }
  return false;
}

}  // namespace ScenarioFactory

bool constructMinerTxManually(const Currency& currency, uint32_t height, uint64_t alreadyGeneratedCoins,
                              const AccountPublicAddress& minerAddress, Transaction& tx, uint64_t fee,
                              KeyPair* txKey) {
  const KeyPair key = generateKeyPair();
  tx = Transaction();
  addTransactionPublicKeyToExtra(tx.extra, key.publicKey);
  if (txKey != nullptr) {
    *txKey = key;
  }
  tx.inputs.push_back(BaseInput{height});

  uint64_t reward;
  int64_t emissionChange;
  if (!currency.getBlockReward(0, 0, alreadyGeneratedCoins, fee, height, reward, emissionChange)) {
    return false;
  }
  Crypto::KeyDerivation derivation;
  KeyOutput target;
  // Index 0 goes into the one-time key and must equal the output's position in the transaction;
  // the receiver derives the same key from the public key in the extra.
  if (!Crypto::generate_key_derivation(minerAddress.viewingPublicKey, key.secretKey, derivation) ||
      !Crypto::derive_public_key(derivation, 0, minerAddress.spendingPublicKey, target.key)) {
    return false;
  }
  TransactionOutput output;
  output.amount = reward;
  output.target = target;
  tx.outputs.push_back(output);
  tx.version = TRANSACTION_VERSION_1;
  tx.lockUntil = static_cast<uint64_t>(height) + currency.minedMoneyUnlockWindow();
  return true;
}

bool constructMinerTxBySize(const Currency& currency, Transaction& tx, uint32_t height,
                            uint64_t alreadyGeneratedCoins, const AccountPublicAddress& minerAddress,
                            std::vector<size_t>& blockSizes, size_t targetTxSize, size_t targetBlockSize,
                            uint64_t fee) {
  std::vector<uint64_t> sizes(blockSizes.begin(), blockSizes.end());
  const size_t median = static_cast<size_t>(Common::medianValue(sizes));
  // The reward follows targetBlockSize while the padding aims at targetTxSize, so the caller must
  // pass a block size equal to targetTxSize plus the listed transactions.
  if (!currency.constructMinerTx(height, median, alreadyGeneratedCoins, targetBlockSize, fee, minerAddress,
                                 tx, std::vector<uint8_t>(), 0)) {
    return false;
  }
  return ScenarioFactory::padTransactionToSize(tx, targetTxSize);
}
