/*
 * Carries notifications from the code that changes wallet state to the observers, as small objects
 * that can be queued and sent later. Each concrete event copies the ids, result or balance it
 * needs when it is built, and notify passes them to the matching observer operation through the
 * ObserverManager. Because the values are held in the event, delivery does not have to read wallet
 * state again.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <system_error>
#include <vector>

#include "Observers/IWalletLegacyObserver.h"
#include "Tools/ObserverManager.h"

namespace Quorvel {

// One notification of the wallet's observers, made while the wallet's state changes
// and delivered once that change is complete and no lock of the wallet is held.
class WalletLegacyEvent {
public:
  // Events are created with new and handled through this base type, so destroying one must reach
  // the derived destructor, for example to free a deposit id list.
  virtual ~WalletLegacyEvent() {}
  virtual void notify(Tools::ObserverManager<IWalletLegacyObserver>& observers) = 0;
};

class WalletTransactionUpdatedEvent : public WalletLegacyEvent {
public:
  explicit WalletTransactionUpdatedEvent(size_t transactionId) : m_id(transactionId) {}
  void notify(Tools::ObserverManager<IWalletLegacyObserver>& observers) override {
    observers.notify(&IWalletLegacyObserver::transactionUpdated, m_id);
  }

private:
  size_t m_id;
};

class WalletExternalTransactionCreatedEvent : public WalletLegacyEvent {
public:
  explicit WalletExternalTransactionCreatedEvent(size_t transactionId) : m_id(transactionId) {}
  void notify(Tools::ObserverManager<IWalletLegacyObserver>& observers) override {
    observers.notify(&IWalletLegacyObserver::externalTransactionCreated, m_id);
  }

private:
  size_t m_id;
};

class WalletSendTransactionCompletedEvent : public WalletLegacyEvent {
public:
  // A zero error code means success; it is kept as given, so observers see the same code that
  // decided the transaction's state.
  WalletSendTransactionCompletedEvent(size_t transactionId, std::error_code result)
      : m_id(transactionId), m_result(result) {}
  void notify(Tools::ObserverManager<IWalletLegacyObserver>& observers) override {
    observers.notify(&IWalletLegacyObserver::sendTransactionCompleted, m_id, m_result);
  }

private:
  size_t m_id;
  std::error_code m_result;
};

class WalletDepositsUpdatedEvent : public WalletLegacyEvent {
public:
  // Takes over the caller's list, which must not be relied on afterwards.
  explicit WalletDepositsUpdatedEvent(std::vector<size_t>&& depositIds) : m_ids(std::move(depositIds)) {}
  void notify(Tools::ObserverManager<IWalletLegacyObserver>& observers) override {
    observers.notify(&IWalletLegacyObserver::depositsUpdated, m_ids);
  }

private:
  std::vector<size_t> m_ids;
};

// A balance notification: `Slot` is one of the four balance operations of the observer.
template <void (IWalletLegacyObserver::*Slot)(uint64_t)>
class WalletBalanceEvent : public WalletLegacyEvent {
public:
  // The balance is fixed here: if it goes from 50 to 70 before delivery, this event still reports
  // 50.
  explicit WalletBalanceEvent(uint64_t balance) : m_balance(balance) {}
  void notify(Tools::ObserverManager<IWalletLegacyObserver>& observers) override {
    observers.notify(Slot, m_balance);
  }

private:
  uint64_t m_balance;
};

// Slot is part of the type, so the four balance events are distinct classes sharing one body.
typedef WalletBalanceEvent<&IWalletLegacyObserver::actualBalanceUpdated> WalletActualBalanceUpdatedEvent;
typedef WalletBalanceEvent<&IWalletLegacyObserver::pendingBalanceUpdated> WalletPendingBalanceUpdatedEvent;
typedef WalletBalanceEvent<&IWalletLegacyObserver::actualDepositBalanceUpdated>
    WalletActualDepositBalanceUpdatedEvent;
typedef WalletBalanceEvent<&IWalletLegacyObserver::pendingDepositBalanceUpdated>
    WalletPendingDepositBalanceUpdatedEvent;

}  // namespace Quorvel
