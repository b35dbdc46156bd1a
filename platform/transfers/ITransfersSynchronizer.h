#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <vector>

#include "Observers/ITransfersObserver.h"
#include "chain/ChainTypes.h"
#include "transfers/IObservable.h"
#include "transfers/ITransfersContainer.h"

namespace Quorvel {

// Where an account's interest in the chain begins: blocks below the height or older
// than the timestamp are not scanned for it.
struct SyncStart {
  uint64_t timestamp = 0;
  uint64_t height = 0;
};

struct AccountSubscription {
  AccountKeys keys;
  SyncStart syncStart;
  size_t spendableAge = 0;  // blocks after which a received output counts as unlocked
};

// Where a transaction sits: its block (UNCONFIRMED_TRANSACTION_HEIGHT for none), the
// block's timestamp and its position among the block's transactions.
struct TransactionBlockInfo {
  uint32_t blockHeight = UNCONFIRMED_TRANSACTION_HEIGHT;
  uint64_t blockTimestamp = 0;
  uint32_t indexInBlock = 0;
};

// One watched account: its container and the observers of its changes.
class ITransfersSubscription : public IObservable<ITransfersObserver> {
public:
  virtual ~ITransfersSubscription() {}

  virtual AccountPublicAddress getAddress() = 0;
  virtual ITransfersContainer& getContainer() = 0;
};

// State written to and read back from a standard stream.
class IStreamSerializable {
public:
  virtual void save(std::ostream& out) = 0;
  virtual void load(std::istream& in) = 0;

protected:
  ~IStreamSerializable() = default;
};

// The watched accounts of one blockchain synchronizer.
class ITransfersSynchronizer : public IStreamSerializable {
public:
  virtual ~ITransfersSynchronizer() {}

  // A new subscription (or the existing one for the address); the reference stays valid
  // until the subscription is removed or the synchronizer ends.
  virtual ITransfersSubscription& addSubscription(const AccountSubscription& account) = 0;
  // True when a subscription for the address existed and is now gone.
  virtual bool removeSubscription(const AccountPublicAddress& address) = 0;
  // Appends the address of every subscription.
  virtual void getSubscriptions(std::vector<AccountPublicAddress>& subscriptions) = 0;
  // The subscription for the address, or null.
  virtual ITransfersSubscription* getSubscription(const AccountPublicAddress& address) = 0;
};

}  // namespace Quorvel
