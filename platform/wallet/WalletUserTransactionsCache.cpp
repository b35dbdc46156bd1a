/*
 * Keeps the user's view of transactions, transfers and deposits in vectors whose positions are the
 * ids, with maps on top to find them by hash, output, transfer or payment id. An own send enters
 * through addNewTransaction and is settled by onSendCompleted, onTransactionUpdated or onSendLost;
 * a foreign transaction first appears in onTransactionUpdated. The notification methods change the
 * records and return events for the caller to deliver. Records are marked Deleted or Failed
 * instead of being erased, so ids stay valid until load or reset replaces the whole cache. There
 * is no locking here, so the caller must serialize access.
 */
#include "wallet/WalletUserTransactionsCache.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "Common/StreamTools.h"
#include "chain/TransactionExtra.h"

namespace Quorvel {

namespace {

// First byte of a saved cache; load refuses any other value, so a change to the field layout in
// save needs a new number.
const uint8_t CACHE_FORMAT_VERSION = 1;
// Counts and lengths read back are bounded before anything is allocated.
const uint64_t MAX_COUNT = 1 << 24;

// Decides what a payment id lookup may return: confirmed, active transactions with extra data and
// a nonzero total. One still in the pool is left out until an update gives it a block height.
bool isIndexable(const WalletLegacyTransaction& tx) {
  return tx.state == WalletLegacyTransactionState::Active &&
         tx.blockHeight != WALLET_LEGACY_UNCONFIRMED_TRANSACTION_HEIGHT && !tx.extra.empty() &&
         tx.totalAmount != 0;
}

void writeString(Common::IOutputStream& out, const std::string& s) {
  Common::writeVarint(out, static_cast<uint64_t>(s.size()));
  Common::write(out, s.data(), s.size());
}

// The limit itself passes: 16777216 is accepted and 16777217 throws, before a caller loops or
// allocates on the number.
uint64_t readCount(Common::IInputStream& in) {
  uint64_t count;
  Common::readVarint(in, count);
  if (count > MAX_COUNT) {
    throw std::runtime_error("wallet cache: count out of range");
  }
  return count;
}

std::string readString(Common::IInputStream& in) {
  std::string s;
  Common::read(in, s, static_cast<size_t>(readCount(in)));
  return s;
}

// Taking the value by reference keeps an array's full size, so passing hash.data reads the whole
// hash, not a pointer's worth of bytes. T must be plain bytes with no pointers or invariants.
template <typename T>
void readRaw(Common::IInputStream& in, T& value) {
  Common::read(in, &value, sizeof(value));
}

// The limit is inclusive: 1 for flags, the number of the Failed state for states, and 255 to let
// any byte through.
uint8_t readByte(Common::IInputStream& in, uint8_t limit) {
  uint8_t v;
  Common::read(in, v);
  if (v > limit) {
    throw std::runtime_error("wallet cache: value out of range");
  }
  return v;
}

}  // namespace

// The live time is stored and saved with the cache; load replaces it with the saved value, while
// reset keeps it.
WalletUserTransactionsCache::WalletUserTransactionsCache(uint64_t mempoolTxLiveTime)
    : m_mempoolTxLiveTime(mempoolTxLiveTime) {}

// Records what the chain or pool shows for one transaction. txBalance is its signed net effect on
// the wallet. A known hash updates its existing record in place, so the fee, sent time and
// transfers of an own send survive; an unknown hash gets a new record.
WalletUserTransactionsCache::Events WalletUserTransactionsCache::onTransactionUpdated(
    const TransactionInformation& txInfo, int64_t txBalance,
    const std::vector<TransactionOutputInformation>& newDepositOutputs,
    const std::vector<TransactionOutputInformation>& spentDepositOutputs, const Currency& currency) {
  Events events;
  TransactionId id;
  auto it = m_idsByHash.find(txInfo.transactionHash);
  bool isNew = it == m_idsByHash.end();
  if (isNew) {
    // The size before the append is the index of the new element, which is why the id is read
    // first.
    id = m_transactions.size();
    m_transactions.emplace_back();
    m_idsByHash.emplace(txInfo.transactionHash, id);
  } else {
    id = it->second;
  }

  m_unconfirmedSends.erase(txInfo.transactionHash);  // the chain or the pool has it now

  // Taken after the possible append, since growing the vector would invalidate the reference;
  // nothing below adds transactions.
  WalletLegacyTransaction& tx = m_transactions[id];
  tx.hash = txInfo.transactionHash;
  tx.totalAmount = txBalance;
  tx.blockHeight = txInfo.blockHeight;
  tx.timestamp = txInfo.timestamp;
  tx.unlockTime = txInfo.unlockTime;
  tx.extra.assign(txInfo.extra.begin(), txInfo.extra.end());
  tx.messages = txInfo.messages;
  // Set whatever the state was, so a Deleted or Failed transaction that shows up again becomes
  // active under its old id.
  tx.state = WalletLegacyTransactionState::Active;
  if (isNew) {
    // A miner transaction spends nothing and is locked until its height plus the mined
    // money unlock window; the transfers records carry no input kinds.
    tx.isCoinbase =
        txInfo.totalAmountIn == 0 && txInfo.blockHeight != WALLET_LEGACY_UNCONFIRMED_TRANSACTION_HEIGHT &&
        txInfo.unlockTime == static_cast<uint64_t>(txInfo.blockHeight) + currency.minedMoneyUnlockWindow();
  }

  // The old index entry goes first because height, extra or balance may have changed; without this
  // a repeated update would list the transaction twice. Indexing reads the record, so it has to
  // follow the assignments above.
  unindexPayment(id);
  indexPayment(id, txInfo.extra, txBalance);

  std::vector<size_t> depositIds;
  // An output is identified by transaction hash and position, so hearing of it again finds the
  // existing deposit instead of adding a second. Its id is still reported to observers.
  for (const auto& out : newDepositOutputs) {
    auto key = std::make_pair(out.outputTxHash, out.positionInTransaction);
    auto found = m_depositsByOutput.find(key);
    if (found == m_depositsByOutput.end()) {
      Deposit deposit;
      deposit.creatingTransactionId = id;
      deposit.term = out.term;
      deposit.amount = out.amount;
      found = m_depositsByOutput.emplace(key, m_deposits.size()).first;
      m_deposits.push_back(deposit);
      // New deposits in one call get consecutive ids: with 4 deposits stored, a new transaction
      // with two deposit outputs gets firstDepositId 4 and depositCount 2, covering ids 4 and 5.
      if (tx.depositCount == 0) {
        tx.firstDepositId = found->second;
      }
      ++tx.depositCount;
    }
    depositIds.push_back(found->second);
  }
  // Runs after the new outputs are recorded, so a deposit both created and spent in this call is
  // found. Spent outputs with no recorded deposit are skipped.
  for (const auto& out : spentDepositOutputs) {
    auto found = m_depositsByOutput.find(std::make_pair(out.outputTxHash, out.positionInTransaction));
    if (found != m_depositsByOutput.end()) {
      m_deposits[found->second].spendingTransactionId = id;
      m_deposits[found->second].locked = false;
      depositIds.push_back(found->second);
    }
  }

  // New means the hash had no record, so an own send already added by addNewTransaction is
  // reported as updated, not as external.
  if (isNew) {
    events.emplace_back(new WalletExternalTransactionCreatedEvent(id));
  } else {
    events.emplace_back(new WalletTransactionUpdatedEvent(id));
  }
  if (!depositIds.empty()) {
    events.emplace_back(new WalletDepositsUpdatedEvent(std::move(depositIds)));
  }
  return events;
}

// Marks the record Deleted but keeps it and its hash entry, so ids do not shift and a reappearing
// transaction finds the same record. An unknown hash yields no events.
WalletUserTransactionsCache::Events WalletUserTransactionsCache::onTransactionDeleted(
    const Crypto::Hash& transactionHash) {
  Events events;
  auto it = m_idsByHash.find(transactionHash);
  if (it == m_idsByHash.end()) {
    return events;
  }
  TransactionId id = it->second;
  WalletLegacyTransaction& tx = m_transactions[id];
  unindexPayment(id);
  tx.state = WalletLegacyTransactionState::Deleted;
  tx.blockHeight = WALLET_LEGACY_UNCONFIRMED_TRANSACTION_HEIGHT;
  tx.timestamp = 0;

  std::vector<size_t> depositIds;
  // No map leads from a spending transaction to its deposits, so the whole list is scanned. Each
  // deposit this transaction spent becomes unspent and locked again.
  for (DepositId d = 0; d < m_deposits.size(); ++d) {
    if (m_deposits[d].spendingTransactionId == id) {
      m_deposits[d].spendingTransactionId = WALLET_LEGACY_INVALID_TRANSACTION_ID;
      m_deposits[d].locked = true;
      depositIds.push_back(d);
    }
  }
  events.emplace_back(new WalletTransactionUpdatedEvent(id));
  if (!depositIds.empty()) {
    events.emplace_back(new WalletDepositsUpdatedEvent(std::move(depositIds)));
  }
  return events;
}

// Records an own send before the node has answered. The total is negative and includes the fee:
// amount 100 and fee 10 give -110. Returns the new id, which the caller needs for onSendCompleted
// and onSendLost.
TransactionId WalletUserTransactionsCache::addNewTransaction(
    const Crypto::Hash& hash, uint64_t amount, uint64_t fee, const std::string& extra,
    const std::vector<WalletLegacyTransfer>& transfers, uint64_t unlockTime, uint64_t sentTime) {
  TransactionId id = m_transactions.size();
  WalletLegacyTransaction tx;
  // Must be read before the transfers are appended below, as the current size is the position the
  // first of them will take.
  tx.firstTransferId = transfers.empty() ? WALLET_LEGACY_INVALID_TRANSFER_ID : m_transfers.size();
  tx.transferCount = transfers.size();
  // The wallet refuses sends whose amount plus fee passes INT64_MAX before it gets here.
  tx.totalAmount = -static_cast<int64_t>(amount + fee);
  tx.fee = fee;
  tx.sentTime = sentTime;
  tx.unlockTime = unlockTime;
  tx.hash = hash;
  tx.extra = extra;
  tx.state = WalletLegacyTransactionState::Sending;
  UnconfirmedSend send;
  send.transaction.lockUntil = unlockTime;
  send.transaction.extra.assign(extra.begin(), extra.end());
  // The loop counts collected transfers instead of testing t, so an empty list never uses the
  // invalid start id. With 5 transfers stored and 2 sent, t takes 5 and 6.
  for (TransferId t = tx.firstTransferId; send.transfers.size() < transfers.size(); ++t) {
    send.transfers.push_back(t);
    m_transactionByTransfer.emplace(t, id);
  }
  m_transactions.push_back(tx);
  m_transfers.insert(m_transfers.end(), transfers.begin(), transfers.end());
  // Assignment lets the newest record own the hash if one was already there.
  m_idsByHash[hash] = id;
  m_unconfirmedSends[hash] = std::move(send);
  return id;
}

// Applies the node's answer. Only a Sending record changes state, so if the chain or pool showed
// the transaction first, a late error does not mark it Failed; the error still reaches observers
// in the event. An unknown id throws std::out_of_range.
WalletUserTransactionsCache::Events WalletUserTransactionsCache::onSendCompleted(TransactionId id,
                                                                                 std::error_code result) {
  Events events;
  WalletLegacyTransaction& tx = m_transactions.at(id);
  m_unconfirmedSends.erase(tx.hash);
  if (tx.state == WalletLegacyTransactionState::Sending) {
    tx.state = result ? WalletLegacyTransactionState::Failed : WalletLegacyTransactionState::Active;
  }
  events.emplace_back(new WalletSendTransactionCompletedEvent(id, result));
  return events;
}

// Gives up a send that never showed up. Active is accepted besides Sending because the node may
// have taken the transaction without it reaching a block. Confirmed, Deleted or already Failed
// records, and ids past the end, are left alone and yield no events.
WalletUserTransactionsCache::Events WalletUserTransactionsCache::onSendLost(TransactionId id) {
  Events events;
  if (id >= m_transactions.size()) {
    return events;
  }
  WalletLegacyTransaction& tx = m_transactions[id];
  if (tx.blockHeight != WALLET_LEGACY_UNCONFIRMED_TRANSACTION_HEIGHT ||
      (tx.state != WalletLegacyTransactionState::Sending && tx.state != WalletLegacyTransactionState::Active)) {
    return events;
  }
  tx.state = WalletLegacyTransactionState::Failed;
  events.emplace_back(new WalletTransactionUpdatedEvent(id));
  return events;
}

// Throws std::out_of_range for an unknown id, unlike the overload below, which returns false. The
// reference lasts until transactions are added or the cache is replaced.
const WalletLegacyTransaction& WalletUserTransactionsCache::getTransaction(TransactionId id) const {
  return m_transactions.at(id);
}

// Copies the record out; on false the caller's object is untouched. The transfer and deposit
// getters follow the same rule.
bool WalletUserTransactionsCache::getTransaction(TransactionId id,
                                                 WalletLegacyTransaction& transaction) const {
  if (id >= m_transactions.size()) {
    return false;
  }
  transaction = m_transactions[id];
  return true;
}

bool WalletUserTransactionsCache::getTransfer(TransferId id, WalletLegacyTransfer& transfer) const {
  if (id >= m_transfers.size()) {
    return false;
  }
  transfer = m_transfers[id];
  return true;
}

bool WalletUserTransactionsCache::getDeposit(DepositId id, Deposit& deposit) const {
  if (id >= m_deposits.size()) {
    return false;
  }
  deposit = m_deposits[id];
  return true;
}

// The map is filled by addNewTransaction and rebuilt by load; an unknown transfer gives the
// invalid id.
TransactionId WalletUserTransactionsCache::findTransactionByTransferId(TransferId id) const {
  auto it = m_transactionByTransfer.find(id);
  return it == m_transactionByTransfer.end() ? WALLET_LEGACY_INVALID_TRANSACTION_ID : it->second;
}

// Deleted and Failed transactions are found too, so callers that care must check the state.
TransactionId WalletUserTransactionsCache::findTransactionByHash(const Crypto::Hash& hash) const {
  auto it = m_idsByHash.find(hash);
  return it == m_idsByHash.end() ? WALLET_LEGACY_INVALID_TRANSACTION_ID : it->second;
}

// Returns one entry per requested id, in request order. An id without transactions gets an empty
// entry, and one asked for twice is answered twice.
std::vector<Payments> WalletUserTransactionsCache::getTransactionsByPaymentIds(
    const std::vector<Crypto::Hash>& paymentIds) const {
  std::vector<Payments> result;
  result.reserve(paymentIds.size());
  for (const auto& paymentId : paymentIds) {
    Payments payments;
    payments.paymentId = paymentId;
    auto it = m_paymentIndex.find(paymentId);
    if (it != m_paymentIndex.end()) {
      for (TransactionId id : it->second) {
        payments.transactions.push_back(m_transactions[id]);
      }
    }
    result.push_back(std::move(payments));
  }
  return result;
}

// Files the transaction under the payment id in its extra, or does nothing if it has none or does
// not qualify. There is no duplicate check, so an earlier entry must be removed first. Both maps
// change together, since unindexPayment relies on the reverse one.
void WalletUserTransactionsCache::indexPayment(TransactionId id, const std::vector<uint8_t>& extra,
                                               int64_t balance) {
  const WalletLegacyTransaction& tx = m_transactions[id];
  Crypto::Hash paymentId;
  if (!isIndexable(tx) || balance == 0 || !getPaymentIdFromTxExtra(extra, paymentId)) {
    return;
  }
  m_paymentIndex[paymentId].push_back(id);
  m_paymentIdOf[id] = paymentId;
}

// Uses the payment id remembered at indexing time, not the record's current extra, so it works
// even after the record was overwritten. Does nothing for a transaction that is not indexed.
void WalletUserTransactionsCache::unindexPayment(TransactionId id) {
  auto it = m_paymentIdOf.find(id);
  if (it == m_paymentIdOf.end()) {
    return;
  }
  auto entry = m_paymentIndex.find(it->second);
  if (entry != m_paymentIndex.end()) {
    auto& ids = entry->second;
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
    // Dropping empty lists keeps the index from collecting payment ids that no longer have
    // transactions.
    if (ids.empty()) {
      m_paymentIndex.erase(entry);
    }
  }
  m_paymentIdOf.erase(it);
}

// Writes the fields in exactly the order load reads them. The payment index and the transfer map
// are left out because load rebuilds them; unconfirmed sends are not written, so a loaded cache
// starts with none.
void WalletUserTransactionsCache::save(Common::IOutputStream& out) const {
  Common::write(out, CACHE_FORMAT_VERSION);
  Common::writeVarint(out, m_mempoolTxLiveTime);
  Common::writeVarint(out, static_cast<uint64_t>(m_transactions.size()));
  for (const auto& tx : m_transactions) {
    Common::writeVarint(out, static_cast<uint64_t>(tx.firstTransferId));
    Common::writeVarint(out, static_cast<uint64_t>(tx.transferCount));
    Common::writeVarint(out, static_cast<uint64_t>(tx.firstDepositId));
    Common::writeVarint(out, static_cast<uint64_t>(tx.depositCount));
    Common::write(out, tx.totalAmount);
    Common::writeVarint(out, tx.fee);
    Common::writeVarint(out, tx.sentTime);
    Common::writeVarint(out, tx.unlockTime);
    Common::write(out, tx.hash.data, sizeof(tx.hash.data));
    Common::write(out, static_cast<uint8_t>(tx.isCoinbase ? 1 : 0));
    Common::writeVarint(out, tx.blockHeight);
    Common::writeVarint(out, tx.timestamp);
    writeString(out, tx.extra);
    Common::write(out, static_cast<uint8_t>(tx.state));
    Common::writeVarint(out, static_cast<uint64_t>(tx.messages.size()));
    for (const auto& m : tx.messages) {
      writeString(out, m);
    }
  }
  Common::writeVarint(out, static_cast<uint64_t>(m_transfers.size()));
  for (const auto& t : m_transfers) {
    writeString(out, t.address);
    Common::write(out, t.amount);
  }
  Common::writeVarint(out, static_cast<uint64_t>(m_deposits.size()));
  for (const auto& d : m_deposits) {
    Common::writeVarint(out, static_cast<uint64_t>(d.creatingTransactionId));
    Common::writeVarint(out, static_cast<uint64_t>(d.spendingTransactionId));
    Common::writeVarint(out, d.term);
    Common::writeVarint(out, d.amount);
    Common::writeVarint(out, d.interest);
    Common::write(out, static_cast<uint8_t>(d.locked ? 1 : 0));
  }
  // In output order (hash bytes, then position), so a cache saves to the same bytes whatever
  // the order its outputs came in.
  std::vector<std::pair<std::pair<Crypto::Hash, uint32_t>, DepositId>> outputs(m_depositsByOutput.begin(),
                                                                               m_depositsByOutput.end());
  // Position breaks the tie between outputs of one transaction, so its output 0 comes before its
  // output 3.
  std::sort(outputs.begin(), outputs.end(), [](const auto& a, const auto& b) {
    int order = std::memcmp(a.first.first.data, b.first.first.data, sizeof(a.first.first.data));
    return order != 0 ? order < 0 : a.first.second < b.first.second;
  });
  Common::writeVarint(out, static_cast<uint64_t>(outputs.size()));
  for (const auto& entry : outputs) {
    Common::write(out, entry.first.first.data, sizeof(entry.first.first.data));
    Common::writeVarint(out, entry.first.second);
    Common::writeVarint(out, static_cast<uint64_t>(entry.second));
  }
}

// Reads into a separate cache and moves it over this one at the very end, so an exception on
// damaged input leaves the current contents as they were.
void WalletUserTransactionsCache::load(Common::IInputStream& in) {
  if (readByte(in, 255) != CACHE_FORMAT_VERSION) {
    throw std::runtime_error("wallet cache: unknown format version");
  }
  WalletUserTransactionsCache loaded;
  Common::readVarint(in, loaded.m_mempoolTxLiveTime);
  uint64_t count = readCount(in);
  for (uint64_t i = 0; i < count; ++i) {
    WalletLegacyTransaction tx;
    uint64_t v;
    Common::readVarint(in, v);
    tx.firstTransferId = static_cast<size_t>(v);
    Common::readVarint(in, v);
    tx.transferCount = static_cast<size_t>(v);
    Common::readVarint(in, v);
    tx.firstDepositId = static_cast<size_t>(v);
    Common::readVarint(in, v);
    tx.depositCount = static_cast<size_t>(v);
    Common::read(in, tx.totalAmount);
    Common::readVarint(in, tx.fee);
    Common::readVarint(in, tx.sentTime);
    Common::readVarint(in, tx.unlockTime);
    readRaw(in, tx.hash.data);
    tx.isCoinbase = readByte(in, 1) != 0;
    Common::readVarint(in, tx.blockHeight);
    Common::readVarint(in, tx.timestamp);
    tx.extra = readString(in);
    tx.state = static_cast<WalletLegacyTransactionState>(
        readByte(in, static_cast<uint8_t>(WalletLegacyTransactionState::Failed)));
    uint64_t messages = readCount(in);
    for (uint64_t m = 0; m < messages; ++m) {
      tx.messages.push_back(readString(in));
    }
    // Each hash must lead to one id, so a repeated transaction is refused. The id is the size
    // before the append, as in onTransactionUpdated.
    if (!loaded.m_idsByHash.emplace(tx.hash, loaded.m_transactions.size()).second) {
      throw std::runtime_error("wallet cache: duplicate transaction");
    }
    loaded.m_transactions.push_back(std::move(tx));
  }
  count = readCount(in);
  for (uint64_t i = 0; i < count; ++i) {
    WalletLegacyTransfer t;
    t.address = readString(in);
    Common::read(in, t.amount);
    loaded.m_transfers.push_back(std::move(t));
  }
  count = readCount(in);
  for (uint64_t i = 0; i < count; ++i) {
    Deposit d;
    uint64_t v;
    Common::readVarint(in, v);
    d.creatingTransactionId = static_cast<size_t>(v);
    Common::readVarint(in, v);
    d.spendingTransactionId = static_cast<size_t>(v);
    Common::readVarint(in, d.term);
    Common::readVarint(in, d.amount);
    Common::readVarint(in, d.interest);
    d.locked = readByte(in, 1) != 0;
    loaded.m_deposits.push_back(d);
  }
  count = readCount(in);
  for (uint64_t i = 0; i < count; ++i) {
    Crypto::Hash hash;
    uint32_t position;
    uint64_t id;
    readRaw(in, hash.data);
    Common::readVarint(in, position);
    Common::readVarint(in, id);
    // onTransactionUpdated later indexes the deposits with this id without a check, so a bad one
    // has to be stopped here.
    if (id >= loaded.m_deposits.size()) {
      throw std::runtime_error("wallet cache: deposit out of range");
    }
    loaded.m_depositsByOutput.emplace(std::make_pair(hash, position), static_cast<DepositId>(id));
  }
  // Needs the transfers already read, as it checks each transaction's range against them before
  // rebuilding the transfer map and payment index.
  for (TransactionId id = 0; id < loaded.m_transactions.size(); ++id) {
    const auto& tx = loaded.m_transactions[id];
    // Subtracting instead of adding avoids a wrap with huge saved values, and the first test keeps
    // the subtraction from going below zero. With 10 transfers, first 8 and count 3 throws, since
    // 3 is more than the 2 left.
    if (tx.transferCount != 0 && (tx.firstTransferId > loaded.m_transfers.size() ||
                                  tx.transferCount > loaded.m_transfers.size() - tx.firstTransferId)) {
      throw std::runtime_error("wallet cache: transfers out of range");
    }
    // A transaction without transfers may hold the invalid first id, which was not range checked;
    // the count test ends the loop at once for it.
    for (TransferId t = tx.firstTransferId;
         tx.transferCount != 0 && t - tx.firstTransferId < tx.transferCount; ++t) {
      loaded.m_transactionByTransfer.emplace(t, id);  // the first transaction claiming a transfer keeps it
    }
    std::vector<uint8_t> extra(tx.extra.begin(), tx.extra.end());
    loaded.indexPayment(id, extra, tx.totalAmount);
  }
  *this = std::move(loaded);
}

// Drops the records and indexes but keeps the configured live time. Ids handed out before no
// longer refer to anything, and numbering starts again at 0.
void WalletUserTransactionsCache::reset() {
  WalletUserTransactionsCache empty(m_mempoolTxLiveTime);
  *this = std::move(empty);
}

}  // namespace Quorvel
