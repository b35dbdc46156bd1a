#pragma once

#include <cstddef>
#include <cstdint>
#include <system_error>
#include <vector>

namespace Quorvel {

// Events of the legacy wallet; every operation has an empty default body, so an observer
// overrides only what it waits for. Called from the wallet's threads.
class IWalletLegacyObserver {
public:
  virtual ~IWalletLegacyObserver() {}

  virtual void initCompleted(std::error_code /*result*/) {}
  virtual void saveCompleted(std::error_code /*result*/) {}
  virtual void synchronizationProgressUpdated(uint32_t /*current*/, uint32_t /*total*/) {}
  virtual void synchronizationCompleted(std::error_code /*result*/) {}
  virtual void actualBalanceUpdated(uint64_t /*actualBalance*/) {}
  virtual void pendingBalanceUpdated(uint64_t /*pendingBalance*/) {}
  virtual void actualDepositBalanceUpdated(uint64_t /*actualDepositBalance*/) {}
  virtual void pendingDepositBalanceUpdated(uint64_t /*pendingDepositBalance*/) {}
  virtual void externalTransactionCreated(size_t /*transactionId*/) {}
  virtual void sendTransactionCompleted(size_t /*transactionId*/, std::error_code /*result*/) {}
  virtual void transactionUpdated(size_t /*transactionId*/) {}
  virtual void depositsUpdated(const std::vector<size_t>& /*depositIds*/) {}
};

}  // namespace Quorvel
