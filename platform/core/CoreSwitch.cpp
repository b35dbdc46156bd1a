// Alternative blocks and chain switches: every block off the main chain is judged by the rules
// of its height on its own branch; one whose branch is not heavier is kept when there is a
// reason to (see Core.h), within its download's room; a heavier one replaces the main chain
// from the fork if every block of it validates, else everything is put back.
#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <unordered_map>

#include "Common/Math.h"
#include "Common/StringTools.h"
#include "Upgrade/UpgradeDetector.h"
#include "chain-records/ChainRecordHashing.h"
#include "chain/TransactionValidation.h"
#include "core/Core.h"
#include "core/CoreLock.h"

namespace Quorvel {

namespace {

// A branch as the upgrade detector walks it: main-chain blocks up to the fork, then the
// branch's own blocks (oldest first). The detector reads only the versions.
class BranchView {
public:
  struct Versions {
    uint8_t majorVersion;
    uint8_t minorVersion;
  };
  struct Item {
    Versions block;
  };

  BranchView(const Blockchain& chain, uint32_t forkHeight, std::vector<Versions> blocks)
      : m_chain(chain), m_mainCount(static_cast<size_t>(forkHeight) + 1), m_blocks(std::move(blocks)) {}

  size_t size() const { return m_mainCount + m_blocks.size(); }
  bool empty() const { return size() == 0; }
  Item operator[](size_t height) const {
    if (height < m_mainCount) {
      const Block& b = m_chain.at(static_cast<uint32_t>(height)).block;
      return Item{{b.majorVersion, b.minorVersion}};
    }
    return Item{m_blocks[height - m_mainCount]};
  }
  Item back() const { return (*this)[size() - 1]; }

private:
  const Blockchain& m_chain;
  size_t m_mainCount;
  std::vector<Versions> m_blocks;
};

}  // namespace

uint8_t core::majorVersionOnBranch(const Crypto::Hash& parentId, uint32_t height) const {
  uint32_t parentHeight;
  if (m_chain.findBlock(parentId, parentHeight) && parentHeight + 1 == m_chain.size()) {
    return m_chain.majorVersionForHeight(height);
  }
  // The votes that count are those of the block's own branch, not the main chain's.
  std::vector<BranchView::Versions> branch;
  Crypto::Hash cursor = parentId;
  for (auto it = m_alternatives.find(cursor); it != m_alternatives.end(); it = m_alternatives.find(cursor)) {
    branch.push_back({it->second.majorVersion, it->second.minorVersion});
    cursor = it->second.parentId;
  }
  uint32_t forkHeight;
  if (!m_chain.findBlock(cursor, forkHeight)) {
    return m_chain.majorVersionForHeight(height);
  }
  std::reverse(branch.begin(), branch.end());
  BranchView view(m_chain, forkHeight, std::move(branch));
  const uint8_t target = BLOCK_MAJOR_VERSION_1 + 1;
  BasicUpgradeDetector<BranchView> detector(m_currency, view, target, m_logger.getLogger());
  if (!detector.init()) {
    // Blocks of the branch were each checked on arrival, so this does not happen; a
    // version nobody can have refuses the block.
    return 0;
  }
  const uint64_t upgradeHeight = detector.upgradeHeight();
  return upgradeHeight == UpgradeDetectorBase::UNDEF_HEIGHT || height <= upgradeHeight ? target - 1 : target;
}

bool core::judgeAlternative(AlternativeBlock& alternative, const Block& b, const std::vector<TransactionEntry>& carried,
                            std::string& error) const {
  // Its size against the limit of its own branch at its height: the base transaction and
  // each listed transaction by its size when known (came with it or in the pool), and at
  // least by the 32 bytes its id takes in the block (no valid transaction is smaller).
  size_t baseSize = 0;
  Crypto::Hash baseId;
  if (!getObjectHash(b.baseTransaction, baseId, baseSize)) {
    error = "base transaction cannot be encoded";
    return false;
  }
  alternative.blockSize = baseSize;
  std::unordered_map<Crypto::Hash, size_t> cameSizes;
  for (const TransactionEntry& entry : carried) {
    cameSizes.emplace(entry.id, entry.blobSize);
  }
  for (const Crypto::Hash& txId : b.transactionHashes) {
    auto came = cameSizes.find(txId);
    const TransactionPool::Entry* pooled = came == cameSizes.end() ? m_pool.find(txId) : nullptr;
    const size_t known = came != cameSizes.end() ? came->second : pooled != nullptr ? pooled->blobSize : 0;
    alternative.blockSize += std::max(known, sizeof(Crypto::Hash));
  }
  const size_t limit = m_currency.maxBlockSize(medianOnBranch(b.parentBlockHash));
  if (alternative.blockSize > limit) {
    error = "block too big (" + std::to_string(alternative.blockSize) + " bytes, at most " +
            std::to_string(limit) + " on its branch)";
    return false;
  }
  // A signature list for each input, as on the main chain: the lists are what the data
  // holds per input, and empty ones cost a byte each on the wire.
  for (const TransactionEntry& entry : carried) {
    if (!checkSignatureLists(entry.tx)) {
      error = "transaction " + Common::podToHex(entry.id) + ": signature lists do not match the inputs";
      return false;
    }
  }
  // The rules of a main-chain block at its height that need no transaction, by its own
  // branch: the cheap ones first, the proof of work last.
  uint64_t baseOutputs = 0;
  const uint32_t parentHeight = alternative.height - 1;
  if (!(m_validator.checkBlockVersion(b, alternative.height,
                                      majorVersionOnBranch(b.parentBlockHash, alternative.height), error) &&
        checkTimestamp(b, b.parentBlockHash, parentHeight, error) &&
        m_validator.checkBaseTransaction(b, alternative.height, baseOutputs, error) &&
        checkProofOfWork(b, alternative.id, alternative.difficulty, error))) {
    return false;
  }
  holdAsReceived(alternative, b, carried);
  return true;
}

void core::holdAsReceived(AlternativeBlock& alternative, const Block& b,
                          const std::vector<TransactionEntry>& transactions, size_t first) {
  // What holding it costs is its bytes and those of the transactions kept with it, and its
  // records.
  alternative.blob = toBinaryArray(b);
  alternative.blob.shrink_to_fit();  // the writer's spare capacity would be held too
  alternative.bytes = alternative.blob.size() + kHeldBlockOverhead;
  alternative.transactionBlobs.clear();
  alternative.transactionBlobs.reserve(transactions.size() > first ? transactions.size() - first : 0);
  for (size_t i = first; i < transactions.size(); ++i) {
    alternative.transactionBlobs.push_back(toBinaryArray(transactions[i].tx));
    alternative.transactionBlobs.back().shrink_to_fit();
    alternative.bytes += alternative.transactionBlobs.back().size() + kHeldTransactionOverhead;
  }
}

bool core::parseHeld(const AlternativeBlock& alternative, Block& b, std::vector<TransactionEntry>& transactions) {
  if (!fromBinaryArray(b, alternative.blob)) {
    return false;
  }
  transactions.clear();
  transactions.reserve(alternative.transactionBlobs.size());
  for (const BinaryArray& blob : alternative.transactionBlobs) {
    TransactionEntry entry;
    Crypto::Hash prefixHash;
    if (!parseAndValidateTransactionFromBinaryArray(blob, entry.tx, entry.id, prefixHash)) {
      return false;
    }
    entry.blobSize = blob.size();
    transactions.push_back(std::move(entry));
  }
  return true;
}

const core::AlternativeBlock* core::liveAlternative(const Crypto::Hash& id) const {
  auto it = m_alternatives.find(id);
  if (it == m_alternatives.end()) {
    return nullptr;
  }
  if (!m_dropsPending) {
    return &it->second;  // nothing is gone
  }
  // Gone: below a doomed block, or rooted on no main-chain block, or its root out of the window.
  const AlternativeBlock* root = &it->second;
  for (;;) {
    if (m_doomed.count(root->id) != 0) {
      return nullptr;
    }
    auto parent = m_alternatives.find(root->parentId);
    if (parent == m_alternatives.end()) {
      break;
    }
    root = &parent->second;
  }
  uint32_t forkHeight;
  if (!m_chain.findBlock(root->parentId, forkHeight)) {
    return nullptr;
  }
  if (m_settings.alternativeWindow != 0 &&
      static_cast<uint64_t>(root->height) + m_settings.alternativeWindow <= m_chain.size() - 1) {
    return nullptr;
  }
  return &it->second;
}

void core::addAlternativeBlock(const Block& b, const Crypto::Hash& id, uint32_t parentHeight,
                               uint64_t parentCumulativeDifficulty, block_verification_context& bvc,
                               std::vector<TransactionEntry>* carried, uint64_t download) {
  AlternativeBlock alternative;
  alternative.id = id;
  alternative.parentId = b.parentBlockHash;
  alternative.height = parentHeight + 1;
  alternative.timestamp = b.timestamp;
  alternative.majorVersion = b.majorVersion;
  alternative.minorVersion = b.minorVersion;
  alternative.difficulty = difficultyForChild(b.parentBlockHash, parentHeight);
  alternative.cumulativeDifficulty = parentCumulativeDifficulty + alternative.difficulty;
  std::vector<TransactionEntry> came;
  if (carried != nullptr) {
    came = std::move(*carried);
    carried->clear();
  }

  // Judged before anything counts its depth or its work: a block breaking a rule is refused
  // however deep it is. (The replay core judges a heavier block only as the switch pushes it,
  // as its scenarios expect: a switch failing below it does not make it fail.)
  const bool heavier = alternative.cumulativeDifficulty > m_chain.top().cumulativeDifficulty;
  std::string error;
  if (m_settings.alternativesOnlyForDownloads || !heavier) {
    if (!judgeAlternative(alternative, b, came, error)) {
      m_logger(Logging::DEBUGGING) << "Alternative block " << Common::podToHex(id) << " refused: " << error;
      bvc.verificationFailed = true;
      return;
    }
  } else {
    alternative.blob = toBinaryArray(b);
    for (const TransactionEntry& entry : came) {
      alternative.transactionBlobs.push_back(toBinaryArray(entry.tx));
    }
  }

  // Too deep below the top to be worth keeping (not a fault of the block).
  const uint32_t topHeight = m_chain.size() - 1;
  if (m_settings.alternativeWindow != 0 &&
      static_cast<uint64_t>(alternative.height) + m_settings.alternativeWindow <= topHeight) {
    m_logger(Logging::DEBUGGING) << "Alternative block " << Common::podToHex(id) << " at height "
                                 << alternative.height << " is too deep below the top; not kept";
    bvc.notKept = true;
    return;
  }

  if (heavier) {
    // Heavier: the branch from the fork to this block takes over if all of it validates.
    std::vector<AlternativeBlock> branch;
    branch.push_back(std::move(alternative));
    uint32_t forkHeight;
    while (!m_chain.findBlock(branch.back().parentId, forkHeight)) {
      auto parent = m_alternatives.find(branch.back().parentId);
      if (parent == m_alternatives.end()) {
        // A block of the branch is held no more: the arriving block is an orphan.
        m_logger(Logging::DEBUGGING) << "Block " << Common::podToHex(id) << " is heavier but its branch is not held";
        bvc.markedAsOrphaned = true;
        judgeAsLoose(came);
        return;
      }
      branch.push_back(parent->second);
    }
    std::reverse(branch.begin(), branch.end());
    switchToBranch(branch, bvc);
    return;
  }

  // Not heavier (a tie keeps the first chain): kept when there is a reason to. What came
  // with it may be mined on the main chain too, judged as its own.
  size_t room = 0;
  if (m_settings.alternativesOnlyForDownloads && download == 0) {
    m_logger(Logging::DEBUGGING) << "Alternative block " << Common::podToHex(id) << " at height "
                                 << alternative.height << " not kept: lighter and not asked for";
    bvc.notKept = true;
  } else if (m_alternatives.count(id) != 0) {
    // Gone and not dropped yet: its drop is under way.
    bvc.notKept = true;
  } else if (download != 0 &&
             !fitsDownload(b.parentBlockHash, alternative.bytes, alternative.cumulativeDifficulty, download, room)) {
    m_logger(Logging::DEBUGGING) << "Alternative block " << Common::podToHex(id) << " at height "
                                 << alternative.height << " not kept: no room for download " << download;
    bvc.notKept = true;
  } else {
    storeAlternative(std::move(alternative));
    if (download != 0) {
      holdWithAncestors(id, download, room);
    }
    m_pending.messages.emplace_back(NewAlternativeBlockMessage(id));
  }
  judgeAsLoose(came);
}

void core::storeAlternative(AlternativeBlock&& alternative) {
  const Crypto::Hash id = alternative.id;
  const Crypto::Hash parentId = alternative.parentId;
  const uint32_t height = alternative.height;
  alternative.downloads.clear();
  if (m_alternatives.emplace(id, std::move(alternative)).second) {
    m_alternativeHeights.emplace(height, id);
    m_alternativeChildren[parentId].insert(id);
  }
}

void core::eraseAlternative(const Crypto::Hash& id) {
  auto it = m_alternatives.find(id);
  if (it == m_alternatives.end()) {
    return;
  }
  const AlternativeBlock& alternative = it->second;
  for (uint64_t download : alternative.downloads) {
    auto held = m_downloads.find(download);
    if (held != m_downloads.end()) {
      held->second.bytes -= alternative.bytes;
      held->second.blocks.erase({alternative.height, id});
      if (held->second.blocks.empty()) {
        m_downloads.erase(held);
      }
    }
  }
  m_alternativeHeights.erase({alternative.height, id});
  auto siblings = m_alternativeChildren.find(alternative.parentId);
  if (siblings != m_alternativeChildren.end()) {
    siblings->second.erase(id);
    if (siblings->second.empty()) {
      m_alternativeChildren.erase(siblings);
    }
  }
  if (m_sliceGraveyard != nullptr) {
    m_sliceGraveyard->push_back(m_alternatives.extract(it));
  } else {
    m_alternatives.erase(it);
  }
}

void core::forgetAlternativeSubtree(const Crypto::Hash& id) {
  if (m_alternatives.count(id) == 0) {
    return;
  }
  m_doomed.insert(id);
  m_dropsPending = true;
  ++m_dropsRequested;
}

size_t core::roomForBranch(const Crypto::Hash& parentId, uint64_t cumulativeDifficulty) const {
  // The work of the branch above its fork, in main blocks at the main chain's difficulty:
  // the first is free (a stale block costs one), each further one earns a block at the
  // branch's limit with its records, so an honest branch of blocks at its limit fits
  // wherever it forks within the window, and junk costing no work gets the room alone.
  Crypto::Hash cursor = parentId;
  for (auto it = m_alternatives.find(cursor); it != m_alternatives.end(); it = m_alternatives.find(cursor)) {
    cursor = it->second.parentId;
  }
  uint32_t forkHeight;
  const uint64_t mainDifficulty = std::max<uint64_t>(m_chain.top().difficulty, 1);
  if (!m_chain.findBlock(cursor, forkHeight) || cumulativeDifficulty <= m_chain.at(forkHeight).cumulativeDifficulty) {
    return m_settings.downloadRoomBytes;
  }
  const uint64_t blocks = (cumulativeDifficulty - m_chain.at(forkHeight).cumulativeDifficulty) / mainDifficulty;
  if (blocks <= 1) {
    return m_settings.downloadRoomBytes;
  }
  const uint64_t perBlock = 2 * static_cast<uint64_t>(m_currency.maxBlockSize(medianOnBranch(parentId)));
  const uint64_t earned = blocks - 1 > UINT64_MAX / perBlock ? UINT64_MAX : (blocks - 1) * perBlock;
  return static_cast<size_t>(std::min<uint64_t>(SIZE_MAX - m_settings.downloadRoomBytes, earned)) +
         m_settings.downloadRoomBytes;
}

bool core::fitsDownload(const Crypto::Hash& parentId, size_t extraBytes, uint64_t cumulativeDifficulty,
                        uint64_t download, size_t& room) const {
  auto held = m_downloads.find(download);
  if (held == m_downloads.end() && m_settings.downloadCount != 0 && m_downloads.size() >= m_settings.downloadCount) {
    return false;
  }
  room = 0;
  if (m_settings.downloadRoomBytes == 0) {
    return true;
  }
  room = roomForBranch(parentId, cumulativeDifficulty);
  size_t bytes = (held != m_downloads.end() ? held->second.bytes : 0) + extraBytes;
  // The held ancestors this download does not hold yet come with it. Each is charged once
  // to a download, so over a download's blocks this walk is paid once.
  for (auto it = m_alternatives.find(parentId); it != m_alternatives.end() && bytes <= room;
       it = m_alternatives.find(it->second.parentId)) {
    const std::vector<uint64_t>& holders = it->second.downloads;
    if (std::find(holders.begin(), holders.end(), download) != holders.end()) {
      break;
    }
    bytes += it->second.bytes;
  }
  return bytes <= room;
}

void core::holdWithAncestors(const Crypto::Hash& id, uint64_t download, size_t room) {
  Download& held = m_downloads[download];
  for (auto it = m_alternatives.find(id); it != m_alternatives.end(); it = m_alternatives.find(it->second.parentId)) {
    std::vector<uint64_t>& holders = it->second.downloads;
    if (std::find(holders.begin(), holders.end(), download) != holders.end()) {
      break;
    }
    holders.push_back(download);
    held.bytes += it->second.bytes;
    held.blocks.emplace(it->second.height, it->first);
  }
  if (held.blocks.empty()) {
    m_downloads.erase(download);
  } else {
    held.room = room;
  }
}

bool core::holdForDownloadLocked(const Crypto::Hash& id, uint64_t download) {
  const AlternativeBlock* alternative = download == 0 ? nullptr : liveAlternative(id);
  if (alternative == nullptr) {
    return false;
  }
  const std::vector<uint64_t>& holders = alternative->downloads;
  if (std::find(holders.begin(), holders.end(), download) != holders.end()) {
    return true;
  }
  size_t room = 0;
  if (!fitsDownload(alternative->parentId, alternative->bytes, alternative->cumulativeDifficulty, download, room)) {
    return false;
  }
  holdWithAncestors(id, download, room);
  return true;
}

bool core::holdForDownload(const Crypto::Hash& id, uint64_t download) {
  LockedScope lock(*this);
  return holdForDownloadLocked(id, download);
}

void core::inSlices(const std::function<bool()>& slice) {
  for (;;) {
    bool more = false;
    bool nested = false;
    uint64_t taken = 0;
    // The records the slice drops are freed after the lock is released: freeing much memory
    // can take the allocator long (returning pages to the system).
    std::vector<decltype(m_alternatives)::node_type> graveyard;
    {
      std::unique_lock<std::recursive_mutex> lock(m_mutex);
      nested = m_lockDepth != 0;
      ++m_lockDepth;
      taken = ++m_lockTaken;
      auto* outer = m_sliceGraveyard;
      m_sliceGraveyard = nested ? outer : &graveyard;
      more = slice();
      m_sliceGraveyard = outer;
      --m_lockDepth;
    }
    graveyard.clear();
    if (!more) {
      return;
    }
    // A call waiting for the lock goes first (a caller holding it already lets nobody in).
    while (!nested && m_lockWaiters.load() != 0 && m_lockTaken.load() == taken) {
      std::this_thread::yield();
    }
  }
}

bool core::endDownloadSlice(uint64_t download) {
  auto held = m_downloads.find(download);
  if (held == m_downloads.end()) {
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(kDropSliceMicroseconds);
  // Highest first: a block held by this download alone has only such blocks above it (a
  // download holding a block holds its held ancestors), so each goes after its children.
  for (size_t step = 1;; ++step) {
    if (held->second.blocks.empty()) {
      m_downloads.erase(held);
      return false;
    }
    if (step % 64 == 0 && std::chrono::steady_clock::now() > deadline) {
      return true;
    }
    const std::pair<uint32_t, Crypto::Hash> last = *held->second.blocks.rbegin();
    auto it = m_alternatives.find(last.second);
    if (it == m_alternatives.end()) {
      held->second.blocks.erase(last);  // not reached: the store keeps the two in step
      continue;
    }
    std::vector<uint64_t>& holders = it->second.downloads;
    if (holders.size() == 1 && m_settings.alternativesOnlyForDownloads) {
      // Held by none once this download lets go: dropped (the replay core keeps every alternative).
      eraseAlternative(last.second);
      held = m_downloads.find(download);
      if (held == m_downloads.end()) {
        return false;
      }
    } else {
      holders.erase(std::remove(holders.begin(), holders.end(), download), holders.end());
      held->second.bytes -= it->second.bytes;
      held->second.blocks.erase(last);
    }
  }
}

void core::endDownload(uint64_t download) {
  inSlices([this, download] { return endDownloadSlice(download); });
}

bool core::seedGoneDrop() {
  for (auto it = m_doomed.begin(); it != m_doomed.end();) {
    if (m_alternatives.count(*it) != 0) {
      m_dropStack.push_back(*it);
      return true;
    }
    it = m_doomed.erase(it);
  }
  for (auto it = m_poppedParents.begin(); it != m_poppedParents.end();) {
    auto children = m_alternativeChildren.find(*it);
    uint32_t height;
    if (children == m_alternativeChildren.end() || children->second.empty() || m_chain.findBlock(*it, height)) {
      it = m_poppedParents.erase(it);
      continue;
    }
    m_dropStack.push_back(*children->second.begin());
    return true;
  }
  // The lowest held block is a root: out of the window, it goes with its descendants.
  if (m_settings.alternativeWindow != 0 && !m_alternativeHeights.empty() &&
      static_cast<uint64_t>(m_alternativeHeights.begin()->first) + m_settings.alternativeWindow <=
          m_chain.size() - 1) {
    m_dropStack.push_back(m_alternativeHeights.begin()->second);
    return true;
  }
  return false;
}

bool core::dropGoneSlice() {
  if (!m_dropsPending) {
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(kDropSliceMicroseconds);
  for (size_t step = 1;; ++step) {
    if (step % 64 == 0 && std::chrono::steady_clock::now() > deadline) {
      return true;
    }
    if (m_dropStack.empty()) {
      if (!seedGoneDrop()) {
        m_dropsPending = false;
        return false;
      }
      continue;
    }
    // Depth first from a gone root: a block goes once its children have.
    const Crypto::Hash id = m_dropStack.back();
    if (m_alternatives.count(id) == 0) {
      m_dropStack.pop_back();
      continue;
    }
    auto children = m_alternativeChildren.find(id);
    if (children != m_alternativeChildren.end() && !children->second.empty()) {
      m_dropStack.push_back(*children->second.begin());
      continue;
    }
    eraseAlternative(id);
    m_dropStack.pop_back();
  }
}

void core::drainDrops() {
  inSlices([this] { return dropGoneSlice(); });
}

size_t core::downloadBytes(uint64_t download) {
  LockedScope lock(*this);
  auto held = m_downloads.find(download);
  return held == m_downloads.end() ? 0 : held->second.bytes;
}

size_t core::downloadRoom(uint64_t download) {
  LockedScope lock(*this);
  auto held = m_downloads.find(download);
  return held == m_downloads.end() ? 0 : held->second.room;
}

size_t core::invalidBlocksKept() {
  LockedScope lock(*this);
  return m_invalidBlocks.size();
}

size_t core::failedSwitches() {
  LockedScope lock(*this);
  return m_failedSwitches;
}

size_t core::downloadsHolding() {
  LockedScope lock(*this);
  return m_downloads.size();
}

std::string core::checkStore() {
  drainDrops();
  LockedScope lock(*this);
  for (uint32_t h = 1; h < m_chain.size(); ++h) {
    if (m_chain.at(h).block.parentBlockHash != m_chain.at(h - 1).id) {
      return "main block " + std::to_string(h) + " does not name the one below it";
    }
  }
  if (m_alternativeHeights.size() != m_alternatives.size()) {
    return "heights index out of step";
  }
  const uint64_t topHeight = m_chain.empty() ? 0 : m_chain.size() - 1;
  size_t indexed = 0;
  for (const auto& item : m_alternativeChildren) {
    indexed += item.second.size();
    for (const Crypto::Hash& child : item.second) {
      auto it = m_alternatives.find(child);
      if (it == m_alternatives.end() || it->second.parentId != item.first) {
        return "children index names a block not held under that parent";
      }
    }
  }
  if (indexed != m_alternatives.size()) {
    return "children index out of step";
  }
  for (const auto& item : m_alternatives) {
    const AlternativeBlock& alternative = item.second;
    uint32_t parentHeight;
    const bool mainParent = m_chain.findBlock(alternative.parentId, parentHeight);
    auto parent = m_alternatives.find(alternative.parentId);
    if (!mainParent && parent == m_alternatives.end()) {
      return "a held block without its parent";
    }
    if (alternative.height != (mainParent ? parentHeight : parent->second.height) + 1) {
      return "a held block at the wrong height";
    }
    if (m_settings.alternativeWindow != 0 && alternative.height + m_settings.alternativeWindow <= topHeight) {
      return "a held block out of the window";
    }
    if (m_alternativeHeights.count({alternative.height, item.first}) == 0) {
      return "a held block missing from the heights index";
    }
    if (m_settings.alternativesOnlyForDownloads && alternative.downloads.empty()) {
      return "a held block no download holds";
    }
    size_t bytes = alternative.blob.size() + kHeldBlockOverhead;
    for (const BinaryArray& blob : alternative.transactionBlobs) {
      bytes += blob.size() + kHeldTransactionOverhead;
    }
    if (bytes != alternative.bytes) {
      return "a held block charged other than what it holds";
    }
    for (uint64_t download : alternative.downloads) {
      auto held = m_downloads.find(download);
      if (held == m_downloads.end() || held->second.blocks.count({alternative.height, item.first}) == 0) {
        return "a held block's download does not count it";
      }
      // With the node's rule only: the replay core keeps what a switch pops, held by no
      // download, under blocks a download holds.
      if (m_settings.alternativesOnlyForDownloads && parent != m_alternatives.end() &&
          std::find(parent->second.downloads.begin(), parent->second.downloads.end(), download) ==
              parent->second.downloads.end()) {
        return "a download holds a block but not its held parent";
      }
    }
  }
  if (m_settings.downloadCount != 0 && m_downloads.size() > m_settings.downloadCount) {
    return "more downloads hold blocks than the count";
  }
  for (const auto& item : m_downloads) {
    size_t bytes = 0;
    for (const auto& block : item.second.blocks) {
      auto it = m_alternatives.find(block.second);
      if (it == m_alternatives.end() || it->second.height != block.first) {
        return "a download counts a block not held";
      }
      bytes += it->second.bytes;
    }
    if (item.second.blocks.empty() || bytes != item.second.bytes) {
      return "a download's bytes out of step";
    }
    if (m_settings.downloadRoomBytes != 0 && (bytes > item.second.room || item.second.room < m_settings.downloadRoomBytes)) {
      return "a download over its room";
    }
  }
  return std::string();
}

void core::boundAlternatives() {
  // Gone at once for every lookup (liveAlternative); dropped in slices once the lock is released.
  if (m_settings.alternativeWindow != 0 && !m_alternativeHeights.empty() &&
      static_cast<uint64_t>(m_alternativeHeights.begin()->first) + m_settings.alternativeWindow <=
          m_chain.size() - 1) {
    m_dropsPending = true;
    ++m_dropsRequested;
  }
}

size_t core::medianOnBranch(const Crypto::Hash& parentId) const {
  const size_t window = m_currency.blockRewardWindow();
  std::vector<uint64_t> sizes;
  Crypto::Hash cursor = parentId;
  for (auto it = m_alternatives.find(cursor); it != m_alternatives.end() && sizes.size() < window;
       it = m_alternatives.find(cursor)) {
    sizes.push_back(it->second.blockSize);
    cursor = it->second.parentId;
  }
  uint32_t height;
  if (m_chain.findBlock(cursor, height)) {
    for (uint64_t h = height + 1; h-- > 0 && sizes.size() < window;) {
      sizes.push_back(m_chain.at(static_cast<uint32_t>(h)).blockSize);
    }
  }
  return sizes.empty() ? 0 : static_cast<size_t>(Common::medianValue(sizes));
}

void core::switchToBranch(std::vector<AlternativeBlock>& branch, block_verification_context& bvc) {
  uint32_t forkHeight = 0;
  m_chain.findBlock(branch.front().parentId, forkHeight);
  const TransactionPool savedPool = m_pool;
  const Notifications savedPending = m_pending;

  // Nothing is written until the whole branch has validated: a switch that fails leaves the
  // stored chain untouched, and one that succeeds writes only the heights that changed.
  // Anything escaping before the commit (no storage is written, so only memory can fail)
  // leaves the chain as stored.
  struct OpenSwitch {
    Blockchain& chain;
    ~OpenSwitch() {
      try {
        chain.dropSwitch();
      } catch (...) {
      }
    }
  } openSwitch{m_chain};
  m_chain.beginSwitch();
  std::vector<BlockEntry> popped;  // newest first
  while (m_chain.size() - 1 > forkHeight) {
    popped.push_back(m_chain.pop());
    returnToPool(popped.back());
  }

  size_t pushed = 0;
  std::string error;
  for (; pushed < branch.size(); ++pushed) {
    // Parsed again one at a time: a branch held as received stays so while it is pushed.
    Block block;
    std::vector<TransactionEntry> transactions;
    if (!parseHeld(branch[pushed], block, transactions)) {
      error = "held block no longer parses";
      break;
    }
    if (!pushMainBlock(block, branch[pushed].id, error, &transactions)) {
      break;
    }
  }

  if (pushed == branch.size()) {
    m_chain.commitSwitch();
    std::vector<Crypto::Hash> fromCommonRoot{m_chain.at(forkHeight).id};
    // On the main chain now: out of the store and every download's room. Their held
    // children stay, their parent now on the main chain.
    for (const AlternativeBlock& block : branch) {
      eraseAlternative(block.id);
      fromCommonRoot.push_back(block.id);
    }
    if (m_settings.alternativesOnlyForDownloads) {
      // Nobody asked for the popped blocks: not kept, nor what was held on them (gone at
      // once, dropped in slices once the lock is released).
      for (const BlockEntry& entry : popped) {
        if (m_alternativeChildren.count(entry.id) != 0) {
          m_poppedParents.insert(entry.id);
          m_dropsPending = true;
          ++m_dropsRequested;
        }
      }
    } else {
      // Kept as alternatives; blocks held on them find their parent among them.
      for (BlockEntry& entry : popped) {
        AlternativeBlock alternative;
        alternative.id = entry.id;
        alternative.parentId = entry.block.parentBlockHash;
        alternative.height = static_cast<uint32_t>(get_block_height(entry.block));
        alternative.timestamp = entry.block.timestamp;
        alternative.majorVersion = entry.block.majorVersion;
        alternative.minorVersion = entry.block.minorVersion;
        alternative.difficulty = entry.difficulty;
        alternative.cumulativeDifficulty = entry.cumulativeDifficulty;
        alternative.blockSize = entry.blockSize;
        holdAsReceived(alternative, entry.block, entry.transactions, 1);  // the base is in the block
        storeAlternative(std::move(alternative));
      }
    }
    dropLooseTransactionsInvalidOnTheChain();
    boundPool();
    boundAlternatives();
    m_logger(Logging::INFO) << "Switched to a branch of " << branch.size() << " blocks at height "
                            << forkHeight + 1;
    bvc.addedToMainChain = true;
    bvc.switchedToAltChain = true;
    m_pending.messages.emplace_back(ChainSwitchMessage(std::move(fromCommonRoot)));
    m_pending.blockchainUpdated = true;
    return;
  }

  // Undo: the old chain and pool come back exactly; blocks of the branch below the
  // failing one stay alternatives; the failing one and its descendants go.
  m_logger(Logging::DEBUGGING) << "Chain switch failed at block " << Common::podToHex(branch[pushed].id)
                               << ": " << error;
  for (size_t i = 0; i < pushed; ++i) {
    m_chain.pop();
  }
  for (auto it = popped.rbegin(); it != popped.rend(); ++it) {
    m_chain.push(std::move(*it));
  }
  m_chain.dropSwitch();
  ++m_failedSwitches;
  m_pool = savedPool;
  m_pending = savedPending;
  const bool arrivingBlockFailed = pushed + 1 == branch.size();
  if (m_settings.alternativesOnlyForDownloads) {
    // The failing block and the branch above it are refused at once when offered again, and
    // whoever offered the branch is at fault, whichever of its blocks came last. The failing
    // block is remembered last, so it stays longest.
    for (size_t i = branch.size(); i-- > pushed;) {
      rememberInvalid(branch[i].id);
    }
    bvc.verificationFailed = true;
    bvc.branchInvalid = true;
  }
  forgetAlternativeSubtree(branch[pushed].id);
  if (arrivingBlockFailed) {
    bvc.verificationFailed = true;
  }
}

void core::rememberInvalid(const Crypto::Hash& id) {
  if (!m_invalidBlocks.insert(id).second) {
    return;
  }
  m_invalidOrder.push_back(id);
  if (m_invalidOrder.size() > kInvalidBlocksKept) {
    m_invalidBlocks.erase(m_invalidOrder.front());
    m_invalidOrder.pop_front();
  }
}

bool core::refuseInvalidBranch(const Block& b, const Crypto::Hash& id, block_verification_context& bvc) {
  if (m_invalidBlocks.count(id) == 0 && m_invalidBlocks.count(b.parentBlockHash) == 0) {
    return false;
  }
  // A child of a remembered block is refused too but not remembered: its own children find
  // no parent (orphans, no switch), and children flooded in cannot push the failing block out.
  m_logger(Logging::DEBUGGING) << "Block " << Common::podToHex(id) << " refused: its branch failed a chain switch";
  bvc.verificationFailed = true;
  bvc.branchInvalid = true;
  return true;
}

uint64_t core::difficultyForChild(const Crypto::Hash& parentId, uint32_t parentHeight) const {
  if (m_settings.fixedDifficulty) {
    return 1;
  }
  // The branch's own recent blocks (alternatives first, newest first), then the main chain
  // below the fork.
  const size_t count = m_currency.difficultyBlocksCount();
  std::vector<uint64_t> timestamps;
  std::vector<uint64_t> cumulative;
  Crypto::Hash cursor = parentId;
  uint32_t mainHeight = parentHeight;
  for (auto it = m_alternatives.find(cursor); it != m_alternatives.end() && timestamps.size() < count;
       it = m_alternatives.find(cursor)) {
    timestamps.push_back(it->second.timestamp);
    cumulative.push_back(it->second.cumulativeDifficulty);
    cursor = it->second.parentId;
    mainHeight = it->second.height - 1;
  }
  std::reverse(timestamps.begin(), timestamps.end());
  std::reverse(cumulative.begin(), cumulative.end());
  if (timestamps.size() < count) {
    std::vector<uint64_t> mainTimestamps;
    std::vector<uint64_t> mainCumulative;
    m_chain.difficultyWindow(mainHeight, count - timestamps.size(), mainTimestamps, mainCumulative);
    timestamps.insert(timestamps.begin(), mainTimestamps.begin(), mainTimestamps.end());
    cumulative.insert(cumulative.begin(), mainCumulative.begin(), mainCumulative.end());
  }
  return m_currency.nextDifficulty(timestamps, cumulative);
}

}  // namespace Quorvel
