#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "chain/Currency.h"
#include "node-client/INode.h"
#include "transfers/IBlockchainSynchronizer.h"
#include "transfers/TransfersSubscription.h"

namespace Quorvel {

// The subscriptions that share one view key, fed as one consumer: each transaction's key
// derivation is computed once for all of them, and an output's owner is found by
// recovering its spend key from the output key, not by trying every subscription.
//
// Thread-safety: the subscription operations may be called from any thread; the consumer
// operations come from the synchronizer's worker. Subscriptions are called with no lock
// of the consumer held; once removeSubscription returns, the removed subscription is not
// called again (unless it is removed from inside one of its own notifications).
class TransfersConsumer : public IBlockchainConsumer {
public:
  // REQUIRES: currency and node outlive the consumer.
  TransfersConsumer(const Currency& currency, INode& node, const Crypto::SecretKey& viewSecretKey);

  // The subscription for the account's address, made when absent.
  ITransfersSubscription& addSubscription(const AccountSubscription& subscription);
  bool removeSubscription(const AccountPublicAddress& address);
  TransfersSubscription* getSubscription(const AccountPublicAddress& address);
  void getSubscriptions(std::vector<AccountPublicAddress>& addresses);
  bool empty();
  // To be called after subscriptions' containers were loaded from a saved state.
  void containersReplaced();

  // IBlockchainConsumer
  SyncStart getSyncStart() override;
  void onBlockchainDetach(uint32_t height) override;
  bool onNewBlocks(const CompleteBlock* blocks, uint32_t startHeight, uint32_t count) override;
  std::error_code onPoolUpdated(const std::vector<std::unique_ptr<ITransactionReader>>& addedTransactions,
                                const std::vector<Crypto::Hash>& deletedTransactions) override;
  void getKnownPoolTxIds(std::vector<Crypto::Hash>& ids) override;

private:
  struct Member {  // what the worker needs of one subscription, copied per batch
    Crypto::PublicKey spendPublicKey;
    Crypto::SecretKey spendSecretKey;
    SyncStart syncStart;
  };
  typedef std::unordered_map<Crypto::PublicKey, std::vector<TransactionOutputInformationIn>> OwnedOutputs;

  std::vector<Member> members();
  // Calls into the subscription of a spend key unless it has been removed.
  template <typename F>
  bool withSubscription(const Crypto::PublicKey& spendKey, F&& call);
  template <typename F>
  void forEachSubscription(F&& call);
  void findOwnedOutputs(const ITransactionReader& tx,
                        const std::unordered_map<Crypto::PublicKey, const Member*>& byKey, uint32_t height,
                        uint64_t timestamp, OwnedOutputs& owned);
  std::vector<Crypto::PublicKey> findSpenders(const ITransactionReader& tx);
  void rememberSpendableIds(const Crypto::PublicKey& spendKey,
                            const std::vector<TransactionOutputInformationIn>& outputs);
  void rebuildSpendIndex();
  // Hands one transaction to the subscriptions concerned; false on a node failure.
  std::error_code processTransaction(const ITransactionReader& tx, const TransactionBlockInfo& block,
                                     const std::unordered_map<Crypto::PublicKey, const Member*>& byKey);

  const Currency& m_currency;
  INode& m_node;
  const Crypto::SecretKey m_viewSecretKey;

  std::mutex m_mutex;
  std::condition_variable m_released;
  // Guarded by m_mutex:
  std::unordered_map<Crypto::PublicKey, std::unique_ptr<TransfersSubscription>> m_subscriptions;
  TransfersSubscription* m_inUse = nullptr;
  std::thread::id m_inUseThread;
  bool m_spendIndexStale = true;
  std::vector<std::unique_ptr<TransfersSubscription>> m_retired;  // removed while in use

  // Worker only: which subscription may own what an input spends. Entries may outlive
  // their outputs; the container has the last word.
  std::unordered_map<Crypto::KeyImage, Crypto::PublicKey> m_keyImageOwners;
  std::map<std::pair<uint64_t, uint32_t>, Crypto::PublicKey> m_multisignatureOwners;
};

}  // namespace Quorvel
