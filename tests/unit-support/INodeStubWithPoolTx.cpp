/*
 * Replays relayed transactions as pool transactions after a fork. relayTransaction files each one
 * with the current height, startAlternativeChain sets the height from which entries count, and
 * getPoolSymmetricDifference hands those entries out. The three share this state under one mutex.
 */
#include "unit-support/INodeStubWithPoolTx.h"

#include <algorithm>

using namespace Quorvel;

INodeStubWithPoolTx::INodeStubWithPoolTx(TestBlockchainGenerator& generator)
    : INodeTrivialRefreshStub(generator), m_detachHeight(0), m_detached(false) {}

void INodeStubWithPoolTx::relayTransaction(const Transaction& transaction, const Callback& callback) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Filed before the relay, which can change the chain height, and kept even if the relay then
    // fails.
    m_pool.emplace_back(getLastLocalBlockHeight(), transaction);
  }
  // Outside the lock: the callback may call back into the node.
  INodeTrivialRefreshStub::relayTransaction(transaction, callback);
}

void INodeStubWithPoolTx::startAlternativeChain(uint32_t height) {
  std::lock_guard<std::mutex> lock(m_mutex);
  INodeTrivialRefreshStub::startAlternativeChain(height);
  m_detachHeight = height;
  m_detached = true;
}

void INodeStubWithPoolTx::getPoolSymmetricDifference(std::vector<Crypto::Hash>&& /*knownPoolTxIds*/,
                                                     Crypto::Hash /*knownBlockId*/, bool& isBlockchainActual,
                                                     std::vector<std::unique_ptr<ITransactionReader>>& newTxs,
                                                     std::vector<Crypto::Hash>& /*deletedTxIds*/,
                                                     const Callback& callback) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::sort(m_pool.begin(), m_pool.end(),
              [](const std::pair<uint32_t, Transaction>& a, const std::pair<uint32_t, Transaction>& b) {
                return a.first < b.first;
              });
    isBlockchainActual = true;

    if (m_detached && !m_pool.empty()) {
      // With entries at heights 3, 5 and 7 and a fork at 5, the last two are offered. Without a
      // match, first is end() and the loop does nothing.
      auto first = std::find_if(
          m_pool.begin(), m_pool.end(),
          [this](const std::pair<uint32_t, Transaction>& entry) { return entry.first >= m_detachHeight; });
      for (auto it = first; it != m_pool.end(); ++it) {
        newTxs.push_back(createTransactionPrefix(it->second));
      }
    }
  }
  callback(std::error_code());
}
