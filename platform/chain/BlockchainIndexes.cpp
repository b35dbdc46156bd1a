/*
 * Maintains in-memory lookups over chain data: transactions by payment ID or timestamp, running
 * transaction totals by height, and orphan blocks by height. Callers feed them through add and
 * remove as blocks and transactions come and go. Entries hold hashes or totals, not the records,
 * so remove derives the key again from what it is given. Most operations return false when there
 * is nothing to do, and duplicates are refused. The hash lists share one pair of helpers, while
 * the totals depend on blocks being added and removed in height order.
 */
#include "chain/BlockchainIndexes.h"

#include <algorithm>

#include "chain/TransactionExtra.h"

namespace Quorvel {

namespace {

bool blockHeight(const Block& block, uint32_t& height) {
  const auto& inputs = block.baseTransaction.inputs;
  if (inputs.empty()) {
    return false;
  }
  // The pointer form of get yields null for another input type instead of throwing. Unlike
  // get_block_height, this keeps a missing base input distinct from height 0.
  const BaseInput* base = boost::get<BaseInput>(&inputs.front());
  if (base == nullptr) {
    return false;
  }
  height = base->height;
  return true;
}

// Erases one occurrence of `hash` from the list under `key`, dropping an emptied list.
template <typename Map, typename Key>
bool eraseFromList(Map& map, const Key& key, const Crypto::Hash& hash) {
  auto it = map.find(key);
  if (it == map.end()) {
    return false;
  }
  auto& list = it->second;
  auto pos = std::find(list.begin(), list.end(), hash);
  if (pos == list.end()) {
    return false;
  }
  list.erase(pos);
  if (list.empty()) {
    // This also destroys the vector that `list` refers to, so nothing may use it afterwards.
    map.erase(it);
  }
  return true;
}

template <typename Map, typename Key>
bool appendList(const Map& map, const Key& key, std::vector<Crypto::Hash>& out) {
  auto it = map.find(key);
  if (it == map.end() || it->second.empty()) {
    return false;
  }
  // Results are added behind whatever `out` already holds; it is not cleared.
  out.insert(out.end(), it->second.begin(), it->second.end());
  return true;
}

}  // namespace

bool PaymentIdIndex::add(const Transaction& transaction) {
  Crypto::Hash paymentId;
  if (!getPaymentIdFromTxExtra(transaction.extra, paymentId)) {
    return false;
  }
  const Crypto::Hash hash = getObjectHash(transaction);
  // operator[] creates a missing entry, but a new list is empty, so the duplicate test cannot
  // match and the hash is pushed.
  auto& list = m_index[paymentId];
  if (std::find(list.begin(), list.end(), hash) != list.end()) {
    return false;
  }
  list.push_back(hash);
  return true;
}

bool PaymentIdIndex::remove(const Transaction& transaction) {
  Crypto::Hash paymentId;
  if (!getPaymentIdFromTxExtra(transaction.extra, paymentId)) {
    return false;
  }
  // The key is read from the transaction's extra again, so it must be the same transaction that
  // was added.
  return eraseFromList(m_index, paymentId, getObjectHash(transaction));
}

bool PaymentIdIndex::find(const Crypto::Hash& paymentId, std::vector<Crypto::Hash>& transactionHashes) const {
  return appendList(m_index, paymentId, transactionHashes);
}

void PaymentIdIndex::clear() {
  m_index.clear();
}

bool TimestampTransactionsIndex::add(uint64_t timestamp, const Crypto::Hash& hash) {
  auto range = m_index.equal_range(timestamp);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == hash) {
      return false;
    }
  }
  // The hint is the end of the equal run, so the hash lands behind earlier ones with the same
  // timestamp.
  m_index.emplace_hint(range.second, timestamp, hash);
  return true;
}

bool TimestampTransactionsIndex::remove(uint64_t timestamp, const Crypto::Hash& hash) {
  auto range = m_index.equal_range(timestamp);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == hash) {
      m_index.erase(it);
      return true;
    }
  }
  return false;
}

bool TimestampTransactionsIndex::find(uint64_t begin, uint64_t end, uint64_t limit,
                                      std::vector<Crypto::Hash>& hashes, uint64_t& countWithin) const {
  // With the bounds swapped, `first` could lie beyond `last` and the loop would run off the end.
  if (begin > end) {
    return false;
  }
  auto first = m_index.lower_bound(begin);
  auto last = m_index.upper_bound(end);
  uint64_t count = 0;
  // The walk goes on past the limit so that the count is complete: five matches with a limit of 2
  // give two hashes and a count of 5. No match still returns true, with a count of 0.
  for (auto it = first; it != last; ++it, ++count) {
    if (count < limit) {
      hashes.push_back(it->second);
    }
  }
  countWithin = count;
  return true;
}

void TimestampTransactionsIndex::clear() {
  m_index.clear();
}

bool GeneratedTransactionsIndex::add(const Block& block) {
  uint32_t height;
  // A gap is refused because each total builds on the one before. With five totals, heights 0 to 5
  // are accepted.
  if (!blockHeight(block, height) || height > m_totals.size()) {
    return false;
  }
  // Adding at a lower height drops the totals from there up: with five totals, height 3 keeps 0 to
  // 2 and then appends its own.
  m_totals.resize(height);
  const uint64_t before = height == 0 ? 0 : m_totals.back();
  // The extra 1 is the base transaction, which is not in the hash list. After a total of 10, a
  // block listing three hashes gives 14.
  m_totals.push_back(before + 1 + block.transactionHashes.size());
  return true;
}

bool GeneratedTransactionsIndex::remove(const Block& block) {
  uint32_t height;
  // Only the topmost block can be removed. The emptiness test comes before size() - 1, which would
  // wrap around at zero.
  if (!blockHeight(block, height) || m_totals.empty() || height != m_totals.size() - 1) {
    return false;
  }
  m_totals.pop_back();
  return true;
}

bool GeneratedTransactionsIndex::find(uint32_t height, uint64_t& generatedTransactions) const {
  if (height >= m_totals.size()) {
    return false;
  }
  // The total counts everything from height 0 up to and including this height.
  generatedTransactions = m_totals[height];
  return true;
}

void GeneratedTransactionsIndex::clear() {
  m_totals.clear();
}

bool OrphanBlocksIndex::add(const Block& block) {
  uint32_t height;
  if (!blockHeight(block, height)) {
    return false;
  }
  const Crypto::Hash hash = get_block_hash(block);
  // One height can hold several competing blocks, so each height keeps a list of hashes in the
  // order they were added.
  auto& list = m_index[height];
  if (std::find(list.begin(), list.end(), hash) != list.end()) {
    return false;
  }
  list.push_back(hash);
  return true;
}

bool OrphanBlocksIndex::remove(const Block& block) {
  uint32_t height;
  if (!blockHeight(block, height)) {
    return false;
  }
  return eraseFromList(m_index, height, get_block_hash(block));
}

bool OrphanBlocksIndex::find(uint32_t height, std::vector<Crypto::Hash>& blockHashes) const {
  return appendList(m_index, height, blockHashes);
}

void OrphanBlocksIndex::clear() {
  m_index.clear();
}

}  // namespace Quorvel
