/*
 * Grows a chain in memory and answers the lookups a node would. Public methods take the mutex once
 * and then call private helpers that rely on it being held; std::mutex is not recursive, so a
 * method holding it must not call another public one. Transactions pass through addToBlockchain,
 * where the factory builds a block on the current top, addTx numbers the listed outputs, and
 * appendBlock stores the block and indexes its base transaction. Lookups resolve output entries
 * through m_txs, from which nothing is erased, not even by cutBlockchain.
 */
#include "unit-support/TestBlockchainGenerator.h"

#include <ctime>
#include <limits>
#include <stdexcept>
#include <unordered_set>

#include "unit-support/TransactionForAddressCreator.h"

using namespace Quorvel;

namespace {

// The height comes from the block itself, out of the base input that must stand first in its base
// transaction. With no inputs at() throws, and with a first input of another kind boost::get
// throws.
uint32_t heightOf(const Block& block) {
  return boost::get<BaseInput>(block.baseTransaction.inputs.at(0)).height;
}

uint64_t now() {
  return static_cast<uint64_t>(time(nullptr));
}

}  // namespace

TestBlockchainGenerator::TestBlockchainGenerator(const Currency& currency)
    : m_currency(currency), generator(currency) {
  // The helpers expect the mutex to be held. Their order matters: the miner's keys must exist
  // before addMiningBlock pays them, and the genesis block must be in m_blockchain before
  // addMiningBlock reads back().
  std::lock_guard<std::mutex> lock(m_mutex);
  miner.generate();
  addGenesisBlock();
  addMiningBlock();
}

std::vector<Block> TestBlockchainGenerator::getBlockchain() const {
  // No lock is taken here because getBlockchainCopy takes it; locking twice from one thread would
  // deadlock.
  return getBlockchainCopy();
}

std::vector<Block> TestBlockchainGenerator::getBlockchainCopy() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_blockchain;
}

size_t TestBlockchainGenerator::getBlockchainSize() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_blockchain.size();
}

bool TestBlockchainGenerator::getBlockAt(uint32_t height, Block& block) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (height >= m_blockchain.size()) {
    return false;
  }
  block = m_blockchain[height];
  return true;
}

Crypto::Hash TestBlockchainGenerator::getTopBlockHash() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  // back() needs at least one block, which holds because the constructor appends two and
  // cutBlockchain refuses height 0.
  return get_block_hash(m_blockchain.back());
}

AccountBase TestBlockchainGenerator::getMinerAccount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return miner;
}

void TestBlockchainGenerator::setMinerAccount(const AccountBase& account) {
  std::lock_guard<std::mutex> lock(m_mutex);
  miner = account;
}

void TestBlockchainGenerator::addGenesisBlock() {
  std::vector<size_t> blockSizes;
  const Block& genesis = m_currency.genesisBlock();
  generator.addBlock(genesis, 0, 0, blockSizes, 0);
  appendBlock(genesis);
}

void TestBlockchainGenerator::addMiningBlock() {
  Block block;
  const uint64_t timestamp = now();
  const uint32_t height = heightOf(m_blockchain.back()) + 1;
  const Crypto::Hash previous = get_block_hash(m_blockchain.back());
  std::vector<size_t> blockSizes;
  if (!generator.constructBlock(block, height, previous, miner, timestamp, 0, blockSizes,
                                std::list<Transaction>())) {
    throw std::runtime_error("TestBlockchainGenerator: the block factory refused the first mined block");
  }
  appendBlock(block);
}

// Only the base transaction is indexed here. A block that lists other transactions needs addTx
// called for each of them as well, as addToBlockchain does, or lookups by hash and by global index
// would miss them.
void TestBlockchainGenerator::appendBlock(const Block& block) {
  m_blockchain.push_back(block);
  addTx(block.baseTransaction);
  m_timestampIndex.add(block.timestamp, get_block_hash(block));
  m_generatedTransactionsIndex.add(block);
}

// Gives each key or multisignature output its global index: the length of the list for its amount
// and kind just before the output is pushed. If three key outputs of amount 100 exist, a
// transaction with two more gets 3 and 4. The two kinds are counted apart, so both can have an
// index 0 for one amount. The lists may only grow at the end, because an entry's position is its
// global index.
void TestBlockchainGenerator::addTx(const Transaction& tx) {
  const Crypto::Hash txHash = getObjectHash(tx);
  m_txs[txHash] = tx;
  // A transaction added again (after a cut, in a block of another branch) gets the indexes
  // of its new place only, as a node's chain would give it; the old ones stay taken in the
  // per-amount lists.
  std::vector<uint32_t> globalIndexes;
  for (size_t position = 0; position < tx.outputs.size(); ++position) {
    const uint16_t index = static_cast<uint16_t>(position);  // callers keep to 65535 outputs
    const TransactionOutput& output = tx.outputs[position];
    if (output.target.type() == typeid(KeyOutput)) {
      auto& amountOutputs = keyOutsIndex[output.amount];
      globalIndexes.push_back(static_cast<uint32_t>(amountOutputs.size()));
      amountOutputs.push_back(KeyOutEntry{txHash, index});
    } else if (output.target.type() == typeid(MultisignatureOutput)) {
      auto& amountOutputs = multisignatureOutsIndex[output.amount];
      globalIndexes.push_back(static_cast<uint32_t>(amountOutputs.size()));
      amountOutputs.push_back(MultisignatureOutEntry{txHash, index});
    }
  }
  // Outputs of any other kind add no index, so this list can be shorter than tx.outputs and must
  // not be read by output position.
  transactionGlobalOuts[txHash] = std::move(globalIndexes);
}

bool TestBlockchainGenerator::generateEmptyBlocks(size_t count) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (size_t i = 0; i < count; ++i) {
    Block block;
    // Each block is appended before the next is constructed, since the next takes
    // m_blockchain.back() as its parent. A count of 0 skips the loop and returns true.
    if (!generator.constructBlock(block, m_blockchain.back(), miner, std::list<Transaction>())) {
      return false;
    }
    appendBlock(block);
  }
  return true;
}

bool TestBlockchainGenerator::getBlockRewardForAddress(const AccountPublicAddress& address) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return doGenerateTransactionsInOneBlock(address, 1);
}

bool TestBlockchainGenerator::generateTransactionsInOneBlock(const AccountPublicAddress& address,
                                                             size_t count) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return doGenerateTransactionsInOneBlock(address, count);
}

bool TestBlockchainGenerator::doGenerateTransactionsInOneBlock(const AccountPublicAddress& address,
                                                               size_t count) {
  TransactionForAddressCreator creator;
  if (!creator.init()) {
    return false;
  }

  // The block is added only at the end, so every transaction of the call shares one
  // unlock time.
  const uint64_t unlockTime = m_blockchain.size() + 10;
  std::vector<Transaction> txs;
  for (size_t i = 0; i < count; ++i) {
    Transaction tx;
    if (!creator.generate(address, tx, unlockTime)) {
      return false;  // nothing indexed or appended yet
    }
    txs.push_back(tx);
  }

  return addToBlockchain(txs);
}

bool TestBlockchainGenerator::getSingleOutputTransaction(const AccountPublicAddress& address,
                                                         uint64_t amount) {
  std::lock_guard<std::mutex> lock(m_mutex);
  TransactionForAddressCreator creator;
  if (!creator.init()) {
    return false;
  }

  Transaction tx;
  if (!creator.generateSingleOutput(address, amount, tx)) {
    return false;
  }
  return addToBlockchain(tx);
}

bool TestBlockchainGenerator::generateFromBaseTx(const AccountBase& address) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The account is used for this block alone; the miner member keeps its value and mines the
  // blocks after it.
  return addToBlockchain(std::vector<Transaction>(), address);
}

bool TestBlockchainGenerator::addTxToBlockchain(const Transaction& transaction) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return addToBlockchain(transaction);
}

bool TestBlockchainGenerator::addToBlockchain(const Transaction& tx) {
  return addToBlockchain(std::vector<Transaction>{tx});
}

bool TestBlockchainGenerator::addToBlockchain(const std::vector<Transaction>& txs) {
  return addToBlockchain(txs, miner);
}

bool TestBlockchainGenerator::addToBlockchain(const std::vector<Transaction>& txs,
                                              const AccountBase& minerAccount) {
  // Output positions are kept in 16 bits.
  for (const Transaction& tx : txs) {
    // A transaction with 65535 outputs passes, its last position being 65534; one with 65536 is
    // refused. The whole list is checked before any work, so one oversized transaction rejects
    // them all.
    if (tx.outputs.size() > std::numeric_limits<uint16_t>::max()) {
      return false;
    }
  }

  // The block is made first, so a refused block leaves every member as it was.
  std::list<Transaction> txsToBlock(txs.begin(), txs.end());
  Block block;
  if (!generator.constructBlock(block, m_blockchain.back(), minerAccount, txsToBlock)) {
    return false;
  }

  // The listed transactions' outputs are numbered before the base transaction's.
  for (const Transaction& tx : txs) {
    addTx(tx);
    // Payment ids are indexed for listed transactions alone; the base transaction reaches addTx
    // through appendBlock but not this index.
    m_paymentIdIndex.add(tx);
  }
  appendBlock(block);
  return true;
}

void TestBlockchainGenerator::putTxToPool(const Transaction& tx) {
  std::lock_guard<std::mutex> lock(m_mutex);
  txpool[getObjectHash(tx)] = tx;
}

bool TestBlockchainGenerator::putTxPoolToBlockchain() {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<Transaction> txs;
  // An unordered_map has no fixed order, so neither the order within the block nor the global
  // indexes that follow from it can be relied on.
  for (const auto& entry : txpool) {
    txs.push_back(entry.second);
  }
  if (!addToBlockchain(txs)) {
    return false;
  }
  txpool.clear();
  return true;
}

void TestBlockchainGenerator::clearTxPool() {
  std::lock_guard<std::mutex> lock(m_mutex);
  txpool.clear();
}

void TestBlockchainGenerator::getPoolSymmetricDifference(std::vector<Crypto::Hash>&& knownPoolTxIds,
                                                         Crypto::Hash knownBlockId, bool& isBlockchainActual,
                                                         std::vector<Transaction>& newTransactions,
                                                         std::vector<Crypto::Hash>& deletedTransactions) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (get_block_hash(m_blockchain.back()) != knownBlockId) {
    isBlockchainActual = false;
    return;
  }
  isBlockchainActual = true;

  // One pass finds both sides: erase returns 0 for a pool id the caller did not know, and removes
  // those it did. With known ids {A, B} and a pool of {B, C}, C is new and A is left over as
  // deleted. The set also folds repeated known ids into one.
  std::unordered_set<Crypto::Hash> known(knownPoolTxIds.begin(), knownPoolTxIds.end());
  for (const auto& entry : txpool) {
    if (known.erase(entry.first) == 0) {
      newTransactions.push_back(entry.second);
    }
  }
  deletedTransactions.assign(known.begin(), known.end());
}

bool TestBlockchainGenerator::cutBlockchain(uint32_t height) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (height == 0 || height >= m_blockchain.size()) {
    return false;
  }
  // The height becomes the new length: cutting five blocks at 3 keeps heights 0 to 2, and the next
  // block is built on the one at height 2.
  m_blockchain.resize(height);
  return true;
}

bool TestBlockchainGenerator::getTransactionByHash(const Crypto::Hash& hash, Transaction& tx,
                                                   bool checkTxPool) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_txs.find(hash);
  if (it != m_txs.end()) {
    tx = it->second;
    return true;
  }
  if (checkTxPool) {
    auto poolIt = txpool.find(hash);
    if (poolIt != txpool.end()) {
      tx = poolIt->second;
      return true;
    }
  }
  return false;
}

bool TestBlockchainGenerator::getTransactionGlobalIndexesByHash(const Crypto::Hash& transactionHash,
                                                                std::vector<uint32_t>& globalIndexes) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = transactionGlobalOuts.find(transactionHash);
  // An indexed transaction without key or multisignature outputs still has an entry, so it gives
  // true with an empty list.
  if (it == transactionGlobalOuts.end()) {
    return false;
  }
  globalIndexes = it->second;
  return true;
}

bool TestBlockchainGenerator::getMultisignatureOutputByGlobalIndex(uint64_t amount, uint32_t globalIndex,
                                                                   MultisignatureOutput& out) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = multisignatureOutsIndex.find(amount);
  if (it == multisignatureOutsIndex.end() || globalIndex >= it->second.size()) {
    return false;
  }
  // The lookups below rest on addTx, which stores the transaction before its entries and records a
  // position only after checking the output's kind.
  const MultisignatureOutEntry& entry = it->second[globalIndex];
  const Transaction& tx = m_txs.at(entry.transactionHash);
  out = boost::get<MultisignatureOutput>(tx.outputs.at(entry.indexOut).target);
  return true;
}

bool TestBlockchainGenerator::getKeyOutputsForAmount(
    uint64_t amount, uint64_t count, std::vector<std::pair<uint32_t, Crypto::PublicKey>>& outputs) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = keyOutsIndex.find(amount);
  if (it == keyOutsIndex.end() || it->second.empty()) {
    return false;
  }
  // Position i in the list is the global index itself. Results are appended to whatever outputs
  // already holds, and a count of 0 returns true without adding any.
  for (size_t i = 0; i < it->second.size() && i < count; ++i) {
    const KeyOutEntry& entry = it->second[i];
    const Transaction& tx = m_txs.at(entry.transactionHash);
    outputs.emplace_back(static_cast<uint32_t>(i),
                         boost::get<KeyOutput>(tx.outputs.at(entry.indexOut).target).key);
  }
  return true;
}

bool TestBlockchainGenerator::getGeneratedTransactionsNumber(uint32_t height,
                                                             uint64_t& generatedTransactions) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_generatedTransactionsIndex.find(height, generatedTransactions);
}

bool TestBlockchainGenerator::getOrphanBlockIdsByHeight(uint32_t height,
                                                        std::vector<Crypto::Hash>& blockHashes) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_orphanBlocksIndex.find(height, blockHashes);
}

bool TestBlockchainGenerator::getTransactionIdsByPaymentId(
    const Crypto::Hash& paymentId, std::vector<Crypto::Hash>& transactionHashes) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_paymentIdIndex.find(paymentId, transactionHashes);
}

bool TestBlockchainGenerator::getBlockIdsByTimestamp(uint64_t timestampBegin, uint64_t timestampEnd,
                                                     uint32_t blocksNumberLimit,
                                                     std::vector<Crypto::Hash>& hashes,
                                                     uint32_t& blocksNumberWithinTimestamps) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The index counts in 64 bits and the caller in 32, so the count goes through a local; when find
  // returns false the caller's variable is not written.
  uint64_t count;
  if (!m_timestampIndex.find(timestampBegin, timestampEnd, blocksNumberLimit, hashes, count)) {
    return false;
  }
  blocksNumberWithinTimestamps = static_cast<uint32_t>(count);
  return true;
}

bool TestBlockchainGenerator::getPoolTransactionIdsByTimestamp(
    uint64_t timestampBegin, uint64_t timestampEnd, uint32_t transactionsNumberLimit,
    std::vector<Crypto::Hash>& hashes, uint64_t& transactionsNumberWithinTimestamps) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<Crypto::Hash> blockIds;
  // The index is asked only whether it accepts the range; the block ids are dropped and its count
  // is overwritten below.
  if (!m_timestampIndex.find(timestampBegin, timestampEnd, transactionsNumberLimit, blockIds,
                             transactionsNumberWithinTimestamps)) {
    return false;
  }

  transactionsNumberWithinTimestamps = txpool.size();
  // With five pool transactions and a limit of 2, the count is 5 while two ids are appended; which
  // two depends on the map's order.
  uint32_t taken = 0;
  for (auto it = txpool.begin(); it != txpool.end() && taken < transactionsNumberLimit; ++it, ++taken) {
    hashes.push_back(it->first);
  }
  return true;
}

bool TestBlockchainGenerator::addOrphan(const Crypto::Hash& /*hash*/, uint32_t /*height*/) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Block orphan;
  generator.constructBlock(orphan, miner, now());
  return m_orphanBlocksIndex.add(orphan);
}
