#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "Observers/IBlockchainSynchronizerObserver.h"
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
// An own transfer counts from the moment the node takes it: the outputs it spends leave
// the actual balance and what it brings the container's addresses (its change) is pending,
// until the containers show the transaction and account for it themselves. One that neither
// the chain nor the pool has shown once the synchronized chain holds
// UNCONFIRMED_TRANSFER_BOUND blocks past the node's top at the transfer is given up: its
// outputs are spendable again and its record is marked failed. A transfer the chain dropped
// in a reorganisation (and the pool does not hold) gives its outputs back as soon as the
// containers drop it.
//
// REQUIRES: currency and node outlive the wallet. The destructor stops synchronizing
// and waits for the synchronizer's thread.
class WalletGreen : public IWallet, private ITransfersObserver, private IBlockchainSynchronizerObserver {
public:
  // Blocks the synchronized chain grows by after a transfer before one that neither the
  // chain nor the pool has shown is given up (about 20 minutes at the target block time).
  static const uint32_t UNCONFIRMED_TRANSFER_BOUND = 10;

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

  // Rings hold the real output alone (no decoys). Inputs come from one address when one
  // covers the whole sum (the change going back to it), else from several addresses in
  // their order (the change going to the first of them). The node's answer is awaited for
  // at most a minute; then the call fails while the outputs stay reserved (the transaction
  // may still arrive) until the bound above.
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
  // An own transfer the containers do not show yet.
  struct PendingTransfer {
    struct Output {
      Crypto::PublicKey spendKey;  // of the address it belongs to
      Crypto::Hash transaction;
      uint32_t position;
      uint64_t amount;
    };
    std::vector<Output> spent;
    std::vector<std::pair<Crypto::PublicKey, uint64_t>> received;  // per own address
    uint32_t sentAtBlockCount = 0;
  };

  // ITransfersObserver, called on the synchronizer's thread.
  void onTransactionUpdated(ITransfersSubscription* object, const Crypto::Hash& transactionHash) override;
  void onTransactionDeleted(ITransfersSubscription* object, const Crypto::Hash& transactionHash) override;
  // IBlockchainSynchronizerObserver, called on the synchronizer's thread.
  void synchronizationProgressUpdated(uint32_t processedBlockCount, uint32_t totalBlockCount) override;
  void synchronizationCompleted(std::error_code result) override;

  // All below REQUIRE m_controlMutex held; those named *Locked also m_mutex.
  void start(const WalletContainerKeys& keys, const std::string& password);
  void stopAndClear();
  std::string addAddress(const WalletContainerKeys::Address& keys, uint64_t scanFrom);
  WalletContainerKeys containerKeysLocked() const;
  void throwIfNotInitializedLocked() const;
  const AddressRecord& findAddressLocked(const std::string& address) const;
  void refreshTransactionLocked(const Crypto::Hash& transactionHash);
  bool containersShowLocked(const Crypto::Hash& transactionHash) const;
  // What pending transfers take from and add to one address's balances.
  uint64_t reservedLocked(const AddressRecord& record) const;
  uint64_t incomingLocked(const AddressRecord& record) const;
  uint64_t actualBalanceLocked(const AddressRecord& record) const;
  uint64_t pendingBalanceLocked(const AddressRecord& record) const;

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
  // Own transfers the containers do not show yet, by transaction hash.
  std::unordered_map<Crypto::Hash, PendingTransfer> m_pendingTransfers;
  uint32_t m_syncedBlockCount = 0;  // as the last synchronization progress reported
};

}  // namespace Quorvel
