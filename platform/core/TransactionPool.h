#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chain/ChainTypes.h"

namespace Quorvel {

// Transactions waiting for a block, with the key images and multisignature outputs they
// spend indexed so that a conflict is found in O(1). Conflicting transactions may sit side
// by side (a transaction taken "kept by block" skips the conflict test), so each spend maps
// to a count. Iteration follows arrival order. A value type: the core copies it to restore
// the pool after a failed chain switch. Not thread-safe: used under the core's lock.
class TransactionPool {
public:
  struct Entry {
    Transaction tx;
    Crypto::Hash id = {};
    size_t blobSize = 0;
    uint64_t fee = 0;
    bool keptByBlock = false;
    uint64_t receiveTime = 0;
  };

  size_t size() const { return m_entries.size(); }
  // Sum of the entries' blob sizes.
  size_t bytes() const { return m_bytes; }
  bool has(const Crypto::Hash& id) const { return m_entries.count(id) != 0; }
  // Null when absent; valid until the pool changes.
  const Entry* find(const Crypto::Hash& id) const;

  // False (nothing changes) when a transaction with this id is already there.
  bool add(Entry&& entry);
  // Removes and returns the transaction; false when absent.
  bool take(const Crypto::Hash& id, Entry& entry);
  bool remove(const Crypto::Hash& id);

  bool spendsKeyImage(const Crypto::KeyImage& image) const { return m_keyImages.count(image) != 0; }
  bool spendsMultisignature(uint64_t amount, uint32_t globalIndex) const {
    return m_multisignatures.count({amount, globalIndex}) != 0;
  }

  // Entries in arrival order.
  std::vector<const Entry*> entries() const;

private:
  using MultisignatureKey = std::pair<uint64_t, uint32_t>;

  void countSpends(const Transaction& tx, int delta);

  uint64_t m_nextSequence = 0;
  size_t m_bytes = 0;
  std::unordered_map<Crypto::Hash, std::pair<uint64_t, Entry>> m_entries;  // id -> (sequence, entry)
  std::map<uint64_t, Crypto::Hash> m_order;                                // sequence -> id
  std::unordered_map<Crypto::KeyImage, size_t> m_keyImages;
  std::map<MultisignatureKey, size_t> m_multisignatures;
};

}  // namespace Quorvel
