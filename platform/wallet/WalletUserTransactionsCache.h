#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Common/IInputStream.h"
#include "Common/IOutputStream.h"
#include "chain/Currency.h"
#include "transfers/ITransfersContainer.h"
#include "wallet/IWalletLegacy.h"
#include "wallet/WalletLegacyEvent.h"

namespace Quorvel {

// The legacy wallet's own view of its transactions, transfers and deposits, with an
// index by payment id.
//
// Ids count from 0 in the order transactions become known and never change: a deleted
// transaction keeps its record (state Deleted, no block) and its id, and when the same
// hash is updated again it comes back under that id. A transaction is listed under its
// payment id while it is in a block, its extra is not empty (and carries the id), and its
// balance for the wallet is not 0.
//
// The update operations return the notifications the change calls for; the caller
// delivers them once its own locks are released. Not thread-safe: the wallet guards it.
class WalletUserTransactionsCache {
public:
  typedef std::deque<std::unique_ptr<WalletLegacyEvent>> Events;

  // `mempoolTxLiveTime` (seconds) is kept with the cache for the wallet's use.
  explicit WalletUserTransactionsCache(uint64_t mempoolTxLiveTime = 60 * 60 * 24);

  // A transaction of the account was added or changed (block, balance). A new hash
  // gets the next id and an external-transaction notification unless it is one of the
  // wallet's own sends; a known one an update notification. Deposit outputs the
  // transaction made or spent are recorded as deposits.
  Events onTransactionUpdated(const TransactionInformation& txInfo, int64_t txBalance,
                              const std::vector<TransactionOutputInformation>& newDepositOutputs,
                              const std::vector<TransactionOutputInformation>& spentDepositOutputs,
                              const Currency& currency);
  // The transaction left the chain and the pool: marked deleted, out of the index.
  // Nothing for an unknown hash.
  Events onTransactionDeleted(const Crypto::Hash& transactionHash);

  // Records a transaction this wallet built, in state Sending; `amount` is the sum of
  // the transfers. Returns its id.
  TransactionId addNewTransaction(const Crypto::Hash& hash, uint64_t amount, uint64_t fee,
                                  const std::string& extra,
                                  const std::vector<WalletLegacyTransfer>& transfers, uint64_t unlockTime,
                                  uint64_t sentTime);
  // The node's answer to a send: Active on success, Failed otherwise (unless the chain
  // already reported the transaction, which then stays as the chain says).
  Events onSendCompleted(TransactionId id, std::error_code result);
  // An own send that neither the chain nor the pool showed in time: Failed, with an update
  // notification. Nothing when the chain reported it meanwhile or the id is unknown.
  Events onSendLost(TransactionId id);

  size_t getTransactionCount() const { return m_transactions.size(); }
  size_t getTransferCount() const { return m_transfers.size(); }
  size_t getDepositCount() const { return m_deposits.size(); }
  // REQUIRES: id < getTransactionCount() (std::out_of_range otherwise).
  const WalletLegacyTransaction& getTransaction(TransactionId id) const;
  bool getTransaction(TransactionId id, WalletLegacyTransaction& transaction) const;
  bool getTransfer(TransferId id, WalletLegacyTransfer& transfer) const;
  bool getDeposit(DepositId id, Deposit& deposit) const;
  TransactionId findTransactionByTransferId(TransferId id) const;
  TransactionId findTransactionByHash(const Crypto::Hash& hash) const;
  // One entry per requested id, in order, also for ids nothing carries.
  std::vector<Payments> getTransactionsByPaymentIds(const std::vector<Crypto::Hash>& paymentIds) const;

  // Own binary format, versioned. load replaces the whole content or, on malformed
  // input (std::runtime_error), changes nothing.
  void save(Common::IOutputStream& out) const;
  void load(Common::IInputStream& in);
  void reset();

private:
  void indexPayment(TransactionId id, const std::vector<uint8_t>& extra, int64_t balance);
  void unindexPayment(TransactionId id);

  // A send of this wallet still waiting for the node's answer: what the cache knows of the
  // transaction (its extra and unlock time) and the ids of its transfers. Not saved.
  struct UnconfirmedSend {
    Transaction transaction;
    std::vector<TransferId> transfers;
  };
  // An output (transaction hash, position) as a hash key.
  struct OutputKeyHash {
    size_t operator()(const std::pair<Crypto::Hash, uint32_t>& key) const {
      return std::hash<Crypto::Hash>()(key.first) ^ (static_cast<size_t>(key.second) * 0x9E3779B97F4A7C15ull);
    }
  };

  uint64_t m_mempoolTxLiveTime;
  std::vector<WalletLegacyTransaction> m_transactions;
  std::vector<WalletLegacyTransfer> m_transfers;
  std::vector<Deposit> m_deposits;
  std::unordered_map<Crypto::Hash, UnconfirmedSend> m_unconfirmedSends;  // state Sending only
  std::unordered_map<Crypto::Hash, TransactionId> m_idsByHash;
  std::unordered_map<TransactionId, Crypto::Hash> m_paymentIdOf;  // indexed transactions only
  std::unordered_map<std::pair<Crypto::Hash, uint32_t>, DepositId, OutputKeyHash> m_depositsByOutput;
  std::unordered_map<TransferId, TransactionId> m_transactionByTransfer;
  std::unordered_map<Crypto::Hash, std::vector<TransactionId>> m_paymentIndex;
};

}  // namespace Quorvel
