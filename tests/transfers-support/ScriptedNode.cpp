/*
 * Plays a node from memory: the chain is kept in three vectors indexed by height, for blocks,
 * hashes and transactions, beside a pool and the global output indices. Tests write this state
 * through addBlock, cutAt and the pool methods, and the overridden queries answer from it. One
 * mutex guards the state, and callbacks run after it is released. Answers to getNewBlocks can be
 * parked in a list and delivered later by releaseHeld.
 */
#include "transfers-support/ScriptedNode.h"

#include <chrono>

#include "Serialization/BinarySerializationTools.h"
#include "chain/ChainTypes.h"
#include "crypto/crypto.h"

namespace Quorvel {

ScriptedNode::ScriptedNode(const Currency& currency) : m_currency(currency) {
  Crypto::crypto_ops::generate_keys(m_miner.address.spendingPublicKey, m_miner.spendingSecretKey);
  Crypto::crypto_ops::generate_keys(m_miner.address.viewingPublicKey, m_miner.viewingSecretKey);
  m_blocks.push_back(currency.genesisBlock());
  m_hashes.push_back(currency.genesisBlockHash());
  // Genesis gets an empty transaction list so that the three vectors have equal length; its
  // presence also means that back() on blocks and hashes has an element to return.
  m_transactions.emplace_back();
}

uint32_t ScriptedNode::addBlock(const std::vector<Transaction>& transactions) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The number of blocks is the next free height: with genesis alone it is 1.
  uint32_t height = static_cast<uint32_t>(m_blocks.size());
  Block block;
  block.majorVersion = 1;
  block.timestamp = m_blocks.back().timestamp + 1;
  block.parentBlockHash = m_hashes.back();
  // Nothing in the node has changed yet, so a failure here leaves chain and pool as they were.
  if (!m_currency.constructMinerTx(height, 0, 0, 0, 0, m_miner.address, block.baseTransaction)) {
    throw std::runtime_error("ScriptedNode: cannot build a miner transaction");
  }
  // Numbers outputs separately for each amount, counting from 0: new outputs of 5, 5 and 7 get 0,
  // 1 and 0. The list is cleared first so that a transaction added again gets new indices and not
  // a longer list.
  auto index = [this](const Transaction& tx) {
    std::vector<uint32_t>& indices = m_globalIndices[getObjectHash(tx)];
    indices.clear();
    for (const auto& output : tx.outputs) {
      indices.push_back(m_outputsPerAmount[output.amount]++);
    }
  };
  for (const auto& tx : transactions) {
    block.transactionHashes.push_back(getObjectHash(tx));
    index(tx);
    m_pool.erase(block.transactionHashes.back());
  }
  index(block.baseTransaction);
  m_blocks.push_back(block);
  // Must follow the filling of the transaction hashes and the base transaction, since the block
  // hash depends on them and the next block uses it as its parent link.
  m_hashes.push_back(get_block_hash(block));
  m_transactions.push_back(transactions);
  return height;
}

void ScriptedNode::cutAt(uint32_t height) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Height 0 is ignored to keep genesis, and a height above the top has nothing to drop. With
  // blocks 0 to 4, cutAt(3) leaves 0, 1 and 2. The dropped transactions do not return to the pool.
  if (height > 0 && height < m_blocks.size()) {
    m_blocks.resize(height);
    m_hashes.resize(height);
    m_transactions.resize(height);
  }
}

void ScriptedNode::addToPool(const Transaction& transaction) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_pool[getObjectHash(transaction)] = transaction;
}

void ScriptedNode::removeFromPool(const Crypto::Hash& transactionHash) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_pool.erase(transactionHash);
}

Crypto::Hash ScriptedNode::blockHash(uint32_t height) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  // at() throws std::out_of_range for a height above the top.
  return m_hashes.at(height);
}

uint32_t ScriptedNode::height() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return static_cast<uint32_t>(m_blocks.size() - 1);
}

uint32_t ScriptedNode::getLastLocalBlockHeight() const {
  // Local and known height are the same, so the node looks fully synchronized to whoever asks.
  return height();
}
uint32_t ScriptedNode::getLastKnownBlockHeight() const {
  return height();
}

void ScriptedNode::holdCallbacks(bool hold) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Switching this off affects later requests only; callbacks already held wait for releaseHeld.
  m_hold = hold;
}

bool ScriptedNode::waitForHeld(size_t count) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // The condition is tested before waiting, so callbacks held earlier count and no notification
  // can be missed.
  return m_heldChanged.wait_for(lock, std::chrono::seconds(10), [&] { return m_held.size() >= count; });
}

void ScriptedNode::releaseHeld(bool twice) {
  std::vector<Callback> held;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Takes the list out under the lock and calls it afterwards, because a callback may ask the
    // node again and the mutex is not recursive. Callbacks held in the meantime go into the new
    // list.
    held.swap(m_held);
  }
  for (const auto& callback : held) {
    callback(std::error_code());
    if (twice) {
      callback(std::error_code());
    }
  }
}

void ScriptedNode::getNewBlocks(std::vector<Crypto::Hash>&& knownBlockIds,
                                std::vector<block_complete_entry>& newBlocks, uint32_t& startHeight,
                                const Callback& callback) {
  ++m_newBlocksRequests;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The first known id found in the chain decides, so the caller should list its newest block
    // first. If none is found, common stays 0 and the answer starts after genesis.
    size_t common = 0;
    bool found = false;
    for (const auto& id : knownBlockIds) {
      for (size_t h = m_hashes.size(); h-- > 0;) {
        if (m_hashes[h] == id) {
          common = h;
          found = true;
          break;
        }
      }
      if (found) {
        break;
      }
    }
    // If the common block is at height 2 and the top at 4, startHeight is 3 and blocks 3 and 4 are
    // sent. If it is the top itself, no blocks are added.
    startHeight = static_cast<uint32_t>(common + 1);
    for (size_t h = common + 1; h < m_blocks.size(); ++h) {
      block_complete_entry entry;
      entry.block = toBinaryArray(m_blocks[h]);
      for (const auto& tx : m_transactions[h]) {
        entry.txs.push_back(toBinaryArray(tx));
      }
      newBlocks.push_back(std::move(entry));
    }
    // The caller's results are complete by now, so a late release only invokes the callback and no
    // longer writes through these references.
    if (m_hold) {
      m_held.push_back(callback);
      m_heldChanged.notify_all();
      return;
    }
  }
  callback(std::error_code());
}

void ScriptedNode::getTransactionOutsGlobalIndices(const Crypto::Hash& transactionHash,
                                                   std::vector<uint32_t>& outsGlobalIndices,
                                                   const Callback& callback) {
  std::error_code result;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_globalIndices.find(transactionHash);
    if (it == m_globalIndices.end()) {
      // An unknown transaction is reported through the callback, and outsGlobalIndices keeps its
      // old content.
      result = std::make_error_code(std::errc::invalid_argument);
    } else {
      outsGlobalIndices = it->second;
    }
  }
  callback(result);
}

void ScriptedNode::getPoolSymmetricDifference(std::vector<Crypto::Hash>&& knownPoolTxIds,
                                              Crypto::Hash knownBlockId, bool& isBlockchainActual,
                                              std::vector<std::unique_ptr<ITransactionReader>>& newTxs,
                                              std::vector<Crypto::Hash>& deletedTxIds,
                                              const Callback& callback) {
  std::error_code result;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    result = m_poolError;
    // The pool is compared only if the caller's top block is also this chain's top. Otherwise, or
    // on a scripted error, the flag is false and both lists stay untouched.
    isBlockchainActual = !result && knownBlockId == m_hashes.back();
    if (isBlockchainActual) {
      std::unordered_map<Crypto::Hash, bool> known;
      for (const auto& id : knownPoolTxIds) {
        // Remembers every id the caller named, with whether it is still in the pool. If the caller
        // knows A and B and the pool holds B and C, A is reported as deleted and C as new.
        known[id] = m_pool.count(id) != 0;
        if (!known[id]) {
          deletedTxIds.push_back(id);
        }
      }
      for (const auto& entry : m_pool) {
        if (known.count(entry.first) == 0) {
          newTxs.push_back(createTransactionPrefix(entry.second));
        }
      }
    }
  }
  callback(result);
}

}  // namespace Quorvel
