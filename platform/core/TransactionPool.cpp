/*
 * Keeps each pending entry in a hash map by id, beside an ordered map from arrival number to id
 * and counts of what the entries spend. Adding and taking update all of these together with the
 * byte total, so they stay in step; removing is taking with the entry thrown away.
 */
#include "core/TransactionPool.h"

namespace Quorvel {

const TransactionPool::Entry* TransactionPool::find(const Crypto::Hash& id) const {
  auto it = m_entries.find(id);
  return it == m_entries.end() ? nullptr : &it->second.second;
}

bool TransactionPool::add(Entry&& entry) {
  if (m_entries.count(entry.id) != 0) {
    return false;
  }
  const uint64_t sequence = m_nextSequence++;
  const Crypto::Hash id = entry.id;
  // The spends and size must be read before the entry is moved from below.
  countSpends(entry.tx, +1);
  m_bytes += entry.blobSize;
  m_order.emplace(sequence, id);
  m_entries.emplace(id, std::make_pair(sequence, std::move(entry)));
  return true;
}

bool TransactionPool::take(const Crypto::Hash& id, Entry& entry) {
  auto it = m_entries.find(id);
  if (it == m_entries.end()) {
    return false;
  }
  countSpends(it->second.second.tx, -1);
  m_bytes -= it->second.second.blobSize;
  m_order.erase(it->second.first);
  entry = std::move(it->second.second);
  m_entries.erase(it);
  return true;
}

bool TransactionPool::remove(const Crypto::Hash& id) {
  Entry entry;
  return take(id, entry);
}

std::vector<const TransactionPool::Entry*> TransactionPool::entries() const {
  std::vector<const Entry*> result;
  result.reserve(m_order.size());
  for (const auto& item : m_order) {
    result.push_back(&m_entries.at(item.second).second);
  }
  return result;
}

void TransactionPool::countSpends(const Transaction& tx, int delta) {
  for (const auto& input : tx.inputs) {
    if (const auto* key = boost::get<KeyInput>(&input)) {
      size_t& count = m_keyImages[key->spentKeyImage];
      // A delta of -1 converts to the largest size_t, so the sum wraps: 2 becomes 1, and 1 becomes
      // 0.
      count += delta;
      // Zero counts are erased because the conflict queries test only whether the key is present.
      if (count == 0) {
        m_keyImages.erase(key->spentKeyImage);
      }
    } else if (const auto* multisig = boost::get<MultisignatureInput>(&input)) {
      const MultisignatureKey key{multisig->amount, multisig->outputIndex};
      size_t& count = m_multisignatures[key];
      count += delta;
      if (count == 0) {
        m_multisignatures.erase(key);
      }
    }
  }
}

}  // namespace Quorvel
