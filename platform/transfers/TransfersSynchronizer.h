#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "chain/Currency.h"
#include "node-client/INode.h"
#include "transfers/IBlockchainSynchronizer.h"
#include "transfers/ITransfersSynchronizer.h"
#include "transfers/TransfersConsumer.h"

namespace Quorvel {

// The watched accounts of one blockchain synchronizer, grouped by view key: all
// subscriptions sharing a view key are one consumer of the synchronizer, so each
// transaction is scanned once per view key. A subscription added to a view key already fed
// past the subscription's start makes that view key be fed again from the genesis block.
//
// save writes every subscription's container and, per view key, the blocks it has
// been fed; load reads that back into the subscriptions present for the same addresses
// (others in the saved state are skipped) and the synchronizer goes on from there. For a
// consistent save, stop the blockchain synchronizer first.
//
// Thread-safe. REQUIRES: currency, synchronizer and node outlive this object; it is
// destroyed before them.
class TransfersSyncronizer : public ITransfersSynchronizer {
public:
  TransfersSyncronizer(const Currency& currency, IBlockchainSynchronizer& sync, INode& node);
  TransfersSyncronizer(const TransfersSyncronizer&) = delete;
  TransfersSyncronizer& operator=(const TransfersSyncronizer&) = delete;
  ~TransfersSyncronizer() override;

  // IStreamSerializable
  void save(std::ostream& out) override;
  // std::runtime_error for a malformed state; then nothing changes.
  void load(std::istream& in) override;

  // ITransfersSynchronizer
  ITransfersSubscription& addSubscription(const AccountSubscription& account) override;
  bool removeSubscription(const AccountPublicAddress& address) override;
  void getSubscriptions(std::vector<AccountPublicAddress>& subscriptions) override;
  ITransfersSubscription* getSubscription(const AccountPublicAddress& address) override;

private:
  std::shared_ptr<TransfersConsumer> findConsumer(const Crypto::PublicKey& viewKey);

  const Currency& m_currency;
  IBlockchainSynchronizer& m_sync;
  INode& m_node;

  std::mutex m_mutex;
  // Guarded by m_mutex:
  std::map<Crypto::PublicKey, std::shared_ptr<TransfersConsumer>> m_consumers;  // by view key
  std::vector<std::shared_ptr<TransfersConsumer>> m_retiredConsumers;           // emptied, no longer fed
};

}  // namespace Quorvel
