/*
 * Joins one account's container to its observers: each change goes to the container first, and
 * observers are told only when it reports an effect. The container has released its mutex by the
 * time observers are called, so they can query it and see the finished change. Exceptions from the
 * container pass through before any notification is sent.
 */
#include "transfers/TransfersSubscription.h"

namespace Quorvel {

TransfersSubscription::TransfersSubscription(const Currency& currency,
                                             const AccountSubscription& subscription)
    : m_subscription(subscription), m_container(currency, subscription.spendableAge) {}

SyncStart TransfersSubscription::getSyncStart() const {
  return m_subscription.syncStart;
}

const AccountKeys& TransfersSubscription::getKeys() const {
  return m_subscription.keys;
}

AccountPublicAddress TransfersSubscription::getAddress() {
  return m_subscription.keys.address;
}

ITransfersContainer& TransfersSubscription::getContainer() {
  return m_container;
}

// Returns true whether or not anything unlocked; a height below the current one ends in the
// container's exception.
bool TransfersSubscription::advanceHeight(uint32_t height) {
  auto unlocked = m_container.advanceHeight(height);
  if (!unlocked.empty()) {
    m_observerManager.notify(&ITransfersObserver::onTransfersUnlocked,
                             static_cast<ITransfersSubscription*>(this), unlocked);
  }
  return true;
}

// A false result means the container took nothing, and observers hear nothing.
bool TransfersSubscription::addTransaction(const TransactionBlockInfo& blockInfo,
                                           const ITransactionReader& tx,
                                           const std::vector<TransactionOutputInformationIn>& transfers,
                                           std::vector<std::string>&& messages) {
  if (!m_container.addTransaction(blockInfo, tx, transfers, std::move(messages))) {
    return false;
  }
  m_observerManager.notify(&ITransfersObserver::onTransactionUpdated,
                           static_cast<ITransfersSubscription*>(this), tx.getTransactionHash());
  return true;
}

// The container finishes the whole detach before the loop starts, so at the first notification all
// the listed transactions are already gone. They are announced newest first.
void TransfersSubscription::onBlockchainDetach(uint32_t height) {
  for (const auto& hash : m_container.detach(height)) {
    m_observerManager.notify(&ITransfersObserver::onTransactionDeleted,
                             static_cast<ITransfersSubscription*>(this), hash);
  }
}

// Observers receive the error before the deletions it causes. The marker height names no block to
// roll back to, so in that case the container stays as it is.
void TransfersSubscription::onError(const std::error_code& ec, uint32_t height) {
  m_observerManager.notify(&ITransfersObserver::onError, static_cast<ITransfersSubscription*>(this), height,
                           ec);
  if (height != UNCONFIRMED_TRANSACTION_HEIGHT) {
    onBlockchainDetach(height);
  }
}

bool TransfersSubscription::markTransactionConfirmed(const TransactionBlockInfo& block,
                                                     const Crypto::Hash& transactionHash,
                                                     const std::vector<uint32_t>& globalIndices) {
  if (!m_container.markTransactionConfirmed(block, transactionHash, globalIndices)) {
    return false;
  }
  m_observerManager.notify(&ITransfersObserver::onTransactionUpdated,
                           static_cast<ITransfersSubscription*>(this), transactionHash);
  return true;
}

// An unknown or already confirmed hash is ignored without a notification.
void TransfersSubscription::deleteUnconfirmedTransaction(const Crypto::Hash& transactionHash) {
  if (m_container.deleteUnconfirmedTransaction(transactionHash)) {
    m_observerManager.notify(&ITransfersObserver::onTransactionDeleted,
                             static_cast<ITransfersSubscription*>(this), transactionHash);
  }
}

}  // namespace Quorvel
