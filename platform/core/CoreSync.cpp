// What peers and synchronising clients ask of the core: sparse chains, the supplement of a
// remote chain, blocks after a shared block, objects by id, and chains handed in whole.
#include <algorithm>

#include "core/Core.h"
#include "core/CoreLock.h"

namespace Quorvel {

namespace {

// How much one synchronisation answer carries at most.
constexpr size_t BLOCK_IDS_PER_ANSWER = 10000;
constexpr size_t FULL_BLOCKS_PER_ANSWER = 100;

}  // namespace

// Walks parent links from the start block and samples the combined path, newest first, at
// distances that double. For a main chain start at height 10 the distances 0, 1, 2, 4 and 8 give
// heights 10, 9, 8, 6 and 2, and the first block is then appended. The caller must hold the lock,
// since alternatives and chain are read together.
std::vector<Crypto::Hash> core::sparseChainFrom(const Crypto::Hash& startId) const {
  // The branch of the start block down to the main chain, then the main chain; take
  // the newest, then back by 1, 2, 4, ... and always the first block.
  std::vector<Crypto::Hash> path;
  Crypto::Hash cursor = startId;
  // Only the start block goes through liveAlternative; its ancestors are looked up in
  // m_alternatives alone. The walk ends at the first id that is not an alternative, which should
  // be the main chain block the branch grows from. A main chain start leaves path empty.
  for (auto it = liveAlternative(cursor) != nullptr ? m_alternatives.find(cursor) : m_alternatives.end();
       it != m_alternatives.end(); it = m_alternatives.find(cursor)) {
    path.push_back(cursor);
    cursor = it->second.parentId;
  }
  uint32_t height;
  // An unknown start block, or a branch that does not reach the main chain, gives an empty answer.
  if (!m_chain.findBlock(cursor, height)) {
    return {};
  }
  // Counts the branch blocks plus main chain heights 0 to height. With two branch blocks above
  // height 5 the length is 8: distances 0 and 1 read path, distance 2 is height 5 and distance 4
  // is height 3.
  const size_t length = path.size() + height + 1;
  auto idAt = [&](size_t back) {
    return back < path.size() ? path[back]
                              : m_chain.at(height - static_cast<uint32_t>(back - path.size())).id;
  };
  std::vector<Crypto::Hash> result;
  for (size_t back = 0; back < length; back = back == 0 ? 1 : back * 2) {
    result.push_back(idAt(back));
  }
  // The doubling steps can land on the first block by themselves, as from height 8 at distance 8,
  // so this test keeps it from being listed twice.
  if (result.back() != m_chain.at(0).id) {
    result.push_back(m_chain.at(0).id);
  }
  return result;
}

std::vector<Crypto::Hash> core::buildSparseChain() {
  LockedScope lock(*this);
  return m_chain.empty() ? std::vector<Crypto::Hash>() : sparseChainFrom(m_chain.topId());
}

std::vector<Crypto::Hash> core::buildSparseChain(const Crypto::Hash& startBlockId) {
  LockedScope lock(*this);
  return m_chain.empty() ? std::vector<Crypto::Hash>() : sparseChainFrom(startBlockId);
}

bool core::handle_get_objects(NOTIFY_REQUEST_GET_OBJECTS_request& arg,
                              NOTIFY_RESPONSE_GET_OBJECTS_request& rsp) {
  LockedScope lock(*this);
  // This is the number of blocks, one more than the height of the top block.
  rsp.current_blockchain_height = m_chain.size();
  for (const Crypto::Hash& id : arg.blocks) {
    uint32_t height;
    if (!m_chain.findBlock(id, height)) {
      rsp.missed_ids.push_back(id);
      continue;
    }
    const BlockEntry& entry = m_chain.at(height);
    block_complete_entry item;
    item.block = toBinaryArray(entry.block);
    // Entry 0 is the base transaction, which is already inside the serialized block, so the list
    // starts at 1.
    for (size_t i = 1; i < entry.transactions.size(); ++i) {
      item.txs.push_back(toBinaryArray(entry.transactions[i].tx));
    }
    rsp.blocks.push_back(std::move(item));
  }
  for (const Crypto::Hash& id : arg.txs) {
    uint32_t height;
    uint32_t index;
    // The chain is asked before the pool, and an id found in neither joins the missed block ids in
    // the same list. A missing object is therefore reported in the answer, not by the return
    // value.
    if (m_chain.findTransaction(id, height, index)) {
      rsp.txs.push_back(toBinaryArray(m_chain.transactionAt(height, index).tx));
    } else if (const TransactionPool::Entry* entry = m_pool.find(id)) {
      rsp.txs.push_back(toBinaryArray(entry->tx));
    } else {
      rsp.missed_ids.push_back(id);
    }
  }
  return true;
}

// Adds the blocks in order and returns how many went in before the first failure. If the third of
// five fails, the result is 2: the first two stay added and the last two are not tried.
size_t core::addChain(const std::vector<const IBlock*>& chain) {
  std::vector<TransactionEntry> txs;
  for (const IBlock* block : chain) {
    for (size_t i = 0; i < block->getTransactionCount(); ++i) {
      TransactionEntry entry;
      entry.tx = block->getTransaction(i);
      txs.push_back(std::move(entry));
    }
  }
  // Runs over the transactions of all blocks before the lock is taken. These entries hold just the
  // transaction; ids and blob sizes are computed again per block below.
  checkRingsAhead(txs, false);
  LockedScope lock(*this);
  // Declared after the lock, so it is destroyed first and the validator gets its previous ring
  // checks back while the lock is still held.
  UsingRingChecks using_(m_validator, m_ringVerdicts);
  size_t added = 0;
  for (const IBlock* block : chain) {
    // Its transactions serve this block only (see IBlockIntake).
    std::vector<TransactionEntry> carried;
    for (size_t i = 0; i < block->getTransactionCount(); ++i) {
      TransactionEntry entry;
      entry.tx = block->getTransaction(i);
      if (!getObjectHash(entry.tx, entry.id, entry.blobSize)) {
        return added;
      }
      carried.push_back(std::move(entry));
    }
    block_verification_context bvc;
    Crypto::Hash id;
    if (!get_block_hash(block->getBlock(), id)) {
      return added;
    }
    addBlock(block->getBlock(), id, bvc, false, &carried);
    // A storage failure stops the run even when the block itself was not refused, because later
    // blocks could not be relied on to persist.
    if (bvc.verificationFailed || bvc.markedAsOrphaned || m_storageFailed) {
      return added;
    }
    ++added;
  }
  return added;
}

void core::get_blockchain_top(uint32_t& height, Crypto::Hash& top_id) {
  LockedScope lock(*this);
  height = m_chain.empty() ? 0 : m_chain.size() - 1;
  top_id = m_chain.topId();
}

// Returns the first match in the order given, not the highest one. With ids listed newest first,
// as sparseChainFrom lists them, the first match is also the highest shared block. The height has
// meaning only when the result is true.
bool core::findSharedHeight(const std::vector<Crypto::Hash>& remoteBlockIds, uint32_t& height) const {
  for (const Crypto::Hash& id : remoteBlockIds) {
    if (m_chain.findBlock(id, height)) {
      return true;
    }
  }
  return false;
}

// The answer begins with the shared block itself, so the receiver can see where it attaches. With
// 100 blocks, a shared height of 97 and room for 10 ids, it holds heights 97, 98 and 99. Without a
// shared block it is empty and the start index is 0, though the total is still filled in.
std::vector<Crypto::Hash> core::findBlockchainSupplement(const std::vector<Crypto::Hash>& remoteBlockIds,
                                                         size_t maxCount, uint32_t& totalBlockCount,
                                                         uint32_t& startBlockIndex) {
  LockedScope lock(*this);
  totalBlockCount = m_chain.size();
  startBlockIndex = 0;
  std::vector<Crypto::Hash> result;
  uint32_t shared;
  if (!findSharedHeight(remoteBlockIds, shared)) {
    return result;
  }
  startBlockIndex = shared;
  for (uint64_t h = shared; h < m_chain.size() && result.size() < maxCount; ++h) {
    result.push_back(m_chain.at(static_cast<uint32_t>(h)).id);
  }
  return result;
}

bool core::queryBlocks(const std::vector<Crypto::Hash>& block_ids, uint64_t timestamp, uint32_t& start_height,
                       uint32_t& current_height, uint32_t& full_offset, std::vector<BlockFullInfo>& entries) {
  LockedScope lock(*this);
  uint32_t shared;
  // The list must end with this chain's own first block, which ties both sides to the same chain.
  // After that test the search finds at least height 0.
  if (block_ids.empty() || m_chain.empty() || block_ids.back() != m_chain.at(0).id ||
      !findSharedHeight(block_ids, shared)) {
    return false;
  }
  current_height = m_chain.size();
  start_height = shared;
  uint32_t full = shared;
  // Stops at the first block that is not older than the timestamp, even if a later block is older
  // again. Entries already in the caller's vector count towards the limit.
  while (full < m_chain.size() && m_chain.at(full).block.timestamp < timestamp &&
         entries.size() < BLOCK_IDS_PER_ANSWER) {
    BlockFullInfo item;
    item.block_id = m_chain.at(full).id;
    entries.push_back(std::move(item));
    ++full;
  }
  // An absolute height, not a position in entries. If the shared height is 500 and the first block
  // not older than the timestamp is at 620, then 500 to 619 go out as ids and full blocks start at
  // 620, ending at 719 if the chain reaches that far.
  full_offset = full;
  for (uint32_t h = full; h < m_chain.size() && h < full + FULL_BLOCKS_PER_ANSWER; ++h) {
    const BlockEntry& entry = m_chain.at(h);
    BlockFullInfo item;
    item.block_id = entry.id;
    item.block = toBinaryArray(entry.block);
    for (size_t i = 1; i < entry.transactions.size(); ++i) {
      item.txs.push_back(toBinaryArray(entry.transactions[i].tx));
    }
    entries.push_back(std::move(item));
  }
  return true;
}

bool core::queryBlocksLite(const std::vector<Crypto::Hash>& block_ids, uint64_t timestamp,
                           uint32_t& start_height, uint32_t& current_height, uint32_t& full_offset,
                           std::vector<BlockShortInfo>& entries) {
  LockedScope lock(*this);
  std::vector<BlockFullInfo> full;
  // The lock taken above spans this call and the lookups below, so the heights found there belong
  // to the same chain state. The local vector starts empty, so the caller's existing entries do
  // not use up the id limit.
  if (!queryBlocks(block_ids, timestamp, start_height, current_height, full_offset, full)) {
    return false;
  }
  for (const BlockFullInfo& item : full) {
    BlockShortInfo shortInfo;
    shortInfo.blockId = item.block_id;
    shortInfo.block = item.block;
    uint32_t height;
    // An empty block marks an entry that carries just its id, and such an entry gets no
    // transaction prefixes.
    if (!item.block.empty() && m_chain.findBlock(item.block_id, height)) {
      const BlockEntry& entry = m_chain.at(height);
      for (size_t i = 1; i < entry.transactions.size(); ++i) {
        TransactionPrefixInfo prefix;
        prefix.txHash = entry.transactions[i].id;
        prefix.txPrefix = entry.transactions[i].tx;
        shortInfo.txPrefixes.push_back(std::move(prefix));
      }
    }
    entries.push_back(std::move(shortInfo));
  }
  return true;
}

}  // namespace Quorvel
