#pragma once

#include <string>
#include <system_error>
#include <vector>

#include "transfers/IObservable.h"
#include "transfers/ITransfersSynchronizer.h"
#include "transfers/TransfersContainer.h"

namespace Quorvel {

// One watched account: its keys, where its scan starts, and its container. Every change
// is reported to the observers after the container has made it, from the calling thread
// and with no lock of the subscription held.
class TransfersSubscription : public IObservableImpl<ITransfersObserver, ITransfersSubscription> {
public:
  // REQUIRES: the currency outlives the subscription.
  TransfersSubscription(const Currency& currency, const AccountSubscription& subscription);

  SyncStart getSyncStart() const;
  const AccountKeys& getKeys() const;
  TransfersContainer& getTransfersContainer() { return m_container; }

  // Moves the current height forward (std::invalid_argument for a lower one) and
  // reports the outputs that became unlocked. Returns true.
  bool advanceHeight(uint32_t height);
  // Adds the transaction (see TransfersContainer::addTransaction) and reports it as
  // updated; false, reporting nothing, when the container did not take it.
  bool addTransaction(const TransactionBlockInfo& blockInfo, const ITransactionReader& tx,
                      const std::vector<TransactionOutputInformationIn>& transfers,
                      std::vector<std::string>&& messages);
  // Removes the transactions confirmed at or above the height and reports each deletion.
  void onBlockchainDetach(uint32_t height);
  // Reports the error, then detaches at the height (nothing for UNCONFIRMED_TRANSACTION_HEIGHT).
  void onError(const std::error_code& ec, uint32_t height);
  // Reports the transaction as updated once it is confirmed.
  bool markTransactionConfirmed(const TransactionBlockInfo& block, const Crypto::Hash& transactionHash,
                                const std::vector<uint32_t>& globalIndices);
  // Removes an unconfirmed transaction and reports the deletion.
  void deleteUnconfirmedTransaction(const Crypto::Hash& transactionHash);

  // ITransfersSubscription
  AccountPublicAddress getAddress() override;
  ITransfersContainer& getContainer() override;

private:
  const AccountSubscription m_subscription;
  TransfersContainer m_container;
};

}  // namespace Quorvel
