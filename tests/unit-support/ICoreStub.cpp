/*
 * Answers a node core's queries from hash maps that a test fills, or with values the test has set
 * beforehand. Blocks enter through addBlock, directly or by way of addChain, and are filed under
 * their hash, with side indexes that lead from a height or a transaction id to a block hash.
 * Transaction bodies sit in one map and pool transactions in another, which
 * handleIncomingTransaction fills. The top is a stored pair of its own: addBlock raises it and
 * set_blockchain_top overwrites it. The other operations return a constant and leave their output
 * arguments as they were.
 */
#include "unit-support/ICoreStub.h"

#include <algorithm>

#include "chain/ChainTypes.h"

using namespace Quorvel;

namespace {

// The height carried by the block's base input; boost::bad_get when its base transaction
// has no input or starts with another kind.
uint32_t baseInputHeight(const Block& block) {
  const auto& inputs = block.baseTransaction.inputs;
  if (inputs.empty()) {
    throw boost::bad_get();
  }
  return boost::get<BaseInput>(inputs.front()).height;
}

}  // namespace

// Until a setter says otherwise, the queries for global indices and random outputs return false,
// while pool verification and pool changes return true.
ICoreStub::ICoreStub()
    : consoleLogger(Logging::DEBUGGING),
      m_currency(CurrencyBuilder(consoleLogger).currency()),
      topHeight(0),
      topId(),
      globalIndicesResult(false),
      randomOutsResult(false),
      poolTxVerificationResult(true),
      poolChangesResult(true) {}

ICoreStub::ICoreStub(const Block& genesis) : ICoreStub() {
  addBlock(genesis);
}

const Currency& ICoreStub::currency() const {
  return m_currency;
}

bool ICoreStub::addObserver(ICoreObserver* /*observer*/) {
  return true;
}

bool ICoreStub::removeObserver(ICoreObserver* /*observer*/) {
  return true;
}

bool ICoreStub::have_block(const Crypto::Hash& id) {
  return blocks.count(id) > 0;
}

std::vector<Crypto::Hash> ICoreStub::buildSparseChain() {
  std::vector<Crypto::Hash> result;
  result.reserve(blockHashByHeightIndex.size());
  for (const auto& entry : blockHashByHeightIndex) {
    result.push_back(entry.second);
  }
  std::reverse(result.begin(), result.end());
  return result;
}

// The answer is one id, the one filed for height 0, whatever start is passed. A block of height 0
// has to be added before this is called.
std::vector<Crypto::Hash> ICoreStub::buildSparseChain(const Crypto::Hash& /*startBlockId*/) {
  return std::vector<Crypto::Hash>{blockHashByHeightIndex[0]};
}

bool ICoreStub::get_stat_info(core_stat_info& /*info*/) {
  return false;
}

bool ICoreStub::on_idle() {
  return false;
}

void ICoreStub::pause_mining() {}

void ICoreStub::update_block_template_and_resume_mining() {}

bool ICoreStub::handle_incoming_block_blob(const BinaryArray& /*blockBlob*/,
                                           block_verification_context& /*bvc*/, bool /*control_miner*/,
                                           bool /*relay_block*/) {
  return false;
}

bool ICoreStub::handle_get_objects(NOTIFY_REQUEST_GET_OBJECTS_request& /*arg*/,
                                   NOTIFY_RESPONSE_GET_OBJECTS_request& /*rsp*/) {
  return false;
}

void ICoreStub::on_synchronized() {}

// Stores a block's transaction bodies first, then the block. If addBlock throws, the earlier
// blocks and the bodies stored so far stay in the tables. The result counts the blocks passed in,
// not the new ones: three blocks, one of them already known, give 3.
size_t ICoreStub::addChain(const std::vector<const IBlock*>& chain) {
  for (const IBlock* block : chain) {
    for (size_t i = 0; i < block->getTransactionCount(); ++i) {
      const Transaction& tx = block->getTransaction(i);
      transactions.emplace(getObjectHash(tx), tx);
    }
    addBlock(block->getBlock());
  }
  return chain.size();
}

// Returns the stored pair rather than a value worked out from the blocks, so after
// set_blockchain_top it can name a block that is in no table.
void ICoreStub::get_blockchain_top(uint32_t& height, Crypto::Hash& top_id) {
  height = topHeight;
  top_id = topId;
}

// The remote ids are not compared, and the answer starts at height 0. With 10 blocks and a
// maxCount of 4, the ids of heights 0 to 3 come back and totalBlockCount is 10. The loop takes the
// number of blocks for the chain length, so the heights below count must be filled without gaps.
std::vector<Crypto::Hash> ICoreStub::findBlockchainSupplement(
    const std::vector<Crypto::Hash>& /*remoteBlockIds*/, size_t maxCount, uint32_t& totalBlockCount,
    uint32_t& startBlockIndex) {
  totalBlockCount = static_cast<uint32_t>(blocks.size());
  startBlockIndex = 0;
  std::vector<Crypto::Hash> result;
  const size_t count = std::min(maxCount, blocks.size());
  for (uint32_t height = 0; height < count; ++height) {
    result.push_back(blockHashByHeightIndex[height]);
  }
  return result;
}

// The request is not read. The set outs and status are copied even when the result is false, so a
// test can pair an answer with either outcome.
bool ICoreStub::get_random_outs_for_amounts(const COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_request& /*req*/,
                                            COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_response& res) {
  res.outs = randomOuts.outs;
  res.status = randomOuts.status;
  return randomOutsResult;
}

// Appends to indexs without clearing it, and does so whatever the result flag says.
bool ICoreStub::get_tx_outputs_gindexs(const Crypto::Hash& /*tx_id*/, std::vector<uint32_t>& indexs) {
  indexs.insert(indexs.end(), globalIndices.begin(), globalIndices.end());
  return globalIndicesResult;
}

bool ICoreStub::getOutByMSigGIndex(uint64_t /*amount*/, uint64_t /*gindex*/, MultisignatureOutput& /*out*/) {
  return true;
}

i_quorvel_protocol* ICoreStub::get_protocol() {
  return nullptr;
}

// Accepts the blob without parsing or storing it; handleIncomingTransaction is the way into the
// pool.
bool ICoreStub::handle_incoming_tx(const BinaryArray& /*tx_blob*/, tx_verification_context& /*tvc*/,
                                   bool /*keptByBlock*/) {
  return true;
}

// Does not read transactionPool. Its entries show up through getPoolChanges, getPoolChangesLite
// and, on request, getTransactions.
std::vector<Transaction> ICoreStub::getPoolTransactions() {
  return std::vector<Transaction>();
}

// Compares the caller's list with the pool in both directions. With A and B known and B and C in
// the pool, A is reported as deleted and C as added. The order of addedTxs follows the hash map
// and is unspecified.
bool ICoreStub::getPoolChanges(const Crypto::Hash& /*tailBlockId*/,
                               const std::vector<Crypto::Hash>& knownTxsIds,
                               std::vector<Transaction>& addedTxs, std::vector<Crypto::Hash>& deletedTxsIds) {
  for (const Crypto::Hash& id : knownTxsIds) {
    if (transactionPool.count(id) == 0) {
      deletedTxsIds.push_back(id);
    }
  }
  for (const auto& entry : transactionPool) {
    if (std::find(knownTxsIds.begin(), knownTxsIds.end(), entry.first) == knownTxsIds.end()) {
      addedTxs.push_back(entry.second);
    }
  }
  return poolChangesResult;
}

bool ICoreStub::getPoolChangesLite(const Crypto::Hash& tailBlockId,
                                   const std::vector<Crypto::Hash>& knownTxsIds,
                                   std::vector<TransactionPrefixInfo>& addedTxs,
                                   std::vector<Crypto::Hash>& deletedTxsIds) {
  std::vector<Transaction> added;
  const bool result = getPoolChanges(tailBlockId, knownTxsIds, added, deletedTxsIds);
  for (const Transaction& tx : added) {
    TransactionPrefixInfo info;
    info.txHash = getObjectHash(tx);  // NULL_HASH when it cannot be encoded
    info.txPrefix = tx;
    addedTxs.push_back(std::move(info));
  }
  return result;
}

void ICoreStub::getPoolChanges(const std::vector<Crypto::Hash>& /*knownTxsIds*/,
                               std::vector<Transaction>& /*addedTxs*/,
                               std::vector<Crypto::Hash>& /*deletedTxsIds*/) {}

bool ICoreStub::queryBlocks(const std::vector<Crypto::Hash>& /*block_ids*/, uint64_t /*timestamp*/,
                            uint32_t& /*start_height*/, uint32_t& /*current_height*/,
                            uint32_t& /*full_offset*/, std::vector<BlockFullInfo>& /*entries*/) {
  return true;
}

bool ICoreStub::queryBlocksLite(const std::vector<Crypto::Hash>& /*block_ids*/, uint64_t /*timestamp*/,
                                uint32_t& /*start_height*/, uint32_t& /*current_height*/,
                                uint32_t& /*full_offset*/, std::vector<BlockShortInfo>& /*entries*/) {
  return true;
}

Crypto::Hash ICoreStub::getBlockIdByHeight(uint32_t height) {
  auto it = blockHashByHeightIndex.find(height);
  return it == blockHashByHeightIndex.end() ? NULL_HASH : it->second;
}

bool ICoreStub::getBlockByHash(const Crypto::Hash& h, Block& blk) {
  auto it = blocks.find(h);
  if (it == blocks.end()) {
    return false;
  }
  blk = it->second;
  return true;
}

// The height is read from the block itself, not from blockHashByHeightIndex, so a block that
// shares its height with an earlier one is still answered.
bool ICoreStub::getBlockHeight(const Crypto::Hash& blockId, uint32_t& blockHeight) {
  auto it = blocks.find(blockId);
  if (it == blocks.end()) {
    return false;
  }
  blockHeight = get_block_height(it->second);
  return true;
}

// Looks in the stored transactions first and, if asked, gives the misses a second try in the pool.
// For ids A, B and C, with A stored and C in the pool, the first pass leaves B and C as missed;
// the second moves C to txs, which then holds A, C.
void ICoreStub::getTransactions(const std::vector<Crypto::Hash>& txs_ids, std::list<Transaction>& txs,
                                std::list<Crypto::Hash>& missed_txs, bool checkTxPool) {
  for (const Crypto::Hash& id : txs_ids) {
    auto it = transactions.find(id);
    if (it != transactions.end()) {
      txs.push_back(it->second);
    } else {
      missed_txs.push_back(id);
    }
  }

  if (checkTxPool) {
    std::list<Crypto::Hash> pending;
    // The swap empties missed_txs so that it can be refilled while the loop walks pending. Ids the
    // caller had left in missed_txs are swapped too and get a pool lookup.
    pending.swap(missed_txs);
    for (const Crypto::Hash& id : pending) {
      auto it = transactionPool.find(id);
      if (it != transactionPool.end()) {
        txs.push_back(it->second);
      } else {
        missed_txs.push_back(id);
      }
    }
  }
}

// Reports success without writing sizes. The queries below for block size, coins, reward and
// difficulty do the same, so a caller reads back its own starting values.
bool ICoreStub::getBackwardBlocksSizes(uint32_t /*fromHeight*/, std::vector<size_t>& /*sizes*/,
                                       size_t /*count*/) {
  return true;
}

bool ICoreStub::getBlockSize(const Crypto::Hash& /*hash*/, size_t& /*size*/) {
  return true;
}

bool ICoreStub::getAlreadyGeneratedCoins(const Crypto::Hash& /*hash*/, uint64_t& /*generatedCoins*/) {
  return true;
}

bool ICoreStub::getBlockReward(size_t /*medianSize*/, size_t /*currentBlockSize*/,
                               uint64_t /*alreadyGeneratedCoins*/, uint64_t /*fee*/, uint32_t /*height*/,
                               uint64_t& /*reward*/, int64_t& /*emissionChange*/) {
  return true;
}

bool ICoreStub::scanOutputkeysForIndices(const KeyInput& /*txInToKey*/,
                                         std::list<std::pair<Crypto::Hash, size_t>>& /*outputReferences*/) {
  return true;
}

bool ICoreStub::getBlockDifficulty(uint32_t /*height*/, uint64_t& /*difficulty*/) {
  return true;
}

// Goes from the transaction id to the block hash, then to the block, whose base input gives the
// height. Base transactions are found as well, because addBlock files their ids beside the listed
// ones.
bool ICoreStub::getBlockContainingTx(const Crypto::Hash& txId, Crypto::Hash& blockId, uint32_t& blockHeight) {
  auto it = blockHashByTxHashIndex.find(txId);
  if (it == blockHashByTxHashIndex.end()) {
    return false;
  }
  blockId = it->second;
  auto blockIt = blocks.find(blockId);
  if (blockIt == blocks.end()) {
    return false;
  }
  blockHeight = baseInputHeight(blockIt->second);
  return true;
}

bool ICoreStub::getMultisigOutputReference(const MultisignatureInput& /*txInMultisig*/,
                                           std::pair<Crypto::Hash, size_t>& /*outputReference*/) {
  return true;
}

bool ICoreStub::getGeneratedTransactionsNumber(uint32_t /*height*/, uint64_t& /*generatedTransactions*/) {
  return true;
}

bool ICoreStub::getOrphanBlocksByHeight(uint32_t /*height*/, std::vector<Block>& /*blocks*/) {
  return true;
}

bool ICoreStub::getBlocksByTimestamp(uint64_t /*timestampBegin*/, uint64_t /*timestampEnd*/,
                                     uint32_t /*blocksNumberLimit*/, std::vector<Block>& /*blocks*/,
                                     uint32_t& /*blocksNumberWithinTimestamps*/) {
  return true;
}

bool ICoreStub::getPoolTransactionsByTimestamp(uint64_t /*timestampBegin*/, uint64_t /*timestampEnd*/,
                                               uint32_t /*transactionsNumberLimit*/,
                                               std::vector<Transaction>& /*transactions*/,
                                               uint64_t& /*transactionsNumberWithinTimestamps*/) {
  return true;
}

bool ICoreStub::getTransactionsByPaymentId(const Crypto::Hash& /*paymentId*/,
                                           std::vector<Transaction>& /*transactions*/) {
  return true;
}

std::unique_ptr<IBlock> ICoreStub::getBlock(const Crypto::Hash& /*blockId*/) {
  return std::unique_ptr<IBlock>();
}

// The pool insertion does not depend on the set verdict. addedToPool tells whether the hash was
// new to the pool, while verificationFailed and the return value follow poolTxVerificationResult.
bool ICoreStub::handleIncomingTransaction(const Transaction& tx, const Crypto::Hash& txHash,
                                          size_t /*blobSize*/, tx_verification_context& tvc,
                                          bool /*keptByBlock*/, uint32_t /*height*/) {
  tvc.addedToPool = transactionPool.emplace(txHash, tx).second;
  tvc.verificationFailed = !poolTxVerificationResult;
  tvc.shouldBeRelayed = true;
  return poolTxVerificationResult;
}

std::error_code ICoreStub::executeLocked(const std::function<std::error_code()>& func) {
  return func();
}

bool ICoreStub::addMessageQueue(MessageQueue<BlockchainMessage>& /*messageQueue*/) {
  return true;
}

bool ICoreStub::removeMessageQueue(MessageQueue<BlockchainMessage>& /*messageQueue*/) {
  return true;
}

void ICoreStub::addBlock(const Block& block) {
  const uint32_t height = baseInputHeight(block);  // throws before anything changes
  const Crypto::Hash blockHash = get_block_hash(block);
  // The comparison is strict: a second block at the current top height is stored but does not
  // replace topId.
  if (height > topHeight) {
    topHeight = height;
    topId = blockHash;
  }

  // emplace keeps what is there. Of two different blocks at height 7, both are stored by hash, but
  // height 7 goes on naming the first, and a transaction listed in both stays with the first.
  blocks.emplace(blockHash, block);
  blockHashByHeightIndex.emplace(height, blockHash);
  blockHashByTxHashIndex.emplace(getObjectHash(block.baseTransaction), blockHash);
  for (const Crypto::Hash& txHash : block.transactionHashes) {
    blockHashByTxHashIndex.emplace(txHash, blockHash);
  }
}

void ICoreStub::addTransaction(const Transaction& tx) {
  transactions.emplace(getObjectHash(tx), tx);
}

// The height may go down as well as up, and the tables are not consulted. After a set height of
// 100, adding a block of height 50 files that block but leaves the top at 100.
void ICoreStub::set_blockchain_top(uint32_t height, const Crypto::Hash& top_id) {
  topHeight = height;
  topId = top_id;
}

void ICoreStub::set_outputs_gindexs(const std::vector<uint32_t>& indexs, bool result) {
  globalIndices = indexs;
  globalIndicesResult = result;
}

void ICoreStub::set_random_outs(const COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_response& resp,
                                bool result) {
  randomOuts = resp;
  randomOutsResult = result;
}

void ICoreStub::setPoolTxVerificationResult(bool result) {
  poolTxVerificationResult = result;
}

// Changes the return value of getPoolChanges and getPoolChangesLite; the lists they fill are the
// same either way.
void ICoreStub::setPoolChangesResult(bool result) {
  poolChangesResult = result;
}
