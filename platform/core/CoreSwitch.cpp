// Alternative blocks and chain switches: a branch that is not heavier than the main chain is
// checked on arrival and kept; a heavier one replaces the main chain from the fork if every
// block of it validates, else everything is put back.
#include <algorithm>
#include <cstring>
#include <set>
#include <unordered_map>

#include "Common/Math.h"
#include "Common/StringTools.h"
#include "Upgrade/UpgradeDetector.h"
#include "core/Core.h"
#include "core/CoreLock.h"

namespace Quorvel {

namespace {

// A branch as the upgrade detector walks it: main-chain blocks up to the fork, then the
// branch's own blocks (oldest first).
class BranchView {
public:
  struct Item {
    const Block& block;
  };

  BranchView(const Blockchain& chain, uint32_t forkHeight, std::vector<const Block*> blocks)
      : m_chain(chain), m_mainCount(static_cast<size_t>(forkHeight) + 1), m_blocks(std::move(blocks)) {}

  size_t size() const { return m_mainCount + m_blocks.size(); }
  bool empty() const { return size() == 0; }
  Item operator[](size_t height) const {
    return height < m_mainCount ? Item{m_chain.at(static_cast<uint32_t>(height)).block}
                                : Item{*m_blocks[height - m_mainCount]};
  }
  Item back() const { return (*this)[size() - 1]; }

private:
  const Blockchain& m_chain;
  size_t m_mainCount;
  std::vector<const Block*> m_blocks;
};

}  // namespace

uint8_t core::majorVersionOnBranch(const Crypto::Hash& parentId, uint32_t height) const {
  uint32_t parentHeight;
  if (m_chain.findBlock(parentId, parentHeight) && parentHeight + 1 == m_chain.size()) {
    return m_chain.majorVersionForHeight(height);
  }
  // The votes that count are those of the block's own branch, not the main chain's.
  std::vector<const Block*> branch;
  Crypto::Hash cursor = parentId;
  for (auto it = m_alternatives.find(cursor); it != m_alternatives.end(); it = m_alternatives.find(cursor)) {
    branch.push_back(&it->second.block);
    cursor = it->second.block.parentBlockHash;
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

void core::addAlternativeBlock(const Block& b, const Crypto::Hash& id, uint32_t parentHeight,
                               uint64_t parentCumulativeDifficulty, block_verification_context& bvc,
                               std::vector<TransactionEntry>* carried) {
  AlternativeBlock alternative;
  alternative.block = b;
  alternative.id = id;
  alternative.height = parentHeight + 1;
  alternative.difficulty = difficultyForChild(b.parentBlockHash, parentHeight);
  alternative.cumulativeDifficulty = parentCumulativeDifficulty + alternative.difficulty;
  if (carried != nullptr) {
    alternative.transactions = std::move(*carried);
    carried->clear();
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

  // Its size against the limit of its own branch at its height: the base transaction and
  // each listed transaction by its size when known (came with it or in the pool), and at
  // least by the 32 bytes its id takes in the block (no valid transaction is smaller), so
  // that what a kept block costs stays within twice its limit however little is known.
  std::string error;
  size_t baseSize = 0;
  Crypto::Hash baseId;
  if (!getObjectHash(b.baseTransaction, baseId, baseSize)) {
    error = "base transaction cannot be encoded";
  }
  alternative.blockSize = baseSize;
  std::unordered_map<Crypto::Hash, size_t> cameSizes;
  for (const TransactionEntry& entry : alternative.transactions) {
    cameSizes.emplace(entry.id, entry.blobSize);
  }
  for (const Crypto::Hash& txId : b.transactionHashes) {
    auto came = cameSizes.find(txId);
    const TransactionPool::Entry* pooled = came == cameSizes.end() ? m_pool.find(txId) : nullptr;
    const size_t known = came != cameSizes.end() ? came->second : pooled != nullptr ? pooled->blobSize : 0;
    alternative.blockSize += std::max(known, sizeof(Crypto::Hash));
  }
  const size_t limit = m_currency.maxBlockSize(medianOnBranch(b.parentBlockHash));
  if (error.empty() && alternative.blockSize > limit) {
    error = "block too big (" + std::to_string(alternative.blockSize) + " bytes, at most " +
            std::to_string(limit) + " on its branch)";
  }
  alternative.bytes = getObjectBinarySize(b);
  for (const TransactionEntry& entry : alternative.transactions) {
    alternative.bytes += entry.blobSize;
  }
  alternative.cost = alternativeCost(alternative.bytes, limit);

  if (!error.empty() || alternative.cumulativeDifficulty <= m_chain.top().cumulativeDifficulty) {
    // Not heavier (a tie keeps the first chain): arrival checks only; its transactions
    // are judged if the branch ever takes over.
    uint64_t baseOutputs = 0;
    if (!error.empty() ||
        !m_validator.checkBlockVersion(b, alternative.height,
                                       majorVersionOnBranch(b.parentBlockHash, alternative.height), error) ||
        !checkTimestamp(b, alternative.height, true, error) ||
        !checkProofOfWork(b, id, alternative.difficulty, error) ||
        !m_validator.checkBaseTransaction(b, alternative.height, baseOutputs, error)) {
      m_logger(Logging::DEBUGGING) << "Alternative block " << Common::podToHex(id) << " refused: " << error;
      bvc.verificationFailed = true;
      return;
    }
    // What came with it may be mined on the main chain too, judged as its own.
    std::vector<TransactionEntry> loose = alternative.transactions;
    const uint32_t height = alternative.height;
    if (!keepAlternative(std::move(alternative))) {
      bvc.markedAsOrphaned = true;
      judgeAsLoose(loose);
      return;
    }
    boundAlternatives();
    if (m_alternatives.count(id) != 0) {
      m_pending.messages.emplace_back(NewAlternativeBlockMessage(id));
    } else {
      m_logger(Logging::DEBUGGING) << "Alternative block " << Common::podToHex(id) << " at height " << height
                                   << " not kept: its branch has the least work of those held";
      bvc.notKept = true;
    }
    judgeAsLoose(loose);
    return;
  }

  // Heavier: the branch from the fork to this block takes over if all of it validates.
  std::vector<AlternativeBlock> branch;
  branch.push_back(std::move(alternative));
  uint32_t forkHeight;
  while (!m_chain.findBlock(branch.back().block.parentBlockHash, forkHeight)) {
    auto parent = m_alternatives.find(branch.back().block.parentBlockHash);
    if (parent == m_alternatives.end()) {
      // A block of the branch is held no more: the arriving block is an orphan.
      m_logger(Logging::DEBUGGING) << "Block " << Common::podToHex(id) << " is heavier but its branch is not held";
      bvc.markedAsOrphaned = true;
      judgeAsLoose(branch.front().transactions);
      return;
    }
    branch.push_back(parent->second);
  }
  std::reverse(branch.begin(), branch.end());
  switchToBranch(branch, bvc);
}

bool core::AlternativeRank::operator<(const AlternativeRank& other) const {
  if (ownWork != other.ownWork) {
    return ownWork < other.ownWork;
  }
  if (forkWork != other.forkWork) {
    return forkWork > other.forkWork;
  }
  if (height != other.height) {
    return height > other.height;
  }
  if (arrival != other.arrival) {
    return arrival > other.arrival;
  }
  return std::memcmp(id.data, other.id.data, sizeof(id.data)) < 0;
}

core::AlternativeRank core::rankOf(const AlternativeBlock& alternative) {
  const uint64_t own = alternative.branchWork > alternative.forkWork ? alternative.branchWork - alternative.forkWork : 0;
  return {own, alternative.forkWork, alternative.height, alternative.arrival, alternative.id};
}

size_t core::alternativeCostCap() const {
  return 2 * m_currency.maxBlockSize(0) + kAlternativeFraming;
}

size_t core::alternativeByteBound() const {
  return std::max(m_settings.alternativeByteLimit,
                  static_cast<size_t>(m_settings.alternativeFullBlocks) * alternativeCostCap());
}

size_t core::alternativeCost(size_t bytes, size_t sizeLimit) const {
  // A branch allowed larger blocks pays for them in proportion: each block of it still
  // costs at most alternativeCostCap().
  const size_t smallest = std::max<size_t>(m_currency.maxBlockSize(0), 1);
  if (sizeLimit <= smallest) {
    return bytes;
  }
  return static_cast<size_t>(static_cast<unsigned __int128>(bytes) * smallest / sizeLimit);
}

void core::storeAlternative(AlternativeBlock&& alternative) {
  const Crypto::Hash id = alternative.id;
  const uint32_t height = alternative.height;
  const size_t cost = alternative.cost;
  alternative.arrival = m_nextArrival++;
  if (m_alternatives.emplace(id, std::move(alternative)).second) {
    m_alternativeBytes += cost;
    m_alternativeHeights.emplace(height, id);
  }
}

void core::eraseAlternative(const Crypto::Hash& id) {
  auto it = m_alternatives.find(id);
  if (it != m_alternatives.end()) {
    m_alternativeRanks.erase(rankOf(it->second));
    m_alternativeHeights.erase({it->second.height, id});
    m_alternativeBytes -= it->second.cost;
    m_alternatives.erase(it);
  }
}

bool core::keepAlternative(AlternativeBlock&& alternative) {
  const Crypto::Hash id = alternative.id;
  const Crypto::Hash parentId = alternative.block.parentBlockHash;
  if (m_alternatives.count(id) != 0) {
    return true;
  }
  const auto parent = m_alternatives.find(parentId);
  const bool parentHeld = parent != m_alternatives.end();
  uint32_t parentHeight;
  if (parentHeld) {
    alternative.forkWork = parent->second.forkWork;
  } else if (m_chain.findBlock(parentId, parentHeight)) {
    alternative.forkWork = m_chain.at(parentHeight).cumulativeDifficulty;
  } else {
    return false;
  }
  alternative.branchWork = alternative.cumulativeDifficulty;
  alternative.children.clear();
  const uint64_t work = alternative.branchWork;
  storeAlternative(std::move(alternative));  // may rehash: the parent is found again below
  m_alternativeRanks.insert(rankOf(m_alternatives.at(id)));
  if (parentHeld) {
    m_alternatives.at(parentId).children.emplace(work, id);
    raiseBranchWork(parentId, work);
  }
  return true;
}

void core::raiseBranchWork(const Crypto::Hash& id, uint64_t work) {
  for (auto it = m_alternatives.find(id); it != m_alternatives.end() && it->second.branchWork < work;) {
    it = setBranchWork(it->second, work);
  }
}

void core::settleBranchWork(const Crypto::Hash& id) {
  for (auto it = m_alternatives.find(id); it != m_alternatives.end();) {
    AlternativeBlock& alternative = it->second;
    const uint64_t work = alternative.children.empty()
                              ? alternative.cumulativeDifficulty
                              : std::max(alternative.cumulativeDifficulty, alternative.children.rbegin()->first);
    if (work == alternative.branchWork) {
      return;
    }
    it = setBranchWork(alternative, work);
  }
}

std::unordered_map<Crypto::Hash, core::AlternativeBlock>::iterator core::setBranchWork(AlternativeBlock& alternative,
                                                                                     uint64_t work) {
  const uint64_t old = alternative.branchWork;
  m_alternativeRanks.erase(rankOf(alternative));
  alternative.branchWork = work;
  m_alternativeRanks.insert(rankOf(alternative));
  auto parent = m_alternatives.find(alternative.block.parentBlockHash);
  if (parent != m_alternatives.end()) {
    parent->second.children.erase({old, alternative.id});
    parent->second.children.emplace(work, alternative.id);
  }
  return parent;
}

void core::forgetAlternativeSubtree(const Crypto::Hash& id) {
  auto root = m_alternatives.find(id);
  if (root == m_alternatives.end()) {
    return;
  }
  const Crypto::Hash parentId = root->second.block.parentBlockHash;
  auto parent = m_alternatives.find(parentId);
  const bool parentHeld = parent != m_alternatives.end();
  if (parentHeld) {
    parent->second.children.erase({root->second.branchWork, id});
  }
  std::vector<Crypto::Hash> doomed{id};
  for (size_t i = 0; i < doomed.size(); ++i) {
    for (const auto& child : m_alternatives.at(doomed[i]).children) {
      doomed.push_back(child.second);
    }
  }
  for (const Crypto::Hash& doomedId : doomed) {
    eraseAlternative(doomedId);
  }
  if (parentHeld) {
    settleBranchWork(parentId);
  }
}

void core::reindexAlternatives() {
  m_alternativeRanks.clear();
  for (auto& item : m_alternatives) {
    item.second.children.clear();
    item.second.branchWork = item.second.cumulativeDifficulty;
  }
  // Children before their parents: each hands its branch's work down.
  for (auto it = m_alternativeHeights.rbegin(); it != m_alternativeHeights.rend(); ++it) {
    const AlternativeBlock& alternative = m_alternatives.at(it->second);
    auto parent = m_alternatives.find(alternative.block.parentBlockHash);
    if (parent != m_alternatives.end()) {
      parent->second.children.emplace(alternative.branchWork, alternative.id);
      parent->second.branchWork = std::max(parent->second.branchWork, alternative.branchWork);
    }
  }
  // Parents before their children: each hands its fork down.
  std::vector<Crypto::Hash> parentless;
  for (const auto& item : m_alternativeHeights) {
    AlternativeBlock& alternative = m_alternatives.at(item.second);
    auto parent = m_alternatives.find(alternative.block.parentBlockHash);
    uint32_t parentHeight;
    if (parent != m_alternatives.end()) {
      alternative.forkWork = parent->second.forkWork;
    } else if (m_chain.findBlock(alternative.block.parentBlockHash, parentHeight)) {
      alternative.forkWork = m_chain.at(parentHeight).cumulativeDifficulty;
    } else {
      parentless.push_back(alternative.id);
    }
  }
  for (const auto& item : m_alternatives) {
    m_alternativeRanks.insert(rankOf(item.second));
  }
  for (const Crypto::Hash& id : parentless) {
    forgetAlternativeSubtree(id);
  }
}

void core::boundAlternatives() {
  if (m_settings.alternativeWindow != 0) {
    const uint64_t topHeight = m_chain.size() - 1;
    while (!m_alternativeHeights.empty() &&
           static_cast<uint64_t>(m_alternativeHeights.begin()->first) + m_settings.alternativeWindow <= topHeight) {
      forgetAlternativeSubtree(m_alternativeHeights.begin()->second);
    }
  }
  const size_t bound = alternativeByteBound();
  if (bound == 0) {
    return;
  }
  // A branch's own work is what its blocks cost to mine since it left the main chain: a
  // deep branch heading for the top outranks any number of blocks forking near it, which
  // cost no more each. Each block weighs what its heaviest descendant does, so a branch's
  // blocks stay while a lighter unrelated one is held. Of equal own work the branch that
  // forks deeper stays: one forking near the top is settled by the main chain's next
  // blocks anyway, a deep one is what a node must hold whole to follow a heavier chain.
  while (m_alternativeBytes > bound && !m_alternativeRanks.empty()) {
    forgetAlternativeSubtree(m_alternativeRanks.begin()->id);
  }
}

size_t core::medianOnBranch(const Crypto::Hash& parentId) const {
  const size_t window = m_currency.blockRewardWindow();
  std::vector<uint64_t> sizes;
  Crypto::Hash cursor = parentId;
  for (auto it = m_alternatives.find(cursor); it != m_alternatives.end() && sizes.size() < window;
       it = m_alternatives.find(cursor)) {
    sizes.push_back(it->second.blockSize);
    cursor = it->second.block.parentBlockHash;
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
  m_chain.findBlock(branch.front().block.parentBlockHash, forkHeight);
  const TransactionPool savedPool = m_pool;
  const Notifications savedPending = m_pending;
  const size_t mainLimit = m_currency.maxBlockSize(m_chain.medianBlockSize(m_currency.blockRewardWindow()));

  std::vector<BlockEntry> popped;  // newest first
  while (m_chain.size() - 1 > forkHeight) {
    popped.push_back(m_chain.pop());
    returnToPool(popped.back());
  }

  size_t pushed = 0;
  std::string error;
  for (; pushed < branch.size(); ++pushed) {
    if (!pushMainBlock(branch[pushed].block, branch[pushed].id, error, &branch[pushed].transactions)) {
      break;
    }
  }

  if (pushed == branch.size()) {
    std::vector<Crypto::Hash> fromCommonRoot{m_chain.at(forkHeight).id};
    for (const AlternativeBlock& block : branch) {
      eraseAlternative(block.id);
      fromCommonRoot.push_back(block.id);
    }
    for (BlockEntry& entry : popped) {
      AlternativeBlock alternative;
      alternative.block = std::move(entry.block);
      alternative.id = entry.id;
      alternative.height = static_cast<uint32_t>(get_block_height(alternative.block));
      alternative.difficulty = entry.difficulty;
      alternative.cumulativeDifficulty = entry.cumulativeDifficulty;
      alternative.blockSize = entry.blockSize;
      alternative.bytes = getObjectBinarySize(alternative.block);
      for (size_t i = 1; i < entry.transactions.size(); ++i) {
        alternative.bytes += entry.transactions[i].blobSize;
        alternative.transactions.push_back(std::move(entry.transactions[i]));
        alternative.transactions.back().globalOutputIndexes.clear();
      }
      alternative.cost = alternativeCost(alternative.bytes, mainLimit);
      storeAlternative(std::move(alternative));
    }
    // The forks moved: every branch's work since its fork is weighed anew.
    reindexAlternatives();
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
  m_pool = savedPool;
  m_pending = savedPending;
  const bool arrivingBlockFailed = pushed + 1 == branch.size();
  forgetAlternativeSubtree(branch[pushed].id);
  if (arrivingBlockFailed) {
    bvc.verificationFailed = true;
  }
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
    timestamps.push_back(it->second.block.timestamp);
    cumulative.push_back(it->second.cumulativeDifficulty);
    cursor = it->second.block.parentBlockHash;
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
