#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "Observers/ITransfersObserver.h"
#include "chain/Currency.h"
#include "node-client/INode.h"
#include "transfers/BlockchainSynchronizer.h"
#include "transfers/TransfersSynchronizer.h"
#include "wallet-green/IWallet.h"
#include "wallet-green/WalletContainerFile.h"

namespace System {
class Dispatcher;
}

namespace Quorvel {

// IWallet over a node: every address of the container is one subscription of a transfers
// synchronizer fed by a blockchain synchronizer from the node. All addresses share the
// container's view key, so the chain is scanned once for all of them.
//
// Threads: every operation is thread-safe. Synchronization runs on the blockchain
// synchronizer's own thread, which updates the transaction records under the wallet's
// lock; balances are read from the transfers containers when asked for. The wallet runs
// no contexts on the dispatcher, so its owner need not run the dispatcher for the wallet
// to make progress (a dispatcher that runs, as in the payment service, changes nothing).
//
// Received outputs count as spendable `transactionSoftLockTime` blocks after the block
// that holds them, and not before their unlock time.
//
// REQUIRES: currency and node outlive the wallet. The destructor stops synchronizing
// and waits for the synchronizer's thread.
class WalletGreen : public IWallet, private ITransfersObserver {
public:
  WalletGreen(System::Dispatcher& dispatcher, const Currency& currency, INode& node,
              uint32_t transactionSoftLockTime = 1);
  WalletGreen(const WalletGreen&) = delete;
  WalletGreen& operator=(const WalletGreen&) = delete;
  ~WalletGreen() override;

  void initialize(const std::string& password) override;
  void load(std::istream& source, const std::string& password) override;
  void shutdown() override;

  void save(std::ostream& destination) override;
  void changePassword(const std::string& oldPassword, const std::string& newPassword) override;

  size_t getAddressCount() const override;
  std::string getAddress(size_t index) const override;
  KeyPair getAddressSpendKey(size_t index) const override;
  KeyPair getViewKey() const override;
  std::string createAddress() override;
  std::string createAddress(const Crypto::SecretKey& spendSecretKey) override;
  void deleteAddress(const std::string& address) override;

  uint64_t getActualBalance() const override;
  uint64_t getActualBalance(const std::string& address) const override;
  uint64_t getPendingBalance() const override;
  uint64_t getPendingBalance(const std::string& address) const override;

  size_t getTransactionCount() const override;
  WalletTransaction getTransaction(size_t transactionIndex) const override;
  size_t getTransactionTransferCount(size_t transactionIndex) const override;
  WalletTransfer getTransactionTransfer(size_t transactionIndex, size_t transferIndex) const override;

  // Rings hold the real output alone (no decoys). The node's answer is awaited for at
  // most a minute; then the call fails while the outputs stay reserved (the transaction
  // may still arrive).
  Crypto::Hash transfer(const std::vector<WalletOrder>& orders, uint64_t fee) override;

private:
  struct AddressRecord {
    WalletContainerKeys::Address keys;
    AccountPublicAddress address;
    std::string text;
    ITransfersSubscription* subscription = nullptr;
  };
  struct TransactionRecord {
    WalletTransaction transaction;
    std::vector<WalletTransfer> transfers;
  };

  // ITransfersObserver, called on the synchronizer's thread.
  void onTransactionUpdated(ITransfersSubscription* object, const Crypto::Hash& transactionHash) override;
  void onTransactionDeleted(ITransfersSubscription* object, const Crypto::Hash& transactionHash) override;

  // All below REQUIRE m_controlMutex held; those named *Locked also m_mutex.
  void start(const WalletContainerKeys& keys, const std::string& password);
  void stopAndClear();
  std::string addAddress(const WalletContainerKeys::Address& keys, uint64_t scanFrom);
  WalletContainerKeys containerKeysLocked() const;
  void throwIfNotInitializedLocked() const;
  const AddressRecord& findAddressLocked(const std::string& address) const;
  void refreshTransactionLocked(const Crypto::Hash& transactionHash);

  const Currency& m_currency;
  INode& m_node;
  const uint32_t m_transactionSoftLockTime;
  BlockchainSynchronizer m_blockchainSync;
  TransfersSyncronizer m_transfersSync;  // destroyed before m_blockchainSync

  // Serialises the operations that change the set of addresses or the container's state;
  // never taken on the synchronizer's thread, so it may be held while the synchronizer is
  // stopped and started.
  std::mutex m_controlMutex;

  mutable std::mutex m_mutex;
  // Guarded by m_mutex (changed only with m_controlMutex held too, except the records):
  bool m_initialized = false;
  std::string m_password;
  KeyPair m_viewKey;
  std::vector<AddressRecord> m_addresses;
  std::vector<TransactionRecord> m_transactions;
  std::unordered_map<Crypto::Hash, size_t> m_transactionIndexes;
  // Outputs spent by this wallet's transfers, as (transaction, position). Guarded by
  // m_controlMutex: only transfer reads and changes it.
  std::set<std::pair<Crypto::Hash, uint32_t>> m_reservedOutputs;
};

}  // namespace Quorvel
