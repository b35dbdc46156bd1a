#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <limits>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "Observers/IWalletLegacyObserver.h"
#include "chain/ChainTypes.h"
#include "crypto/CryptoTypes.h"

namespace Quorvel {

typedef size_t TransactionId;
typedef size_t TransferId;
typedef size_t DepositId;

const TransactionId WALLET_LEGACY_INVALID_TRANSACTION_ID = std::numeric_limits<TransactionId>::max();
const TransferId WALLET_LEGACY_INVALID_TRANSFER_ID = std::numeric_limits<TransferId>::max();
const DepositId WALLET_LEGACY_INVALID_DEPOSIT_ID = std::numeric_limits<DepositId>::max();
// Block height of a transaction that is in no block.
const uint32_t WALLET_LEGACY_UNCONFIRMED_TRANSACTION_HEIGHT = std::numeric_limits<uint32_t>::max();

enum class WalletLegacyTransactionState : uint8_t {
  Active,     // in the pool or in a block
  Deleted,    // left the chain and the pool; keeps its id in case it comes back
  Sending,    // built by this wallet, handed to the node, no answer yet
  Cancelled,  // refused by the node
  Failed      // could not be handed to the node
};

// One destination of a send, or one destination recorded for a sent transaction.
struct WalletLegacyTransfer {
  std::string address;
  int64_t amount = 0;
};

// A text attached to a transaction for an address. Sends refuse messages for now.
struct TransactionMessage {
  std::string message;
  std::string address;
};

// A term deposit: a multisignature output with a term, made or spent by this wallet.
struct Deposit {
  TransactionId creatingTransactionId = WALLET_LEGACY_INVALID_TRANSACTION_ID;
  TransactionId spendingTransactionId = WALLET_LEGACY_INVALID_TRANSACTION_ID;
  uint32_t term = 0;
  uint64_t amount = 0;
  uint64_t interest = 0;
  bool locked = true;
};

// The wallet's record of one transaction. totalAmount is what it brought this wallet:
// negative for a send (amount plus fee).
struct WalletLegacyTransaction {
  size_t firstTransferId = WALLET_LEGACY_INVALID_TRANSFER_ID;
  size_t transferCount = 0;
  DepositId firstDepositId = WALLET_LEGACY_INVALID_DEPOSIT_ID;
  size_t depositCount = 0;
  int64_t totalAmount = 0;
  uint64_t fee = 0;
  uint64_t sentTime = 0;
  uint64_t unlockTime = 0;
  Crypto::Hash hash = {};
  bool isCoinbase = false;
  uint32_t blockHeight = WALLET_LEGACY_UNCONFIRMED_TRANSACTION_HEIGHT;
  uint64_t timestamp = 0;
  std::string extra;
  WalletLegacyTransactionState state = WalletLegacyTransactionState::Active;
  std::vector<std::string> messages;
};

// The transactions found for one payment id.
struct Payments {
  Crypto::Hash paymentId = {};
  std::vector<WalletLegacyTransaction> transactions;
};

// The legacy wallet: one account over a node. See WalletLegacy for the behaviour.
class IWalletLegacy {
public:
  virtual ~IWalletLegacy() {}

  virtual void addObserver(IWalletLegacyObserver* observer) = 0;
  virtual void removeObserver(IWalletLegacyObserver* observer) = 0;

  virtual void initAndGenerate(const std::string& password) = 0;
  virtual void initAndLoad(std::istream& source, const std::string& password) = 0;
  virtual void initWithKeys(const AccountKeys& accountKeys, const std::string& password) = 0;
  virtual void shutdown() = 0;
  virtual void save(std::ostream& destination) = 0;
  virtual std::error_code changePassword(const std::string& oldPassword, const std::string& newPassword) = 0;

  virtual std::string getAddress() = 0;
  virtual uint64_t actualBalance() = 0;
  virtual uint64_t pendingBalance() = 0;
  virtual uint64_t actualDepositBalance() = 0;
  virtual uint64_t pendingDepositBalance() = 0;

  virtual size_t getTransactionCount() = 0;
  virtual size_t getTransferCount() = 0;
  virtual size_t getDepositCount() = 0;
  virtual TransactionId findTransactionByTransferId(TransferId transferId) = 0;
  virtual bool getTransaction(TransactionId transactionId, WalletLegacyTransaction& transaction) = 0;
  virtual bool getTransfer(TransferId transferId, WalletLegacyTransfer& transfer) = 0;
  virtual bool getDeposit(DepositId depositId, Deposit& deposit) = 0;
  virtual std::vector<Payments> getTransactionsByPaymentIds(
      const std::vector<Crypto::Hash>& paymentIds) const = 0;
  virtual void getAccountKeys(AccountKeys& keys) = 0;

  virtual TransactionId sendTransaction(const WalletLegacyTransfer& transfer, uint64_t fee,
                                        const std::string& extra = "", uint64_t mixIn = 0,
                                        uint64_t unlockTimestamp = 0,
                                        const std::vector<TransactionMessage>& messages = {},
                                        uint64_t ttl = 0) = 0;
  virtual TransactionId sendTransaction(const std::vector<WalletLegacyTransfer>& transfers, uint64_t fee,
                                        const std::string& extra = "", uint64_t mixIn = 0,
                                        uint64_t unlockTimestamp = 0,
                                        const std::vector<TransactionMessage>& messages = {},
                                        uint64_t ttl = 0) = 0;
};

}  // namespace Quorvel
