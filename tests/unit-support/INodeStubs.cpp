/*
 * Provides one node that does nothing but report success, and one that answers from a
 * TestBlockchainGenerator. For a block or transaction request the second takes a ChainView, a copy
 * of the chain with lookup tables, finds the wanted positions there and fetches transaction bodies
 * from the generator by hash. These requests collect their results in a local answer and move it
 * to the caller's output just before the callback, so a failed request leaves that output alone.
 * Callbacks run on the calling thread, before the method returns.
 */
#include "unit-support/INodeStubs.h"

#include <limits>
#include <unordered_map>

#include "chain/ChainTypes.h"
#include "chain/TransactionExtra.h"
#include "chain/TransactionUtils.h"

using namespace Quorvel;

namespace {

// Marks both a block height and a global output index that do not exist. It is the largest
// uint32_t, so a caller has to compare with it before using either as a position.
const uint32_t NOT_IN_BLOCK = std::numeric_limits<uint32_t>::max();

std::error_code success() {
  return std::error_code();
}

std::error_code notFound() {
  return std::make_error_code(std::errc::invalid_argument);
}

// A snapshot of the generator's chain with its block and transaction positions, so one
// request is answered from one consistent chain.
struct ChainView {
  std::vector<Block> blocks;
  std::unordered_map<Crypto::Hash, uint32_t> heightByBlock;
  // Holds the ids of base transactions as well as the listed ones. A pool transaction is absent,
  // and that absence is what marks it as unconfirmed.
  std::unordered_map<Crypto::Hash, uint32_t> heightByTransaction;

  // The position in blocks serves as the height. Each view copies the chain and hashes its blocks
  // anew, a cost paid per request. emplace keeps the first height should an id occur twice.
  explicit ChainView(const TestBlockchainGenerator& generator) : blocks(generator.getBlockchainCopy()) {
    for (uint32_t height = 0; height < blocks.size(); ++height) {
      const Block& block = blocks[height];
      heightByBlock.emplace(get_block_hash(block), height);
      heightByTransaction.emplace(getObjectHash(block.baseTransaction), height);
      for (const Crypto::Hash& txHash : block.transactionHashes) {
        heightByTransaction.emplace(txHash, height);
      }
    }
  }

  // The height of the newest of the ids (a sparse chain, newest first) on this chain.
  bool findCommonHeight(const std::vector<Crypto::Hash>& knownBlockIds, uint32_t& height) const {
    // The first hit is the highest shared block because the ids come newest first. With ids X, B7
    // and B3, where X was cut away by a fork, X is passed over and height becomes that of B7.
    // Without a hit height is not written, and callers must not read it.
    for (const Crypto::Hash& id : knownBlockIds) {
      auto it = heightByBlock.find(id);
      if (it != heightByBlock.end()) {
        height = it->second;
        return true;
      }
    }
    return false;
  }
};

// Describes a transaction from three sources: its own fields, the snapshot for its place on the
// chain, and the generator for its global output indexes. The hash is worked out first, as the
// chain lookup depends on it.
TransactionDetails makeTransactionDetails(const TestBlockchainGenerator& generator, const ChainView& chain,
                                          const Transaction& tx) {
  TransactionDetails details;
  size_t size = 0;
  getObjectHash(tx, details.hash, size);  // NULL_HASH when it cannot be encoded
  details.size = size;
  details.totalOutputsAmount = get_outs_money_amount(tx);
  uint64_t inputs = 0;
  if (get_inputs_money_amount(tx, inputs)) {
    details.totalInputsAmount = inputs;
    // The comparison keeps the unsigned subtraction from wrapping: inputs of 100 and outputs of 70
    // give a fee of 30, while inputs of 0 and outputs of 50 give 0.
    details.fee = inputs > details.totalOutputsAmount ? inputs - details.totalOutputsAmount : 0;
  }
  for (const TransactionInput& input : tx.inputs) {
    // The pointer form of boost::get gives null for another kind of input instead of throwing. The
    // first key input alone sets mixin, to the number of its ring offsets; later inputs are not
    // looked at.
    if (const KeyInput* keyInput = boost::get<KeyInput>(&input)) {
      details.mixin = keyInput->ringOffsets.size();
      break;
    }
  }
  details.unlockTime = tx.lockUntil;
  details.hasPaymentId = getPaymentIdFromTxExtra(tx.extra, details.paymentId);

  auto it = chain.heightByTransaction.find(details.hash);
  details.inBlockchain = it != chain.heightByTransaction.end();
  details.blockHeight = details.inBlockchain ? it->second : NOT_IN_BLOCK;
  if (details.inBlockchain) {
    const Block& block = chain.blocks[it->second];
    details.blockHash = get_block_hash(block);
    details.timestamp = block.timestamp;
  }

  std::vector<TransactionExtraField> fields;
  parseTransactionExtra(tx.extra, fields);
  // Field kinds other than these three are passed over; extra.raw still carries the complete
  // bytes.
  for (const TransactionExtraField& field : fields) {
    if (const auto* padding = boost::get<TransactionExtraPadding>(&field)) {
      details.extra.padding.push_back(padding->size);
    } else if (const auto* key = boost::get<TransactionExtraPublicKey>(&field)) {
      details.extra.publicKey.push_back(key->publicKey);
    } else if (const auto* nonce = boost::get<TransactionExtraNonce>(&field)) {
      details.extra.nonce.push_back(nonce->nonce);
    }
  }
  details.extra.raw = tx.extra;
  details.signatures = tx.signatures;
  details.inputs = tx.inputs;

  std::vector<uint32_t> globalIndexes;
  // The generator is asked only when the snapshot has the transaction, so an unconfirmed one gets
  // NOT_IN_BLOCK for each output.
  const bool indexed =
      details.inBlockchain && generator.getTransactionGlobalIndexesByHash(details.hash, globalIndexes);
  size_t next = 0;
  for (const TransactionOutput& output : tx.outputs) {
    TransactionOutputDetails outputDetails;
    outputDetails.output = output;
    // Indexes are handed out in output order. Three outputs with the indexes 4 and 9 get 4, 9 and
    // NOT_IN_BLOCK.
    outputDetails.globalIndex = indexed && next < globalIndexes.size() ? globalIndexes[next++] : NOT_IN_BLOCK;
    details.outputs.push_back(outputDetails);
  }
  return details;
}

// Height must lie below the block count, as at() throws std::out_of_range otherwise. Several
// totals are added up in place, so details has to be freshly made. False means that the body of a
// listed transaction was not found; details is then partly filled, and the callers drop it.
bool makeBlockDetails(const TestBlockchainGenerator& generator, const ChainView& chain, uint32_t height,
                      BlockDetails& details) {
  const Block& block = chain.blocks.at(height);
  details.majorVersion = block.majorVersion;
  details.minorVersion = block.minorVersion;
  details.timestamp = block.timestamp;
  details.prevBlockHash = block.parentBlockHash;
  details.nonce = block.nonce;
  details.height = height;
  details.hash = get_block_hash(block);
  details.difficulty = 1;
  details.reward = get_outs_money_amount(block.baseTransaction);
  // Adds the base outputs from height 0 up to and including this block: with 10, 20 and 30 at
  // heights 0 to 2, height 2 gives 60. The walk restarts for each block described, so long
  // requests on a long chain grow slow.
  for (uint32_t h = 0; h <= height; ++h) {
    details.alreadyGeneratedCoins += get_outs_money_amount(chain.blocks[h].baseTransaction);
  }
  generator.getGeneratedTransactionsNumber(height, details.alreadyGeneratedTransactions);

  // The base transaction goes first in the list but stays out of the cumulative size and fee sums,
  // which the loop builds from the listed transactions. blockSize adds its size separately.
  details.transactions.push_back(makeTransactionDetails(generator, chain, block.baseTransaction));
  for (const Crypto::Hash& txHash : block.transactionHashes) {
    Transaction tx;
    if (!generator.getTransactionByHash(txHash, tx)) {
      return false;
    }
    details.transactions.push_back(makeTransactionDetails(generator, chain, tx));
    details.transactionsCumulativeSize += details.transactions.back().size;
    details.totalFeeAmount += details.transactions.back().fee;
  }
  // Fees are part of what the base transaction pays out, so taking them off leaves the reward
  // without fees: 105 paid out with 5 in fees gives 100. The loop above must have finished summing
  // them.
  details.baseReward = details.reward - details.totalFeeAmount;
  details.blockSize = getObjectBinarySize(block.baseTransaction) + details.transactionsCumulativeSize;
  return true;
}

}  // namespace

// INodeDummyStub

bool INodeDummyStub::addObserver(INodeObserver* observer) {
  return observerManager.add(observer);
}

bool INodeDummyStub::removeObserver(INodeObserver* observer) {
  return observerManager.remove(observer);
}

// The callback runs inside init, so callers must not hold a lock that the callback needs.
void INodeDummyStub::init(const Callback& callback) {
  callback(success());
}

bool INodeDummyStub::shutdown() {
  return true;
}

size_t INodeDummyStub::getPeerCount() const {
  return 0;
}

uint32_t INodeDummyStub::getLastLocalBlockHeight() const {
  return 0;
}

uint32_t INodeDummyStub::getLastKnownBlockHeight() const {
  return 0;
}

uint64_t INodeDummyStub::getLocalBlockCount() const {
  return 0;
}

uint64_t INodeDummyStub::getKnownBlockCount() const {
  return 0;
}

uint64_t INodeDummyStub::getLastLocalBlockTimestamp() const {
  return 0;
}

void INodeDummyStub::relayTransaction(const Transaction& /*transaction*/, const Callback& callback) {
  callback(success());
}

// Reports success with result unchanged. The requests below in this class treat their outputs the
// same way, so a caller that starts with an empty list reads an empty answer.
void INodeDummyStub::getRandomOutsByAmounts(
    std::vector<uint64_t>&& /*amounts*/, uint64_t /*outsCount*/,
    std::vector<COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_outs_for_amount>&, const Callback& callback) {
  callback(success());
}

void INodeDummyStub::getNewBlocks(std::vector<Crypto::Hash>&& /*knownBlockIds*/,
                                  std::vector<block_complete_entry>& /*newBlocks*/, uint32_t& /*startHeight*/,
                                  const Callback& callback) {
  callback(success());
}

void INodeDummyStub::getTransactionOutsGlobalIndices(const Crypto::Hash& /*transactionHash*/,
                                                     std::vector<uint32_t>& /*outsGlobalIndices*/,
                                                     const Callback& callback) {
  callback(success());
}

void INodeDummyStub::queryBlocks(std::vector<Crypto::Hash>&& /*knownBlockIds*/, uint64_t /*timestamp*/,
                                 std::vector<BlockShortEntry>& /*newBlocks*/, uint32_t& /*startHeight*/,
                                 const Callback& callback) {
  callback(success());
}

void INodeDummyStub::getPoolSymmetricDifference(std::vector<Crypto::Hash>&& /*knownPoolTxIds*/,
                                                Crypto::Hash /*knownBlockId*/, bool& /*isBlockchainActual*/,
                                                std::vector<std::unique_ptr<ITransactionReader>>& /*newTxs*/,
                                                std::vector<Crypto::Hash>& /*deletedTxIds*/,
                                                const Callback& callback) {
  callback(success());
}

void INodeDummyStub::getMultisignatureOutputByGlobalIndex(uint64_t /*amount*/, uint32_t /*gindex*/,
                                                          MultisignatureOutput& /*out*/,
                                                          const Callback& callback) {
  callback(success());
}

void INodeDummyStub::getBlocks(const std::vector<uint32_t>& /*blockHeights*/,
                               std::vector<std::vector<BlockDetails>>& /*blocks*/, const Callback& callback) {
  callback(success());
}

void INodeDummyStub::getBlocks(const std::vector<Crypto::Hash>& /*blockHashes*/,
                               std::vector<BlockDetails>& /*blocks*/, const Callback& callback) {
  callback(success());
}

void INodeDummyStub::getBlocks(uint64_t /*timestampBegin*/, uint64_t /*timestampEnd*/,
                               uint32_t /*blocksNumberLimit*/, std::vector<BlockDetails>& /*blocks*/,
                               uint32_t& /*blocksNumberWithinTimestamps*/, const Callback& callback) {
  callback(success());
}

void INodeDummyStub::getTransactions(const std::vector<Crypto::Hash>& /*transactionHashes*/,
                                     std::vector<TransactionDetails>& /*transactions*/,
                                     const Callback& callback) {
  callback(success());
}

void INodeDummyStub::getTransactionsByPaymentId(const Crypto::Hash& /*paymentId*/,
                                                std::vector<TransactionDetails>& /*transactions*/,
                                                const Callback& callback) {
  callback(success());
}

void INodeDummyStub::getPoolTransactions(uint64_t /*timestampBegin*/, uint64_t /*timestampEnd*/,
                                         uint32_t /*transactionsNumberLimit*/,
                                         std::vector<TransactionDetails>& /*transactions*/,
                                         uint64_t& /*transactionsNumberWithinTimestamps*/,
                                         const Callback& callback) {
  callback(success());
}

// syncStatus is not written, so the caller reads back its own starting value.
void INodeDummyStub::isSynchronized(bool& /*syncStatus*/, const Callback& callback) {
  callback(success());
}

// The height is read at the moment of the call, so change the chain first and call this
// afterwards.
void INodeDummyStub::updateObservers() {
  observerManager.notify(&INodeObserver::lastKnownBlockHeightUpdated, getLastKnownBlockHeight());
}

// INodeTrivialRefreshStub

INodeTrivialRefreshStub::INodeTrivialRefreshStub(TestBlockchainGenerator& generator)
    : getGlobalOutsFunctor([](const Crypto::Hash&, std::vector<uint32_t>&) {}),
      m_blockchainGenerator(generator) {}

// Heights count from 0, so a chain of 5 blocks has its top at 4. The generator must hold at least
// one block: with a size of 0 the subtraction would wrap to the largest value.
uint32_t INodeTrivialRefreshStub::getLastLocalBlockHeight() const {
  return static_cast<uint32_t>(m_blockchainGenerator.getBlockchainSize() - 1);
}

uint32_t INodeTrivialRefreshStub::getLastKnownBlockHeight() const {
  return getLastLocalBlockHeight();
}

uint64_t INodeTrivialRefreshStub::getLocalBlockCount() const {
  return m_blockchainGenerator.getBlockchainSize();
}

uint64_t INodeTrivialRefreshStub::getKnownBlockCount() const {
  return m_blockchainGenerator.getBlockchainSize();
}

void INodeTrivialRefreshStub::relayTransaction(const Transaction& transaction, const Callback& callback) {
  const bool added = m_blockchainGenerator.addTxToBlockchain(transaction);
  callback(added ? success() : std::make_error_code(std::errc::io_error));
}

// Builds one entry per amount, in the order asked. An amount without outputs still gets an entry,
// with an empty outs list, so a caller can match entries to amounts by position.
void INodeTrivialRefreshStub::getRandomOutsByAmounts(
    std::vector<uint64_t>&& amounts, uint64_t outsCount,
    std::vector<COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_outs_for_amount>& result,
    const Callback& callback) {
  std::vector<COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_outs_for_amount> answer;
  for (uint64_t amount : amounts) {
    COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_outs_for_amount entry;
    entry.amount = amount;
    std::vector<std::pair<uint32_t, Crypto::PublicKey>> outputs;
    m_blockchainGenerator.getKeyOutputsForAmount(amount, outsCount, outputs);
    for (const auto& output : outputs) {
      COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_out_entry out;
      out.global_amount_index = output.first;
      out.out_key = output.second;
      entry.outs.push_back(out);
    }
    answer.push_back(std::move(entry));
  }
  result = std::move(answer);
  callback(success());
}

// Sends blocks from the newest shared one up to the top, the shared one included: with blocks 0 to
// 5 and height 3 in common, startHeight is 3 and blocks 3, 4 and 5 are sent. If none of the known
// ids is on the chain, the caller gets an error and not the whole chain.
void INodeTrivialRefreshStub::getNewBlocks(std::vector<Crypto::Hash>&& knownBlockIds,
                                           std::vector<block_complete_entry>& newBlocks,
                                           uint32_t& startHeight, const Callback& callback) {
  ChainView chain(m_blockchainGenerator);
  uint32_t start;
  if (!chain.findCommonHeight(knownBlockIds, start)) {
    callback(notFound());
    return;
  }

  std::vector<block_complete_entry> answer;
  for (uint32_t height = start; height < chain.blocks.size(); ++height) {
    const Block& block = chain.blocks[height];
    block_complete_entry entry;
    entry.block = toBinaryArray(block);
    // The base transaction travels inside the block; the listed ones are looked up and sent beside
    // it. One missing body ends the request.
    for (const Crypto::Hash& txHash : block.transactionHashes) {
      Transaction tx;
      if (!m_blockchainGenerator.getTransactionByHash(txHash, tx)) {
        callback(notFound());
        return;
      }
      entry.txs.push_back(toBinaryArray(tx));
    }
    answer.push_back(std::move(entry));
  }

  newBlocks = std::move(answer);
  startHeight = start;
  callback(success());
}

void INodeTrivialRefreshStub::getTransactionOutsGlobalIndices(const Crypto::Hash& transactionHash,
                                                              std::vector<uint32_t>& outsGlobalIndices,
                                                              const Callback& callback) {
  std::vector<uint32_t> indexes;
  if (!m_blockchainGenerator.getTransactionGlobalIndexesByHash(transactionHash, indexes)) {
    callback(notFound());
    return;
  }
  // The hook gets the indexes by reference and may change them before they are delivered, which
  // lets a test supply altered ones. The default hook leaves them as they are.
  getGlobalOutsFunctor(transactionHash, indexes);
  outsGlobalIndices = std::move(indexes);
  callback(success());
}

// Works like getNewBlocks, but the leading blocks older than timestamp come as bare hashes. With
// block times 10, 30 and 20 and a timestamp of 25, the first is a bare hash and the other two come
// whole, since full stays true once set.
void INodeTrivialRefreshStub::queryBlocks(std::vector<Crypto::Hash>&& knownBlockIds, uint64_t timestamp,
                                          std::vector<BlockShortEntry>& newBlocks, uint32_t& startHeight,
                                          const Callback& callback) {
  ChainView chain(m_blockchainGenerator);
  uint32_t start;
  if (!chain.findCommonHeight(knownBlockIds, start)) {
    callback(notFound());
    return;
  }

  std::vector<BlockShortEntry> answer;
  bool full = false;
  for (uint32_t height = start; height < chain.blocks.size(); ++height) {
    const Block& block = chain.blocks[height];
    BlockShortEntry entry;
    entry.blockHash = get_block_hash(block);
    // From the first block at or after the client's timestamp on, blocks come whole.
    full = full || block.timestamp >= timestamp;
    if (full) {
      entry.hasBlock = true;
      entry.block = block;
      for (const Crypto::Hash& txHash : block.transactionHashes) {
        Transaction tx;
        if (!m_blockchainGenerator.getTransactionByHash(txHash, tx)) {
          callback(notFound());
          return;
        }
        entry.txsShortInfo.push_back(TransactionShortInfo{txHash, tx});
      }
    }
    answer.push_back(std::move(entry));
  }

  newBlocks = std::move(answer);
  startHeight = start;
  callback(success());
}

// The generator is handed isBlockchainActual and deletedTxIds directly; the added transactions
// pass through a local list because they have to be wrapped as readers. They are appended, so
// earlier contents of newTxs remain.
void INodeTrivialRefreshStub::getPoolSymmetricDifference(
    std::vector<Crypto::Hash>&& knownPoolTxIds, Crypto::Hash knownBlockId, bool& isBlockchainActual,
    std::vector<std::unique_ptr<ITransactionReader>>& newTxs, std::vector<Crypto::Hash>& deletedTxIds,
    const Callback& callback) {
  std::vector<Transaction> added;
  m_blockchainGenerator.getPoolSymmetricDifference(std::move(knownPoolTxIds), knownBlockId,
                                                   isBlockchainActual, added, deletedTxIds);
  for (const Transaction& tx : added) {
    newTxs.push_back(createTransactionPrefix(tx));
  }
  callback(success());
}

void INodeTrivialRefreshStub::getMultisignatureOutputByGlobalIndex(uint64_t amount, uint32_t gindex,
                                                                   MultisignatureOutput& out,
                                                                   const Callback& callback) {
  callback(m_blockchainGenerator.getMultisignatureOutputByGlobalIndex(amount, gindex, out) ? success()
                                                                                           : notFound());
}

// Each height gets a list of its own holding one block, as the snapshot has a single block per
// height: heights 2 and 5 give two lists of one. One height beyond the top fails the whole
// request.
void INodeTrivialRefreshStub::getBlocks(const std::vector<uint32_t>& blockHeights,
                                        std::vector<std::vector<BlockDetails>>& blocks,
                                        const Callback& callback) {
  ChainView chain(m_blockchainGenerator);
  std::vector<std::vector<BlockDetails>> answer;
  for (uint32_t height : blockHeights) {
    BlockDetails details;
    if (height >= chain.blocks.size() || !makeBlockDetails(m_blockchainGenerator, chain, height, details)) {
      callback(notFound());
      return;
    }
    answer.push_back(std::vector<BlockDetails>{std::move(details)});
  }
  blocks = std::move(answer);
  callback(success());
}

// Answers in the order of the hashes, repeated ones included. A block cut away by a fork is not in
// the snapshot, so its hash fails the whole request.
void INodeTrivialRefreshStub::getBlocks(const std::vector<Crypto::Hash>& blockHashes,
                                        std::vector<BlockDetails>& blocks, const Callback& callback) {
  ChainView chain(m_blockchainGenerator);
  std::vector<BlockDetails> answer;
  for (const Crypto::Hash& hash : blockHashes) {
    auto it = chain.heightByBlock.find(hash);
    BlockDetails details;
    if (it == chain.heightByBlock.end() ||
        !makeBlockDetails(m_blockchainGenerator, chain, it->second, details)) {
      callback(notFound());
      return;
    }
    answer.push_back(std::move(details));
  }
  blocks = std::move(answer);
  callback(success());
}

void INodeTrivialRefreshStub::getBlocks(uint64_t timestampBegin, uint64_t timestampEnd,
                                        uint32_t blocksNumberLimit, std::vector<BlockDetails>& blocks,
                                        uint32_t& blocksNumberWithinTimestamps, const Callback& callback) {
  ChainView chain(m_blockchainGenerator);
  std::vector<Crypto::Hash> hashes;
  uint32_t count = 0;
  if (!m_blockchainGenerator.getBlockIdsByTimestamp(timestampBegin, timestampEnd, blocksNumberLimit, hashes,
                                                    count)) {
    callback(notFound());
    return;
  }

  std::vector<BlockDetails> answer;
  for (const Crypto::Hash& hash : hashes) {
    // Blocks cut away by a fork stay in the timestamp index; only chain blocks are served.
    auto it = chain.heightByBlock.find(hash);
    BlockDetails details;
    // A block that cannot be described is skipped here, whereas the requests by height and by hash
    // fail on it.
    if (it != chain.heightByBlock.end() &&
        makeBlockDetails(m_blockchainGenerator, chain, it->second, details)) {
      answer.push_back(std::move(details));
    }
  }
  blocks = std::move(answer);
  // Passed on as the generator gave it, without taking off blocks skipped above: of 3 ids with one
  // cut away, 2 blocks are returned beside the unchanged count.
  blocksNumberWithinTimestamps = count;
  callback(success());
}

// A transaction need not be on the chain: one that the generator finds but the snapshot lacks
// comes back with inBlockchain false and NOT_IN_BLOCK as its height. A single hash that is not
// found fails the request.
void INodeTrivialRefreshStub::getTransactions(const std::vector<Crypto::Hash>& transactionHashes,
                                              std::vector<TransactionDetails>& transactions,
                                              const Callback& callback) {
  ChainView chain(m_blockchainGenerator);
  std::vector<TransactionDetails> answer;
  for (const Crypto::Hash& hash : transactionHashes) {
    Transaction tx;
    if (!m_blockchainGenerator.getTransactionByHash(hash, tx, true)) {
      callback(notFound());
      return;
    }
    answer.push_back(makeTransactionDetails(m_blockchainGenerator, chain, tx));
  }
  transactions = std::move(answer);
  callback(success());
}

void INodeTrivialRefreshStub::getTransactionsByPaymentId(const Crypto::Hash& paymentId,
                                                         std::vector<TransactionDetails>& transactions,
                                                         const Callback& callback) {
  ChainView chain(m_blockchainGenerator);
  std::vector<Crypto::Hash> hashes;
  m_blockchainGenerator.getTransactionIdsByPaymentId(paymentId, hashes);  // none found: an empty answer
  std::vector<TransactionDetails> answer;
  for (const Crypto::Hash& hash : hashes) {
    Transaction tx;
    // Ids without a body are passed over, so the answer can be shorter than hashes.
    if (m_blockchainGenerator.getTransactionByHash(hash, tx, true)) {
      answer.push_back(makeTransactionDetails(m_blockchainGenerator, chain, tx));
    }
  }
  transactions = std::move(answer);
  callback(success());
}

void INodeTrivialRefreshStub::getPoolTransactions(uint64_t timestampBegin, uint64_t timestampEnd,
                                                  uint32_t transactionsNumberLimit,
                                                  std::vector<TransactionDetails>& transactions,
                                                  uint64_t& transactionsNumberWithinTimestamps,
                                                  const Callback& callback) {
  ChainView chain(m_blockchainGenerator);
  std::vector<Crypto::Hash> hashes;
  uint64_t count = 0;
  if (!m_blockchainGenerator.getPoolTransactionIdsByTimestamp(timestampBegin, timestampEnd,
                                                              transactionsNumberLimit, hashes, count)) {
    callback(notFound());
    return;
  }
  std::vector<TransactionDetails> answer;
  for (const Crypto::Hash& hash : hashes) {
    Transaction tx;
    if (m_blockchainGenerator.getTransactionByHash(hash, tx, true)) {
      answer.push_back(makeTransactionDetails(m_blockchainGenerator, chain, tx));
    }
  }
  transactions = std::move(answer);
  // The generator's own number, which ids skipped above do not lower.
  transactionsNumberWithinTimestamps = count;
  callback(success());
}

void INodeTrivialRefreshStub::isSynchronized(bool& syncStatus, const Callback& callback) {
  syncStatus = true;
  callback(success());
}

// Shortens the chain and no more; the other branch takes shape as further blocks are added to the
// generator.
void INodeTrivialRefreshStub::startAlternativeChain(uint32_t height) {
  // The block at the fork height stays; everything above it goes.
  if (height < std::numeric_limits<uint32_t>::max()) {
    // The argument is the first height to go: a fork at 5 cuts from 6 upwards. For the largest
    // uint32_t the sum would wrap to 0, which the check above rules out.
    m_blockchainGenerator.cutBlockchain(height + 1);
  }
}
