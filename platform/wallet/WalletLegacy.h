#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Observers/IBlockchainSynchronizerObserver.h"
#include "Observers/ITransfersObserver.h"
#include "Tools/ObserverManager.h"
#include "chain/Account.h"
#include "chain/Currency.h"
#include "logging/LoggerGroup.h"
#include "node-client/INode.h"
#include "transfers/BlockchainSynchronizer.h"
#include "transfers/TransfersSynchronizer.h"
#include "wallet/IWalletLegacy.h"
#include "wallet/WalletUserTransactionsCache.h"

namespace Quorvel {

// The legacy wallet: one account, kept in step with a node through its own blockchain
// and transfers synchronizers, with the user's view of its transactions in a
// WalletUserTransactionsCache.
//
// Life: initAndGenerate, initWithKeys or initAndLoad (each once; std::system_error with
// ALREADY_INITIALIZED otherwise) start synchronizing at once; observers then hear
// initCompleted and, per synchronizer cycle, synchronizationCompleted. shutdown (and
// the destructor) stop all work; the wallet may be initialised again afterwards.
// Operations other than the init calls need an initialised wallet (std::system_error
// with NOT_INITIALIZED otherwise).
//
// Balances: actual = unlocked key outputs; pending = locked and unconfirmed ones. An own
// send takes its inputs out of the actual balance and puts its change into the pending
// one from the moment it is built until the chain or pool shows it (or the node refuses
// it). Such a reservation is saved with the wallet and restored by initAndLoad. One that
// the chain and the pool still have not shown once the synchronized chain has grown by
// UNCONFIRMED_SEND_BOUND blocks since the send is released: its inputs are spendable
// again and its transaction is marked Failed (observers hear transactionUpdated). Deposit
// balances are the unlocked and the locked multisignature outputs.
//
// Sends: the fee is charged on top of the amount; inputs are the unlocked key outputs
// in the order they arrived, taken until they cover amount plus fee (with decoys, only
// outputs whose amount the node offers enough decoys for: it is asked first, and
// MIXIN_COUNT_TOO_BIG means the balance would cover the send, but not in such outputs);
// the difference comes back as change to the wallet's own address. Every payment and the
// change go out split into round parts (digit * 10^k) as base transactions split rewards,
// so each output has companions of the same amount on the chain and can later be spent
// with decoys; mix-in 0 spends without decoys.
// Wrong parameters (no destination, an amount <= 0, a bad address, a fee below the
// minimum, messages) and sums that overflow or exceed the actual balance are refused at
// once with std::system_error and a wallet error code; nothing is recorded or sent. A
// built transaction is recorded (state Sending) and relayed; the node's answer is
// reported once by sendTransactionCompleted, a second answer is ignored.
//
// Files: save writes the keys, the transaction cache, the transfers state and the
// unconfirmed sends' reservations, encrypted and authenticated under a key derived from
// the password (WalletFile.h); initAndLoad refuses a wrong password with WRONG_PASSWORD and
// never reads garbage. Files without reservations (written before they were saved) open.
//
// Threads: all operations are thread-safe. Observers are called from the
// synchronizer's thread (and, for a send, from the thread of the node's answer) with
// no lock of the wallet held; each is told once per event. An observer must not
// destroy the wallet from inside a notification.
class WalletLegacy : public IWalletLegacy,
                     private ITransfersObserver,
                     private IBlockchainSynchronizerObserver {
public:
  // REQUIRES: currency, node (and logger) outlive the wallet.
  WalletLegacy(const Currency& currency, INode& node);
  WalletLegacy(const Currency& currency, INode& node, Logging::ILogger& logger);
  WalletLegacy(const WalletLegacy&) = delete;
  WalletLegacy& operator=(const WalletLegacy&) = delete;
  ~WalletLegacy() override;

  void addObserver(IWalletLegacyObserver* observer) override;
  void removeObserver(IWalletLegacyObserver* observer) override;

  void initAndGenerate(const std::string& password) override;
  // Reads a stream written by save. std::system_error: WRONG_PASSWORD for a wrong
  // password, INTERNAL_WALLET_ERROR for a damaged file (WRONG_PASSWORD for a damaged file
  // of the earlier format, which has no key check), WRONG_VERSION for an unknown format
  // or a stream past WalletFiles::MAX_FILE_SIZE. Whatever fails (a stream that throws, no
  // memory), the wallet is left not initialised, observers hear initCompleted with a wallet
  // error code, and another init may follow.
  void initAndLoad(std::istream& source, const std::string& password) override;
  void initWithKeys(const AccountKeys& accountKeys, const std::string& password) override;
  void shutdown() override;
  // Pauses synchronization while the state is taken, so keys, cache and transfers agree;
  // observers hear saveCompleted. Throws std::system_error on failure.
  void save(std::ostream& destination) override;
  std::error_code changePassword(const std::string& oldPassword, const std::string& newPassword) override;

  std::string getAddress() override;
  uint64_t actualBalance() override;
  uint64_t pendingBalance() override;
  uint64_t actualDepositBalance() override;
  uint64_t pendingDepositBalance() override;

  size_t getTransactionCount() override;
  size_t getTransferCount() override;
  size_t getDepositCount() override;
  TransactionId findTransactionByTransferId(TransferId transferId) override;
  bool getTransaction(TransactionId transactionId, WalletLegacyTransaction& transaction) override;
  bool getTransfer(TransferId transferId, WalletLegacyTransfer& transfer) override;
  bool getDeposit(DepositId depositId, Deposit& deposit) override;
  std::vector<Payments> getTransactionsByPaymentIds(
      const std::vector<Crypto::Hash>& paymentIds) const override;
  void getAccountKeys(AccountKeys& keys) override;

  TransactionId sendTransaction(const WalletLegacyTransfer& transfer, uint64_t fee,
                                const std::string& extra = "", uint64_t mixIn = 0,
                                uint64_t unlockTimestamp = 0,
                                const std::vector<TransactionMessage>& messages = {},
                                uint64_t ttl = 0) override;
  TransactionId sendTransaction(const std::vector<WalletLegacyTransfer>& transfers, uint64_t fee,
                                const std::string& extra = "", uint64_t mixIn = 0,
                                uint64_t unlockTimestamp = 0,
                                const std::vector<TransactionMessage>& messages = {},
                                uint64_t ttl = 0) override;

  struct SendGuard;  // lets a late node answer find the wallet, or find it gone

  // Blocks the synchronized chain grows by after a send before a send that neither the
  // chain nor the pool has shown is given up (about 20 minutes at the target block time).
  static const uint32_t UNCONFIRMED_SEND_BOUND = 10;

private:
  enum class State { NotInitialized, Loading, Initialized };
  typedef WalletUserTransactionsCache::Events Events;
  typedef std::pair<Crypto::Hash, uint32_t> OutputId;  // transaction hash, position

  // An own send the container has not shown yet.
  struct Reservation {
    Crypto::Hash hash = {};
    bool built = false;
    std::set<OutputId> outputs;
    uint64_t spent = 0;
    uint64_t change = 0;
    TransactionId transactionId = WALLET_LEGACY_INVALID_TRANSACTION_ID;
    uint32_t sentAtBlockCount = 0;  // the synchronized chain's length when it was built
  };

  // ITransfersObserver
  void onError(ITransfersSubscription* object, uint32_t height, std::error_code ec) override;
  void onTransactionUpdated(ITransfersSubscription* object, const Crypto::Hash& transactionHash) override;
  void onTransactionDeleted(ITransfersSubscription* object, const Crypto::Hash& transactionHash) override;
  void onTransfersUnlocked(ITransfersSubscription* object,
                           const std::vector<TransactionOutputInformation>& unlockedTransfers) override;
  void onTransfersLocked(ITransfersSubscription* object,
                         const std::vector<TransactionOutputInformation>& lockedTransfers) override;
  // IBlockchainSynchronizerObserver
  void synchronizationProgressUpdated(uint32_t processedBlockCount, uint32_t totalBlockCount) override;
  void synchronizationCompleted(std::error_code result) override;

  // NotInitialized to Loading, or ALREADY_INITIALIZED.
  void beginInit();
  // Loading back to NotInitialized after a failed init; observers hear initCompleted(result).
  void abandonInit(std::error_code result);
  // REQUIRES: Loading. Subscribes the account, loads the transfers state when given
  // (else starts from an empty cache) and starts synchronizing.
  // `restored`: the reservations of a loaded wallet (those the container already shows
  // are dropped).
  void start(const AccountKeys& keys, uint64_t creationTime, const std::string& password,
             const std::string* transfersState, std::vector<Reservation> restored = {});
  void onRelayCompleted(uint64_t reservationId, TransactionId id, std::error_code result);
  // REQUIRES: m_mutex held, initialised. Unlocked key outputs no send has reserved, in the
  // order they arrived.
  std::vector<TransactionOutputInformation> spendableOutputsLocked() const;
  void throwIfNotInitialized() const;
  // REQUIRES: m_mutex held. Balance notifications for the values that changed.
  void appendBalanceEvents(Events& events);
  // REQUIRES: m_mutex held. Drops the reservations the container shows, releases those
  // past the bound.
  void settleReservationsLocked(Events& events);
  uint64_t actualBalanceLocked() const;
  uint64_t pendingBalanceLocked() const;
  void deliver(Events& events);
  void notifyInit(std::error_code result);

  const Currency& m_currency;
  INode& m_node;
  Logging::ILogger& m_logger;

  Tools::ObserverManager<IWalletLegacyObserver> m_observers;
  BlockchainSynchronizer m_blockchainSync;
  TransfersSyncronizer m_transfersSync;

  mutable std::mutex m_mutex;
  // Guarded by m_mutex:
  State m_state = State::NotInitialized;
  AccountBase m_account;
  std::string m_password;
  ITransfersSubscription* m_subscription = nullptr;
  WalletUserTransactionsCache m_cache;
  std::map<uint64_t, Reservation> m_reservations;
  uint64_t m_nextReservationId = 0;
  uint32_t m_syncedBlockCount = 0;  // as the last synchronization progress reported
  uint64_t m_lastActual = 0, m_lastPending = 0, m_lastActualDeposit = 0, m_lastPendingDeposit = 0;
  std::shared_ptr<SendGuard> m_sendGuard;
};

}  // namespace Quorvel
