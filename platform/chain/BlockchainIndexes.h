#pragma once

#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "chain/ChainTypes.h"

namespace Quorvel {

// Lookup indexes a node keeps beside its chain: transactions by payment id, ids by
// timestamp, the running number of generated transactions per height and orphan blocks
// by height. Plain values, not thread-safe: the owner guards them with the lock that
// guards its chain. Lookups append to the caller's vector and leave it (and every other
// out value) untouched when they return false.

// Transactions by the payment id carried in their extra.
class PaymentIdIndex {
public:
  // Indexes the transaction under its payment id; false (nothing stored) when its extra
  // carries none, or when this transaction is already indexed under it.
  bool add(const Transaction& transaction);
  // Removes that entry; false when it was not indexed.
  bool remove(const Transaction& transaction);
  // Appends the ids of the transactions with that payment id, in the order they were
  // added; false when there are none.
  bool find(const Crypto::Hash& paymentId, std::vector<Crypto::Hash>& transactionHashes) const;
  void clear();

private:
  std::unordered_map<Crypto::Hash, std::vector<Crypto::Hash>> m_index;
};

// Ids (of blocks or of transactions, as the owner chooses) by a timestamp in seconds.
class TimestampTransactionsIndex {
public:
  // False (nothing stored) when that id is already indexed at that timestamp.
  bool add(uint64_t timestamp, const Crypto::Hash& hash);
  bool remove(uint64_t timestamp, const Crypto::Hash& hash);
  // For begin <= end: `countWithin` becomes the number of ids whose timestamp lies in
  // [begin, end] (both ends included), and the first `limit` of them, in timestamp order
  // (equal timestamps in the order added), are appended to `hashes`; true even when the
  // range holds nothing. False for begin > end.
  bool find(uint64_t begin, uint64_t end, uint64_t limit, std::vector<Crypto::Hash>& hashes,
            uint64_t& countWithin) const;
  void clear();

private:
  std::multimap<uint64_t, Crypto::Hash> m_index;
};

// The number of transactions (base transactions included) in the blocks from height 0
// up to and including each height of the chain it is fed with.
class GeneratedTransactionsIndex {
public:
  // Records the block at its height (its base input). A block at a height already
  // recorded replaces that height and drops every height above it, so feeding the
  // blocks of a switched or cut chain keeps the index equal to that chain. False
  // (nothing changed) when the block has no base input or its height would leave a gap.
  bool add(const Block& block);
  // Drops the block, which must be the highest recorded one; false otherwise.
  bool remove(const Block& block);
  // The running number at that height; false when the height is not recorded.
  bool find(uint32_t height, uint64_t& generatedTransactions) const;
  void clear();

private:
  std::vector<uint64_t> m_totals;  // by height
};

// Ids of blocks that were left off the main chain, by the height they claim.
class OrphanBlocksIndex {
public:
  // False (nothing stored) when the block has no base input or is already indexed.
  bool add(const Block& block);
  bool remove(const Block& block);
  // Appends the ids of the orphans at that height in the order added; false when none.
  bool find(uint32_t height, std::vector<Crypto::Hash>& blockHashes) const;
  void clear();

private:
  std::unordered_map<uint32_t, std::vector<Crypto::Hash>> m_index;
};

}  // namespace Quorvel
