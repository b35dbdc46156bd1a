/*
 * Builds blocks for test chains and remembers, for each one built, its parent, its size and the
 * coin total after it. The records sit in `m_blocksInfo` under the block hash, and the next block
 * draws its median size and coin total from them. A chain therefore starts with the
 * `constructBlock` overload that takes no previous block; the builders that take one return false
 * when it is not recorded. Every successful build ends in `addBlock`, which makes the new block
 * usable as a parent.
 */
#include "scenario-driver/BlockFactory.h"

#include <algorithm>

#include "Common/Math.h"
#include "chain/TransactionUtils.h"
#include "scenario-driver/MinerTransactions.h"

using namespace Quorvel;

namespace {

size_t medianSize(const std::vector<size_t>& sizes) {
  std::vector<uint64_t> values(sizes.begin(), sizes.end());
  return static_cast<size_t>(Common::medianValue(values));
}

// Hashes, total size and total fee of the listed transactions; false when one cannot be
// encoded. Fees add modulo 2^64, as the chain adds them (an overflowing total makes the
// reward rule refuse the block).
bool describeTransactions(const Currency& currency, const std::list<Transaction>& txs, uint32_t height,
                          std::vector<Crypto::Hash>& hashes, size_t& txsSize, uint64_t& fee) {
  // The outputs are reset first, so values left by the caller do not add to the totals. After a
  // false return they describe only the transactions before the one that failed.
  hashes.clear();
  txsSize = 0;
  fee = 0;
  for (const Transaction& tx : txs) {
    Crypto::Hash hash;
    size_t size;
    if (!getObjectHash(tx, hash, size)) {
      return false;
    }
    hashes.push_back(hash);
    txsSize += size;
    fee += currency.getTransactionFee(tx, height);
  }
  return true;
}

}  // namespace

test_generator::test_generator(const Currency& currency)
    : defaultMajorVersion(BLOCK_MAJOR_VERSION_1),
      defaultMinorVersion(BLOCK_MINOR_VERSION_0),
      m_currency(currency) {}

bool test_generator::isRecorded(const Crypto::Hash& blockId) const {
  return m_blocksInfo.count(blockId) != 0;
}

// An unknown id gives 0, the same as a recorded block with no coins, so the builders call
// `isRecorded` before they rely on this value.
uint64_t test_generator::getAlreadyGeneratedCoins(const Crypto::Hash& blockId) const {
  auto it = m_blocksInfo.find(blockId);
  return it == m_blocksInfo.end() ? 0 : it->second.alreadyGeneratedCoins;
}

uint64_t test_generator::getAlreadyGeneratedCoins(const Block& blk) const {
  return getAlreadyGeneratedCoins(get_block_hash(blk));
}

// Walks from `head` back through the parent links, `head` included, and returns the sizes oldest
// first. With blocks A, B, C in that order, head C and count 2, it collects C and B and returns B,
// C. It returns fewer than `count` when the chain starts sooner or a parent is not recorded, and
// none when `head` is unknown.
void test_generator::getLastNBlockSizes(std::vector<size_t>& blockSizes, const Crypto::Hash& head,
                                        size_t count) const {
  blockSizes.clear();
  auto it = m_blocksInfo.find(head);
  // Bounded by the record count as well, so a record naming itself as its parent (a
  // block made by hand with such a parent hash) cannot loop.
  while (it != m_blocksInfo.end() && blockSizes.size() < count && blockSizes.size() < m_blocksInfo.size()) {
    blockSizes.push_back(it->second.blockSize);
    // The first block has no parent to look up; its own size has already been taken.
    if (it->second.previousBlockHash == NULL_HASH) {
      break;
    }
    it = m_blocksInfo.find(it->second.previousBlockHash);
  }
  std::reverse(blockSizes.begin(), blockSizes.end());
}

// `blockSizes` and `alreadyGeneratedCoins` describe the chain before this block. The block must be
// complete here: it is recorded under its present hash, so a later change to a hashed field makes
// it unknown as a parent.
void test_generator::addBlock(const Block& blk, size_t txsSize, uint64_t fee, std::vector<size_t>& blockSizes,
                              uint64_t alreadyGeneratedCoins) {
  // The size counts the transactions and the base transaction, not the header or the list of
  // hashes.
  const size_t blockSize = txsSize + getObjectBinarySize(blk.baseTransaction);
  uint64_t reward = 0;
  int64_t emissionChange = 0;
  uint64_t minted;
  if (m_currency.getBlockReward(medianSize(blockSizes), blockSize, alreadyGeneratedCoins, fee,
                                get_block_height(blk), reward, emissionChange)) {
    minted = static_cast<uint64_t>(emissionChange);
  } else {
    // A block the reward rule refuses (made on purpose by a scenario): count what its
    // base transaction pays beyond the fees, so later coin totals stay close.
    const uint64_t paid = get_outs_money_amount(blk.baseTransaction);
    // Paying 50 with fees of 8 counts 42 as new coins; paying 5 with fees of 8 counts 0 instead of
    // wrapping below zero.
    minted = paid > fee ? paid - fee : 0;
  }
  BlockInfo info;
  info.previousBlockHash = blk.parentBlockHash;
  // Compared before adding, so the total stops at UINT64_MAX instead of wrapping: with room for 5
  // more coins, minting 10 records UINT64_MAX.
  info.alreadyGeneratedCoins =
      minted > UINT64_MAX - alreadyGeneratedCoins ? UINT64_MAX : alreadyGeneratedCoins + minted;
  info.blockSize = blockSize;
  m_blocksInfo[get_block_hash(blk)] = info;
}

bool test_generator::constructBlock(Block& blk, uint32_t height, const Crypto::Hash& prevId,
                                    const AccountBase& miner, uint64_t timestamp,
                                    uint64_t alreadyGeneratedCoins, std::vector<size_t>& blockSizes,
                                    const std::list<Transaction>& txs) {
  blk.majorVersion = defaultMajorVersion;
  blk.minorVersion = defaultMinorVersion;
  blk.timestamp = timestamp;
  blk.parentBlockHash = prevId;
  blk.nonce = 0;

  size_t txsSize;
  uint64_t fee;
  // Comes before the base transaction, which is built from the total size and fee found here. A
  // failure in either step leaves `blk` partly filled and records nothing.
  if (!describeTransactions(m_currency, txs, height, blk.transactionHashes, txsSize, fee)) {
    return false;
  }
  if (!ScenarioFactory::constructMinerTxForBlock(m_currency, height, medianSize(blockSizes),
                                                 alreadyGeneratedCoins, txsSize, fee,
                                                 miner.getAccountKeys().address, blk.baseTransaction)) {
    return false;
  }
  addBlock(blk, txsSize, fee, blockSizes, alreadyGeneratedCoins);
  return true;
}

bool test_generator::constructBlock(Block& blk, const AccountBase& miner, uint64_t timestamp) {
  std::vector<size_t> noSizes;
  // Height 0, no coins and no earlier sizes start a chain; the NULL_HASH parent is what ends the
  // walk in `getLastNBlockSizes`.
  return constructBlock(blk, 0, NULL_HASH, miner, timestamp, 0, noSizes, std::list<Transaction>());
}

bool test_generator::constructBlock(Block& blk, const Block& prev, const AccountBase& miner,
                                    const std::list<Transaction>& txs) {
  const Crypto::Hash prevId = get_block_hash(prev);
  if (!isRecorded(prevId)) {
    return false;
  }
  std::vector<size_t> sizes;
  getLastNBlockSizes(sizes, prevId, m_currency.blockRewardWindow());
  return constructBlock(blk, get_block_height(prev) + 1, prevId, miner,
                        prev.timestamp + m_currency.blockTimeTarget(), getAlreadyGeneratedCoins(prevId),
                        sizes, txs);
}

// Each `fieldMask` bit takes the matching argument; without it the field gets the value an
// ordinary successor of `prev` would have, and the argument is ignored.
bool test_generator::constructBlockManually(Block& blk, const Block& prev, const AccountBase& miner,
                                            int fieldMask, uint8_t majorVersion, uint8_t minorVersion,
                                            uint64_t timestamp, const Crypto::Hash& prevId,
                                            const uint64_t& /*difficulty*/, const Transaction& minerTx,
                                            const std::vector<Crypto::Hash>& txHashes, size_t txsSize,
                                            uint64_t fee) {
  const Crypto::Hash parentId = get_block_hash(prev);
  if (!isRecorded(parentId)) {
    return false;
  }
  const uint32_t height = get_block_height(prev) + 1;
  // Height, coins and sizes come from `prev` even when `bf_prev_id` names another parent. The
  // record then links to `prevId`, so later size walks follow that one.
  const uint64_t alreadyGeneratedCoins = getAlreadyGeneratedCoins(parentId);
  std::vector<size_t> sizes;
  getLastNBlockSizes(sizes, parentId, m_currency.blockRewardWindow());

  blk.majorVersion = (fieldMask & bf_major_ver) != 0 ? majorVersion : defaultMajorVersion;
  blk.minorVersion = (fieldMask & bf_minor_ver) != 0 ? minorVersion : defaultMinorVersion;
  blk.timestamp = (fieldMask & bf_timestamp) != 0 ? timestamp : prev.timestamp + m_currency.blockTimeTarget();
  blk.parentBlockHash = (fieldMask & bf_prev_id) != 0 ? prevId : parentId;
  blk.nonce = 0;

  const bool listed = (fieldMask & bf_tx_hashes) != 0;
  blk.transactionHashes = listed ? txHashes : std::vector<Crypto::Hash>();
  // Size and fee count only together with the hash list; without `bf_tx_hashes` the block is
  // treated as having no transactions.
  const size_t listedSize = listed ? txsSize : 0;
  const uint64_t listedFee = listed ? fee : 0;

  if ((fieldMask & bf_miner_tx) != 0) {
    blk.baseTransaction = minerTx;
  } else if (!ScenarioFactory::constructMinerTxForBlock(
                 m_currency, height, medianSize(sizes), alreadyGeneratedCoins, listedSize, listedFee,
                 miner.getAccountKeys().address, blk.baseTransaction)) {
    return false;
  }
  addBlock(blk, listedSize, listedFee, sizes, alreadyGeneratedCoins);
  return true;
}

// Fills the block to the largest size allowed for the median by padding the base transaction.
// `medianBlockCount` sets how many blocks that median covers, 0 meaning the reward window.
bool test_generator::constructMaxSizeBlock(Block& blk, const Block& prev, const AccountBase& miner,
                                           size_t medianBlockCount, const std::list<Transaction>& txs) {
  const Crypto::Hash parentId = get_block_hash(prev);
  if (!isRecorded(parentId)) {
    return false;
  }
  const uint32_t height = get_block_height(prev) + 1;
  std::vector<size_t> sizes;
  getLastNBlockSizes(sizes, parentId,
                     medianBlockCount == 0 ? m_currency.blockRewardWindow() : medianBlockCount);
  const size_t targetSize = m_currency.maxBlockSize(medianSize(sizes));

  std::vector<Crypto::Hash> hashes;
  size_t txsSize;
  uint64_t fee;
  // Refusing `txsSize >= targetSize` keeps the unsigned subtractions below from wrapping; at least
  // one byte is left for the first attempt.
  if (!describeTransactions(m_currency, txs, height, hashes, txsSize, fee) || txsSize >= targetSize) {
    return false;
  }
  // One byte less when the extra's length prefix cannot land on the exact size.
  Transaction minerTx;
  const uint64_t coins = getAlreadyGeneratedCoins(parentId);
  const AccountPublicAddress& address = miner.getAccountKeys().address;
  // With a target of 1000 and 300 bytes of transactions, this asks for a base transaction of 700
  // bytes, then of 699 for a block of 999.
  if (!constructMinerTxBySize(m_currency, minerTx, height, coins, address, sizes, targetSize - txsSize,
                              targetSize, fee) &&
      !constructMinerTxBySize(m_currency, minerTx, height, coins, address, sizes, targetSize - 1 - txsSize,
                              targetSize - 1, fee)) {
    return false;
  }
  // The zeros and the empty hash are placeholders: their mask bits are not set, so versions,
  // timestamp and parent follow from `prev`.
  return constructBlockManually(blk, prev, miner, bf_miner_tx | bf_tx_hashes, 0, 0, 0, Crypto::Hash(), 0,
                                minerTx, hashes, txsSize, fee);
}
