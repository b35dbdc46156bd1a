#pragma once

#include <cstdint>
#include <system_error>
#include <vector>

#include "crypto/CryptoTypes.h"

namespace Quorvel {

// Defined by the transfers and transaction interfaces.
class ITransfersSubscription;
struct TransactionOutputInformation;

// Changes seen by one transfers subscription; override only what you need. Never deleted
// through this interface (no virtual destructor); called from the synchronizer's thread.
class ITransfersObserver {
public:
  virtual void onError(ITransfersSubscription* /*object*/, uint32_t /*height*/, std::error_code /*ec*/) {}
  virtual void onTransactionUpdated(ITransfersSubscription* /*object*/,
                                    const Crypto::Hash& /*transactionHash*/) {}
  virtual void onTransactionDeleted(ITransfersSubscription* /*object*/,
                                    const Crypto::Hash& /*transactionHash*/) {}
  virtual void onTransfersUnlocked(ITransfersSubscription* /*object*/,
                                   const std::vector<TransactionOutputInformation>& /*unlockedTransfers*/) {}
  virtual void onTransfersLocked(ITransfersSubscription* /*object*/,
                                 const std::vector<TransactionOutputInformation>& /*lockedTransfers*/) {}

protected:
  ~ITransfersObserver() = default;
};

}  // namespace Quorvel
