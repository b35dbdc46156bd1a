/*
 * Keeps lookup indexes over a block storage and updates them block by block. push() numbers the
 * outputs, stores the block, indexes it and prepares its keys; pop() undoes this from the removed
 * entry. Everything goes through SwitchStorage, which passes calls straight to the real storage
 * or, during a switch, overlays them in memory until commit or drop. The per-amount lists depend
 * on blocks being indexed in height order and removed from the top, because a position in a list
 * is an output's global index.
 */
#include "core/Blockchain.h"

#include <algorithm>
#include <ctime>

#include "Common/Math.h"

namespace Quorvel {

namespace {

// The comparison in isUnlocked() is strict, so 500000000 itself already counts as a time.
constexpr uint64_t MAX_BLOCK_NUMBER = 500000000;
constexpr uint8_t UPGRADE_TARGET_VERSION = 2;

// Shared empties let the lookups return a reference for an unknown amount without inserting into
// the maps.
const std::vector<Blockchain::OutputRef> NO_OUTPUTS;
const std::vector<Crypto::RingMember> NO_MEMBERS;

void prepareOneByOne(const std::vector<const Crypto::PublicKey*>& keys, Crypto::RingMember* out) {
  for (size_t i = 0; i < keys.size(); ++i) {
    Crypto::prepare_ring_member(*keys[i], out[i]);
  }
}

}  // namespace

// The detector's view reads m_storage, the overlay, not the storage passed in, so it sees the
// blocks of an open switch. Members are built in declaration order: m_storage, m_view and
// m_upgradeDetector must keep theirs. The indexes stay empty until load() runs.
Blockchain::Blockchain(const Currency& currency, IBlockchainStorage& storage, Logging::ILogger& logger)
    : m_currency(currency),
      m_storage(storage),
      m_view(m_storage),
      m_upgradeDetector(currency, m_view, UPGRADE_TARGET_VERSION, logger),
      m_memberPreparer(prepareOneByOne) {}

bool Blockchain::load() {
  m_blockIndex.clear();
  m_transactionIndex.clear();
  m_spentKeyImages.clear();
  m_spentMultisignatures.clear();
  m_keyOutputs.clear();
  m_multisignatureOutputs.clear();
  // Every key of the stored chain prepared in one go, so the work spreads well.
  std::vector<UnpreparedMember> unprepared;
  // Ascending heights reproduce the global index order. The collected entries point at keys inside
  // the stored blocks, so the storage must not change before prepareMembers() has run.
  for (uint32_t height = 0; height < size(); ++height) {
    indexBlock(height, m_storage.at(height), unprepared);
  }
  prepareMembers(unprepared);
  return m_upgradeDetector.init();
}

// height is left as it was when the id is unknown.
bool Blockchain::findBlock(const Crypto::Hash& id, uint32_t& height) const {
  auto it = m_blockIndex.find(id);
  if (it == m_blockIndex.end()) {
    return false;
  }
  height = it->second;
  return true;
}

bool Blockchain::findTransaction(const Crypto::Hash& id, uint32_t& height, uint32_t& txIndex) const {
  auto it = m_transactionIndex.find(id);
  if (it == m_transactionIndex.end()) {
    return false;
  }
  height = it->second.height;
  txIndex = it->second.txIndex;
  return true;
}

// The reference is good only until the chain changes: removing the last output of an amount erases
// its list.
const std::vector<Blockchain::OutputRef>& Blockchain::keyOutputs(uint64_t amount) const {
  auto it = m_keyOutputs.find(amount);
  return it == m_keyOutputs.end() ? NO_OUTPUTS : it->second.refs;
}

const std::vector<Crypto::RingMember>& Blockchain::keyOutputMembers(uint64_t amount) const {
  auto it = m_keyOutputs.find(amount);
  return it == m_keyOutputs.end() ? NO_MEMBERS : it->second.members;
}

const std::vector<Blockchain::OutputRef>& Blockchain::multisignatureOutputs(uint64_t amount) const {
  auto it = m_multisignatureOutputs.find(amount);
  return it == m_multisignatureOutputs.end() ? NO_OUTPUTS : it->second;
}

bool Blockchain::isUnlocked(uint64_t unlockTime, uint32_t height) const {
  if (unlockTime < MAX_BLOCK_NUMBER) {
    // A block at `height` may spend outputs unlocking up to `delta` blocks later.
    return static_cast<uint64_t>(height) + m_currency.lockedTxAllowedDeltaBlocks() >= unlockTime + 1;
  }
  const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  return now + m_currency.lockedTxAllowedDeltaSeconds() >= unlockTime;
}

uint8_t Blockchain::majorVersionForHeight(uint32_t height) const {
  const uint64_t upgradeHeight = m_upgradeDetector.upgradeHeight();
  // The upgrade height itself still takes the old version; the first block of the new one is at
  // upgradeHeight + 1.
  if (upgradeHeight == UpgradeDetectorBase::UNDEF_HEIGHT || height <= upgradeHeight) {
    return UPGRADE_TARGET_VERSION - 1;
  }
  return UPGRADE_TARGET_VERSION;
}

size_t Blockchain::medianBlockSize(size_t count) const {
  const size_t total = m_storage.size();
  const size_t n = std::min(count, total);
  if (n == 0) {
    return 0;
  }
  std::vector<uint64_t> sizes;
  sizes.reserve(n);
  for (size_t h = total - n; h < total; ++h) {
    sizes.push_back(m_storage.at(h).blockSize);
  }
  return static_cast<size_t>(Common::medianValue(sizes));
}

void Blockchain::difficultyWindow(uint32_t height, size_t count, std::vector<uint64_t>& timestamps,
                                  std::vector<uint64_t>& cumulativeDifficulties) const {
  timestamps.clear();
  cumulativeDifficulties.clear();
  if (empty()) {
    return;
  }
  // A height past the top is clamped to it. Height 9 with count 4 gives first = 6, so blocks 6 to
  // 9; when count exceeds the blocks available the window starts at 0.
  const uint32_t last = std::min(height, size() - 1);
  const uint32_t first = last + 1 > count ? last + 1 - static_cast<uint32_t>(count) : 0;
  for (uint32_t h = first; h <= last; ++h) {
    timestamps.push_back(at(h).block.timestamp);
    cumulativeDifficulties.push_back(at(h).cumulativeDifficulty);
  }
}

void Blockchain::push(BlockEntry&& entry) {
  const uint32_t height = size();
  assignGlobalIndexes(entry);
  // Stored first: when the storage fails nothing is indexed, so the chain stays what is stored.
  m_storage.push(std::move(entry));
  std::vector<UnpreparedMember> unprepared;
  // entry has been moved from, so indexing reads the stored copy, whose keys the unprepared list
  // points into.
  indexBlock(height, m_storage.at(height), unprepared);
  prepareMembers(unprepared);
  m_upgradeDetector.blockAdded();
}

BlockEntry Blockchain::pop() {
  const uint32_t height = size() - 1;
  // Copied, because the reference from at() does not outlive the pop. The storage goes first here
  // too: if it throws, no index has been touched.
  BlockEntry entry = m_storage.at(height);
  m_storage.pop();
  unindexBlock(height, entry);
  m_upgradeDetector.blockRemoved();
  return entry;
}

void Blockchain::SwitchStorage::push(BlockEntry&& entry) {
  if (m_switching) {
    m_above.push_back(std::move(entry));
  } else {
    m_stored.push(std::move(entry));
  }
}

// During a switch a stored block is only hidden by lowering m_kept. With 10 stored, 3 pops give
// m_kept 7, and 4 pushes then make size() 11 while the storage still has 10.
void Blockchain::SwitchStorage::pop() {
  if (!m_switching) {
    m_stored.pop();
  } else if (!m_above.empty()) {
    m_above.pop_back();
  } else {
    --m_kept;
  }
}

void Blockchain::SwitchStorage::begin() {
  m_switching = true;
  m_kept = m_stored.size();
  m_above.clear();
}

void Blockchain::SwitchStorage::commit() {
  // The stored blocks above the kept ones go, then the new ones follow. A crash (or a
  // StorageError) in between leaves the kept blocks and a prefix of the old or of the new
  // blocks above them: one file holds one chain.
  if (!m_switching) {
    return;
  }
  // Cleared before any write, so that if one throws, size() and at() already show the real
  // storage, which commitSwitch() reloads from.
  m_switching = false;
  std::vector<BlockEntry> above = std::move(m_above);
  m_above.clear();
  while (m_stored.size() > m_kept) {
    m_stored.pop();
  }
  for (BlockEntry& entry : above) {
    m_stored.push(std::move(entry));
  }
}

bool Blockchain::SwitchStorage::drop() {
  if (!m_switching) {
    return true;
  }
  // Blocks below m_kept were never touched, so equal sizes and equal ids above them prove the
  // chain is back to what is stored. Popping 3 and pushing back only 2 fails on size.
  bool same = size() == m_stored.size();
  for (size_t i = 0; same && i < m_above.size(); ++i) {
    same = m_above[i].id == m_stored.at(m_kept + i).id;
  }
  m_switching = false;
  m_above.clear();
  return same;
}

void Blockchain::beginSwitch() {
  m_storage.begin();
  m_poppedMembers.clear();
}

void Blockchain::commitSwitch() {
  m_poppedMembers.clear();
  try {
    m_storage.commit();
  } catch (const StorageError&) {
    // The indexes follow what is stored, whatever part of the change got there.
    load();
    throw;
  }
}

void Blockchain::dropSwitch() {
  m_poppedMembers.clear();
  // When the overlay matched the storage, the pops and pushes have already brought the indexes
  // back, and the costly reload is skipped.
  if (!m_storage.drop()) {
    load();
  }
}

// Must run before the block is indexed. added counts this block's own earlier outputs of the same
// kind and amount, which the lists do not hold yet: with 5 key outputs of an amount on the chain,
// two more in this block get 5 and 6.
void Blockchain::assignGlobalIndexes(BlockEntry& entry) const {
  std::map<std::pair<bool, uint64_t>, uint32_t> added;
  for (TransactionEntry& txEntry : entry.transactions) {
    txEntry.globalOutputIndexes.clear();
    for (const TransactionOutput& out : txEntry.tx.outputs) {
      const bool isKey = boost::get<KeyOutput>(&out.target) != nullptr;
      const size_t existing = isKey ? keyOutputs(out.amount).size() : multisignatureOutputs(out.amount).size();
      txEntry.globalOutputIndexes.push_back(static_cast<uint32_t>(existing + added[{isKey, out.amount}]++));
    }
  }
}

void Blockchain::indexBlock(uint32_t height, const BlockEntry& entry, std::vector<UnpreparedMember>& unprepared) {
  m_blockIndex[entry.id] = height;
  for (uint32_t t = 0; t < entry.transactions.size(); ++t) {
    const TransactionEntry& txEntry = entry.transactions[t];
    m_transactionIndex[txEntry.id] = TransactionPlace{height, t};
    for (const auto& input : txEntry.tx.inputs) {
      if (const auto* key = boost::get<KeyInput>(&input)) {
        m_spentKeyImages.insert(key->spentKeyImage);
      } else if (const auto* multisig = boost::get<MultisignatureInput>(&input)) {
        m_spentMultisignatures.insert({multisig->amount, multisig->outputIndex});
      }
    }
    for (uint32_t o = 0; o < txEntry.tx.outputs.size(); ++o) {
      const TransactionOutput& out = txEntry.tx.outputs[o];
      if (const auto* key = boost::get<KeyOutput>(&out.target)) {
        KeyOutputs& list = m_keyOutputs[out.amount];
        // The size before the append is the new output's slot. An empty member is added alongside,
        // keeping refs and members equally long until prepareMembers() fills it.
        unprepared.push_back(UnpreparedMember{&key->key, out.amount, list.refs.size()});
        list.refs.push_back(OutputRef{height, t, o});
        list.members.emplace_back();
      } else {
        m_multisignatureOutputs[out.amount].push_back(OutputRef{height, t, o});
      }
    }
  }
}

// Fills the slots indexBlock() reserved. Keys saved from popped blocks are copied; the rest go to
// the preparer in a single call, with left[i] remembering where prepared[i] belongs.
void Blockchain::prepareMembers(const std::vector<UnpreparedMember>& unprepared) {
  std::vector<const Crypto::PublicKey*> keys;
  std::vector<const UnpreparedMember*> left;
  keys.reserve(unprepared.size());
  left.reserve(unprepared.size());
  for (const UnpreparedMember& member : unprepared) {
    auto popped = m_poppedMembers.find(*member.key);
    if (popped != m_poppedMembers.end()) {
      m_keyOutputs[member.amount].members[member.index] = popped->second;
    } else {
      keys.push_back(member.key);
      left.push_back(&member);
    }
  }
  if (keys.empty()) {
    return;
  }
  std::vector<Crypto::RingMember> prepared(keys.size());
  m_memberPreparer(keys, prepared.data());
  for (size_t i = 0; i < left.size(); ++i) {
    m_keyOutputs[left[i]->amount].members[left[i]->index] = prepared[i];
  }
}

// REQUIRES: entry is the block indexed last. The list lookups are not checked against end(), since
// indexBlock() made a list for each output.
void Blockchain::unindexBlock(uint32_t /*height*/, const BlockEntry& entry) {
  // Reverse order of indexBlock, so per-amount lists lose exactly what this block added.
  for (auto t = entry.transactions.rbegin(); t != entry.transactions.rend(); ++t) {
    const Transaction& tx = t->tx;
    for (auto o = tx.outputs.rbegin(); o != tx.outputs.rend(); ++o) {
      if (const auto* key = boost::get<KeyOutput>(&o->target)) {
        auto it = m_keyOutputs.find(o->amount);
        if (m_storage.switching()) {
          // Going backwards is what makes back() the member of this very key; in forward order a
          // block with two outputs of one amount would save them swapped.
          m_poppedMembers.emplace(key->key, it->second.members.back());
        }
        it->second.refs.pop_back();
        it->second.members.pop_back();
        // Amounts with no outputs left are dropped, so the maps hold no empty lists.
        if (it->second.refs.empty()) {
          m_keyOutputs.erase(it);
        }
      } else {
        auto it = m_multisignatureOutputs.find(o->amount);
        it->second.pop_back();
        if (it->second.empty()) {
          m_multisignatureOutputs.erase(it);
        }
      }
    }
    for (const auto& input : tx.inputs) {
      if (const auto* key = boost::get<KeyInput>(&input)) {
        m_spentKeyImages.erase(key->spentKeyImage);
      } else if (const auto* multisig = boost::get<MultisignatureInput>(&input)) {
        m_spentMultisignatures.erase({multisig->amount, multisig->outputIndex});
      }
    }
    m_transactionIndex.erase(t->id);
  }
  m_blockIndex.erase(entry.id);
}

}  // namespace Quorvel
