#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "unit-support/INodeStubs.h"

// The stub node of the pool detach checks: it remembers every transaction relayed through
// it with the node's top height at that moment and, once an alternative chain was started
// at height h, offers the transactions recorded at h or above again as pool transactions,
// so that a transaction whose block was cut away comes back as unconfirmed.
// Thread-safe. Lock order: m_mutex, then the generator's lock.
class INodeStubWithPoolTx : public INodeTrivialRefreshStub {
public:
  explicit INodeStubWithPoolTx(TestBlockchainGenerator& generator);

  // Records (top height, transaction), then relays it as the base stub does.
  void relayTransaction(const Quorvel::Transaction& transaction, const Callback& callback) override;
  // Reports the chain as current and, once detached, appends every recorded transaction
  // at or above the detach height (lowest height first) to newTxs; deletedTxIds and the
  // known ids are not looked at. The callback gets success, on the calling thread.
  void getPoolSymmetricDifference(std::vector<Crypto::Hash>&& knownPoolTxIds, Crypto::Hash knownBlockId,
                                  bool& isBlockchainActual,
                                  std::vector<std::unique_ptr<Quorvel::ITransactionReader>>& newTxs,
                                  std::vector<Crypto::Hash>& deletedTxIds, const Callback& callback) override;
  // Forks the chain as the base stub does and remembers the height (the last one counts).
  void startAlternativeChain(uint32_t height) override;

private:
  std::vector<std::pair<uint32_t, Quorvel::Transaction>> m_pool;  // guarded by m_mutex
  uint32_t m_detachHeight;                                        // guarded by m_mutex
  bool m_detached;                                                // guarded by m_mutex
  std::mutex m_mutex;
};
