// Read-only queries of the core: chain, pool, outputs and block views.
#include <algorithm>
#include <iterator>
#include <set>

#include "Common/StringTools.h"
#include "chain/TransactionExtra.h"
#include "core/Core.h"
#include "core/CoreLock.h"
#include "crypto/crypto.h"

namespace Quorvel {

namespace {

// Answers questions about the main chain, the alternative blocks and the transaction pool by
// copying what it finds into the caller's variables, so a result stays usable after the lock is
// released. Chain queries usually turn an id into a height, and for transactions an index too, and
// then read the entry stored there; some block queries fall back to liveAlternative for blocks off
// the main chain. Public queries that touch shared state do so inside a LockedScope, while the
// pool comparison keeps its sorting outside it. BlockView follows the same rule by owning its
// block and transactions.
class BlockView : public IBlock {
public:
  BlockView(const Block& block, std::vector<Transaction>&& txs) : m_block(block), m_txs(std::move(txs)) {}
  const Block& getBlock() const override { return m_block; }
  size_t getTransactionCount() const override { return m_txs.size(); }
  // The bounds check of at() makes an index at or past getTransactionCount() throw
  // std::out_of_range.
  const Transaction& getTransaction(size_t index) const override { return m_txs.at(index); }

private:
  Block m_block;
  std::vector<Transaction> m_txs;
};

}  // namespace

// Appends to the list without clearing it. A range that runs past the top is cut short, and one
// that starts past it adds nothing; both still return true.
bool core::get_blocks(uint32_t start, uint32_t count, std::list<Block>& blocks) {
  LockedScope lock(*this);
  // The sum and the counter are 64 bits wide so that a range near the 32-bit limit does not wrap:
  // start 4294967290 with count 10 ends at 4294967300, not at 4. With 100 blocks, start 95 and
  // count 10 yield heights 95 to 99.
  for (uint64_t h = start; h < m_chain.size() && h < static_cast<uint64_t>(start) + count; ++h) {
    blocks.push_back(m_chain.at(static_cast<uint32_t>(h)).block);
  }
  return true;
}

bool core::get_blocks(uint32_t start, uint32_t count, std::list<Block>& blocks, std::list<Transaction>& txs) {
  LockedScope lock(*this);
  for (uint64_t h = start; h < m_chain.size() && h < static_cast<uint64_t>(start) + count; ++h) {
    const BlockEntry& entry = m_chain.at(static_cast<uint32_t>(h));
    blocks.push_back(entry.block);
    // Entry 0 is the base transaction, which the block itself already carries, so the listed
    // transactions start at 1. They go into one flat list with no mark where one block's end and
    // the next one's begin.
    for (size_t i = 1; i < entry.transactions.size(); ++i) {
      txs.push_back(entry.transactions[i].tx);
    }
  }
  return true;
}

Crypto::Hash core::get_tail_id() {
  LockedScope lock(*this);
  return m_chain.topId();
}

uint32_t core::get_current_blockchain_height() {
  LockedScope lock(*this);
  // This is the number of blocks, so the top block sits at this value minus one.
  return m_chain.size();
}

size_t core::get_blockchain_total_transactions() {
  LockedScope lock(*this);
  // The counter stored with the top block gives the answer without a walk over the chain. The
  // empty case is tested first because there is no top entry to read then.
  return m_chain.empty() ? 0 : static_cast<size_t>(m_chain.top().generatedTransactions);
}

size_t core::get_alternative_blocks_count() {
  LockedScope lock(*this);
  // Counts every stored entry, including those liveAlternative would turn down, so it can exceed
  // the number of blocks get_alternative_blocks returns.
  return m_alternatives.size();
}

bool core::get_alternative_blocks(std::list<Block>& blocks) {
  LockedScope lock(*this);
  std::vector<const AlternativeBlock*> sorted;
  for (const auto& item : m_alternatives) {
    // liveAlternative runs while this loop walks m_alternatives, and pointers into the container
    // are kept until the end of the call, so it must not erase entries.
    if (liveAlternative(item.first) != nullptr) {
      sorted.push_back(&item.second);
    }
  }
  // Ordering by height, then by id, makes the result independent of the container's own order,
  // even when several blocks share a height.
  std::sort(sorted.begin(), sorted.end(), [](const AlternativeBlock* a, const AlternativeBlock* b) {
    return a->height != b->height ? a->height < b->height : a->id < b->id;
  });
  for (const AlternativeBlock* alternative : sorted) {
    Block b;
    // Alternatives are kept as serialised blobs; one that does not parse is left out and the call
    // still succeeds.
    if (fromBinaryArray(b, alternative->blob)) {
      blocks.push_back(std::move(b));
    }
  }
  return true;
}

size_t core::get_pool_transactions_count() {
  LockedScope lock(*this);
  return m_pool.size();
}

bool core::have_tx(const Crypto::Hash& id) {
  LockedScope lock(*this);
  uint32_t height;
  uint32_t index;
  return m_pool.has(id) || m_chain.findTransaction(id, height, index);
}

bool core::have_block(const Crypto::Hash& id) {
  LockedScope lock(*this);
  uint32_t height;
  // A live alternative block counts as well, so true does not mean that the block is on the main
  // chain.
  return m_chain.findBlock(id, height) || liveAlternative(id) != nullptr;
}

bool core::get_stat_info(core_stat_info& info) {
  LockedScope lock(*this);
  info.tx_pool_size = m_pool.size();
  info.blockchain_height = m_chain.size();
  info.mining_speed = 0;
  info.alternative_blocks = m_alternatives.size();
  info.top_block_id_str = Common::podToHex(m_chain.topId());
  return true;
}

// Each requested amount gets an entry in the answer, in request order, even when no output
// qualifies and its list stays empty. All outputs of an amount are examined under the lock, so the
// cost grows with their number.
bool core::get_random_outs_for_amounts(const COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_request& req,
                                       COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_response& res) {
  LockedScope lock(*this);
  const uint64_t chainSize = m_chain.size();
  for (uint64_t amount : req.amounts) {
    COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_outs_for_amount entry;
    entry.amount = amount;
    // Decoys must be spendable now: unlocked by their transaction and past the window
    // that mined money waits.
    const auto& outputs = m_chain.keyOutputs(amount);
    std::vector<uint32_t> eligible;
    for (uint32_t i = 0; i < outputs.size(); ++i) {
      const Blockchain::OutputRef& ref = outputs[i];
      // With a window of 10 and 100 blocks in the chain, an output at height 90 passes (90 + 10 <=
      // 100) and one at height 91 does not.
      if (ref.height + m_currency.minedMoneyUnlockWindow() <= chainSize &&
          m_chain.isUnlocked(m_chain.transactionAt(ref.height, ref.txIndex).tx.lockUntil, m_chain.size())) {
        eligible.push_back(i);
      }
    }
    // A partial Fisher-Yates shuffle draws distinct outputs.
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(req.outs_count, eligible.size()));
    for (size_t i = 0; i < wanted; ++i) {
      // Position i is filled from the part not yet drawn. With 5 eligible and 3 wanted, the
      // choices are among 5, then 4, then 3. The divisor is never zero, since i stays below
      // wanted, which is at most eligible.size().
      const size_t j = i + static_cast<size_t>(Crypto::rand<uint64_t>() % (eligible.size() - i));
      std::swap(eligible[i], eligible[j]);
    }
    // The drawn outputs occupy the front, so cutting the rest keeps exactly those; sorting then
    // returns them by ascending index instead of in the order drawn.
    eligible.resize(wanted);
    std::sort(eligible.begin(), eligible.end());
    for (uint32_t index : eligible) {
      COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_out_entry out;
      // The index is a position within this amount's own output list, so it means nothing without
      // the amount.
      out.global_amount_index = index;
      out.out_key = boost::get<KeyOutput>(m_chain.output(outputs[index]).target).key;
      entry.outs.push_back(out);
    }
    res.outs.push_back(std::move(entry));
  }
  res.status = "OK";
  return true;
}

// Looks only at the main chain: a transaction still in the pool gives false and leaves indexs as
// it was. On success the previous contents are replaced.
bool core::get_tx_outputs_gindexs(const Crypto::Hash& tx_id, std::vector<uint32_t>& indexs) {
  LockedScope lock(*this);
  uint32_t height;
  uint32_t index;
  if (!m_chain.findTransaction(tx_id, height, index)) {
    return false;
  }
  indexs = m_chain.transactionAt(height, index).globalOutputIndexes;
  return true;
}

bool core::getOutByMSigGIndex(uint64_t amount, uint64_t gindex, MultisignatureOutput& out) {
  LockedScope lock(*this);
  const auto& outputs = m_chain.multisignatureOutputs(amount);
  // The full 64-bit index is compared before it is narrowed to size_t below, so a huge value
  // cannot turn into a valid small one.
  if (gindex >= outputs.size()) {
    return false;
  }
  out = boost::get<MultisignatureOutput>(m_chain.output(outputs[static_cast<size_t>(gindex)]).target);
  return true;
}

std::vector<Transaction> core::getPoolTransactions() {
  LockedScope lock(*this);
  std::vector<Transaction> result;
  for (const TransactionPool::Entry* entry : m_pool.entries()) {
    result.push_back(entry->tx);
  }
  return result;
}

namespace {

// The client's known ids, sorted and without repeats: built before the core's lock is taken, so
// that the locked part costs a lookup per pool transaction, whatever the client sends.
std::vector<Crypto::Hash> sortedIds(const std::vector<Crypto::Hash>& ids) {
  std::vector<Crypto::Hash> sorted(ids);
  std::sort(sorted.begin(), sorted.end());
  // Repeats must go because set_difference keeps them: known ids {a, a, b} against a pool of {b}
  // would report a as gone twice.
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  return sorted;
}

// Under the core's lock: the pool's transactions missing from `known` (in arrival order) and
// the ids of all of them.
std::vector<Crypto::Hash> comparePool(const TransactionPool& pool, const std::vector<Crypto::Hash>& known,
                                      std::vector<Transaction>& addedTxs) {
  std::vector<Crypto::Hash> inPool;
  inPool.reserve(pool.size());
  for (const TransactionPool::Entry* entry : pool.entries()) {
    inPool.push_back(entry->id);
    // The search needs `known` sorted by the same operator<, which sortedIds provides.
    if (!std::binary_search(known.begin(), known.end(), entry->id)) {
      addedTxs.push_back(entry->tx);
    }
  }
  return inPool;
}

// After the lock: the known ids no longer in the pool, in order.
void appendGone(const std::vector<Crypto::Hash>& known, std::vector<Crypto::Hash>& inPool,
                std::vector<Crypto::Hash>& deletedTxsIds) {
  // The pool ids come in arrival order and set_difference needs both ranges sorted. For known {a,
  // b, c} and pool {c, d} it appends a and b; d was already delivered as an added transaction.
  std::sort(inPool.begin(), inPool.end());
  std::set_difference(known.begin(), known.end(), inPool.begin(), inPool.end(), std::back_inserter(deletedTxsIds));
}

}  // namespace

void core::getPoolChanges(const std::vector<Crypto::Hash>& knownTxsIds, std::vector<Transaction>& addedTxs,
                          std::vector<Crypto::Hash>& deletedTxsIds) {
  const std::vector<Crypto::Hash> known = sortedIds(knownTxsIds);
  std::vector<Crypto::Hash> inPool;
  {
    // The inner scope ends the lock before appendGone sorts and compares, so other callers do not
    // wait for that work.
    LockedScope lock(*this);
    inPool = comparePool(m_pool, known, addedTxs);
  }
  appendGone(known, inPool, deletedTxsIds);
}

// The return value tells whether the caller's tail block is still the top of the chain. Both lists
// are filled either way, so false does not mean that they are empty.
bool core::getPoolChanges(const Crypto::Hash& tailBlockId, const std::vector<Crypto::Hash>& knownTxsIds,
                          std::vector<Transaction>& addedTxs, std::vector<Crypto::Hash>& deletedTxsIds) {
  const std::vector<Crypto::Hash> known = sortedIds(knownTxsIds);
  std::vector<Crypto::Hash> inPool;
  bool actual;
  {
    LockedScope lock(*this);
    inPool = comparePool(m_pool, known, addedTxs);
    // Compared under the same lock as the pool, so the answer and the lists describe one moment.
    actual = tailBlockId == m_chain.topId();
  }
  appendGone(known, inPool, deletedTxsIds);
  return actual;
}

bool core::getPoolChangesLite(const Crypto::Hash& tailBlockId, const std::vector<Crypto::Hash>& knownTxsIds,
                              std::vector<TransactionPrefixInfo>& addedTxs,
                              std::vector<Crypto::Hash>& deletedTxsIds) {
  std::vector<Transaction> added;
  // The locking happens inside this call; the hashing below works on copies and holds nobody up.
  const bool result = getPoolChanges(tailBlockId, knownTxsIds, added, deletedTxsIds);
  for (const Transaction& tx : added) {
    TransactionPrefixInfo info;
    // The hash covers the whole transaction, while the next assignment keeps only its prefix part.
    // It therefore has to be taken from tx, not from the stored prefix.
    info.txHash = getObjectHash(tx);
    info.txPrefix = tx;
    addedTxs.push_back(std::move(info));
  }
  return result;
}

Crypto::Hash core::getBlockIdByHeight(uint32_t height) {
  LockedScope lock(*this);
  // A height at or past the chain's size yields NULL_HASH instead of an error.
  return height < m_chain.size() ? m_chain.at(height).id : NULL_HASH;
}

bool core::getBlockByHash(const Crypto::Hash& h, Block& blk) {
  LockedScope lock(*this);
  uint32_t height;
  if (m_chain.findBlock(h, height)) {
    blk = m_chain.at(height).block;
    return true;
  }
  const AlternativeBlock* alternative = liveAlternative(h);
  if (alternative != nullptr) {
    // An alternative block is rebuilt from its blob, so the call can return false for a known id
    // if the blob does not parse.
    return fromBinaryArray(blk, alternative->blob);
  }
  return false;
}

bool core::getBlockHeight(const Crypto::Hash& blockId, uint32_t& blockHeight) {
  LockedScope lock(*this);
  if (m_chain.findBlock(blockId, blockHeight)) {
    return true;
  }
  const AlternativeBlock* alternative = liveAlternative(blockId);
  if (alternative != nullptr) {
    // An alternative's height may equal that of a main-chain block, so the height alone does not
    // identify the block found.
    blockHeight = alternative->height;
    return true;
  }
  return false;
}

// Each id ends up in exactly one list, in request order, and a repeated id is answered again each
// time. With checkTxPool off, a transaction that is only in the pool is reported as missed.
void core::getTransactions(const std::vector<Crypto::Hash>& txs_ids, std::list<Transaction>& txs,
                           std::list<Crypto::Hash>& missed_txs, bool checkTxPool) {
  LockedScope lock(*this);
  for (const Crypto::Hash& id : txs_ids) {
    uint32_t height;
    uint32_t index;
    if (m_chain.findTransaction(id, height, index)) {
      txs.push_back(m_chain.transactionAt(height, index).tx);
    } else if (checkTxPool && m_pool.has(id)) {
      // The lock is held since has() was asked, so the entry is still there to dereference.
      txs.push_back(m_pool.find(id)->tx);
    } else {
      missed_txs.push_back(id);
    }
  }
}

bool core::getBackwardBlocksSizes(uint32_t fromHeight, std::vector<size_t>& sizes, size_t count) {
  LockedScope lock(*this);
  if (fromHeight >= m_chain.size()) {
    return false;
  }
  // From height 10, a count of 3 starts at 8 and gives heights 8, 9 and 10; a count of 20 starts
  // at 0. The cast loses nothing because count is below fromHeight + 1 in that branch. A count of
  // 0 starts just past fromHeight, so the loop adds nothing.
  const uint32_t first = fromHeight + 1 > count ? fromHeight + 1 - static_cast<uint32_t>(count) : 0;
  for (uint32_t h = first; h <= fromHeight; ++h) {
    sizes.push_back(m_chain.at(h).blockSize);
  }
  return true;
}

// Main chain only: the id of an alternative block gives false and leaves size untouched.
bool core::getBlockSize(const Crypto::Hash& hash, size_t& size) {
  LockedScope lock(*this);
  uint32_t height;
  if (!m_chain.findBlock(hash, height)) {
    return false;
  }
  size = m_chain.at(height).blockSize;
  return true;
}

bool core::getAlreadyGeneratedCoins(const Crypto::Hash& hash, uint64_t& generatedCoins) {
  LockedScope lock(*this);
  uint32_t height;
  if (!m_chain.findBlock(hash, height)) {
    return false;
  }
  generatedCoins = m_chain.at(height).generatedCoins;
  return true;
}

// Needs no lock here, as it reads neither the chain nor the pool and passes everything to
// m_currency.
bool core::getBlockReward(size_t medianSize, size_t currentBlockSize, uint64_t alreadyGeneratedCoins,
                          uint64_t fee, uint32_t height, uint64_t& reward, int64_t& emissionChange) {
  return m_currency.getBlockReward(medianSize, currentBlockSize, alreadyGeneratedCoins, fee, height, reward,
                                   emissionChange);
}

bool core::scanOutputkeysForIndices(const KeyInput& txInToKey,
                                    std::list<std::pair<Crypto::Hash, size_t>>& outputReferences) {
  LockedScope lock(*this);
  const auto& outputs = m_chain.keyOutputs(txInToKey.amount);
  uint64_t index = 0;
  // References are gathered aside first, so an offset past the last output returns false without
  // leaving a partial result in the caller's list.
  std::list<std::pair<Crypto::Hash, size_t>> found;
  for (uint32_t offset : txInToKey.ringOffsets) {
    // Each offset is relative to the previous one: 5, 3, 2 name outputs 5, 8 and 10. The running
    // sum is 64 bits wide, so adding 32-bit offsets does not wrap it back into range.
    index += offset;
    if (index >= outputs.size()) {
      return false;
    }
    const Blockchain::OutputRef& ref = outputs[static_cast<size_t>(index)];
    found.emplace_back(m_chain.transactionAt(ref.height, ref.txIndex).id, ref.outIndex);
  }
  outputReferences.splice(outputReferences.end(), found);
  return true;
}

bool core::getBlockDifficulty(uint32_t height, uint64_t& difficulty) {
  LockedScope lock(*this);
  if (height >= m_chain.size()) {
    return false;
  }
  difficulty = m_chain.at(height).difficulty;
  return true;
}

// The lookup writes the height straight into blockHeight, so callers should use it only when the
// result is true.
bool core::getBlockContainingTx(const Crypto::Hash& txId, Crypto::Hash& blockId, uint32_t& blockHeight) {
  LockedScope lock(*this);
  uint32_t index;
  if (!m_chain.findTransaction(txId, blockHeight, index)) {
    return false;
  }
  blockId = m_chain.at(blockHeight).id;
  return true;
}

bool core::getMultisigOutputReference(const MultisignatureInput& txInMultisig,
                                      std::pair<Crypto::Hash, size_t>& outputReference) {
  LockedScope lock(*this);
  const auto& outputs = m_chain.multisignatureOutputs(txInMultisig.amount);
  // The index must be checked against this amount's multisignature outputs before the reference is
  // read; key outputs are numbered in a separate list.
  if (txInMultisig.outputIndex >= outputs.size()) {
    return false;
  }
  const Blockchain::OutputRef& ref = outputs[txInMultisig.outputIndex];
  outputReference = {m_chain.transactionAt(ref.height, ref.txIndex).id, ref.outIndex};
  return true;
}

bool core::getGeneratedTransactionsNumber(uint32_t height, uint64_t& generatedTransactions) {
  LockedScope lock(*this);
  if (height >= m_chain.size()) {
    return false;
  }
  generatedTransactions = m_chain.at(height).generatedTransactions;
  return true;
}

bool core::getOrphanBlocksByHeight(uint32_t height, std::vector<Block>& blocks) {
  LockedScope lock(*this);
  // The index is ordered by height first, so blocks of one height lie side by side and the walk
  // can stop at the first other height. Finding none still returns true.
  for (auto it = m_alternativeHeights.lower_bound({height, Crypto::Hash()});
       it != m_alternativeHeights.end() && it->first == height; ++it) {
    const AlternativeBlock* alternative = liveAlternative(it->second);
    Block b;
    if (alternative != nullptr && fromBinaryArray(b, alternative->blob)) {
      blocks.push_back(std::move(b));
    }
  }
  return true;
}

// Both ends of the time range are inclusive. The whole chain is scanned under the lock, with no
// early stop, because nothing here assumes that timestamps rise with height.
bool core::getBlocksByTimestamp(uint64_t timestampBegin, uint64_t timestampEnd, uint32_t blocksNumberLimit,
                                std::vector<Block>& blocks, uint32_t& blocksNumberWithinTimestamps) {
  LockedScope lock(*this);
  blocksNumberWithinTimestamps = 0;
  for (uint32_t h = 0; h < m_chain.size(); ++h) {
    const Block& block = m_chain.at(h).block;
    if (block.timestamp >= timestampBegin && block.timestamp <= timestampEnd) {
      ++blocksNumberWithinTimestamps;
      // The limit caps the blocks handed out, not the count: 5 matches with a limit of 2 give 2
      // blocks and a count of 5. Blocks already in the caller's vector use up the limit too.
      if (blocks.size() < blocksNumberLimit) {
        blocks.push_back(block);
      }
    }
  }
  return true;
}

bool core::getPoolTransactionsByTimestamp(uint64_t timestampBegin, uint64_t timestampEnd,
                                          uint32_t transactionsNumberLimit,
                                          std::vector<Transaction>& transactions,
                                          uint64_t& transactionsNumberWithinTimestamps) {
  LockedScope lock(*this);
  transactionsNumberWithinTimestamps = 0;
  for (const TransactionPool::Entry* entry : m_pool.entries()) {
    // Matches on the time the pool entry was received, with both ends included; as with blocks,
    // the count goes on after the limit is reached.
    if (entry->receiveTime >= timestampBegin && entry->receiveTime <= timestampEnd) {
      ++transactionsNumberWithinTimestamps;
      if (transactions.size() < transactionsNumberLimit) {
        transactions.push_back(entry->tx);
      }
    }
  }
  return true;
}

// Parses the extra field of every transaction on the main chain, base transactions included, while
// holding the lock, so the time taken grows with the chain. The pool is not searched.
bool core::getTransactionsByPaymentId(const Crypto::Hash& paymentId, std::vector<Transaction>& transactions) {
  LockedScope lock(*this);
  for (uint32_t h = 0; h < m_chain.size(); ++h) {
    for (const TransactionEntry& entry : m_chain.at(h).transactions) {
      Crypto::Hash found;
      if (getPaymentIdFromTxExtra(entry.tx.extra, found) && found == paymentId) {
        transactions.push_back(entry.tx);
      }
    }
  }
  return true;
}

// Takes no lock and does not check the height itself: the caller must hold the lock and pass a
// height that is on the chain, as getBlock does.
std::unique_ptr<IBlock> core::makeBlockView(uint32_t height) const {
  const BlockEntry& entry = m_chain.at(height);
  std::vector<Transaction> txs;
  for (size_t i = 1; i < entry.transactions.size(); ++i) {
    txs.push_back(entry.transactions[i].tx);
  }
  return std::unique_ptr<IBlock>(new BlockView(entry.block, std::move(txs)));
}

// Returns a null pointer for an id not on the main chain, alternative blocks included, so callers
// must test the result.
std::unique_ptr<IBlock> core::getBlock(const Crypto::Hash& blockId) {
  LockedScope lock(*this);
  uint32_t height;
  if (!m_chain.findBlock(blockId, height)) {
    return std::unique_ptr<IBlock>();
  }
  return makeBlockView(height);
}

}  // namespace Quorvel
