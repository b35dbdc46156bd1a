/*
 * Keeps a set of addresses under one view key in step with the chain, answers balance and history
 * queries, and builds payments. Each address has a subscription whose container holds its outputs;
 * subscription notifications rebuild the transaction records, while transfers the containers do
 * not show yet are kept apart in m_pendingTransfers. m_controlMutex serializes the operations that
 * start or stop synchronizing or send a transfer. It is taken before m_mutex, which guards the
 * wallet's own state and is the only wallet mutex the callbacks take. Methods ending in Locked
 * expect m_mutex to be held.
 */
#include "wallet-green/WalletGreen.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <future>
#include <iterator>
#include <limits>
#include <memory>
#include <set>

#include <sodium.h>

#include "chain/TransactionUtils.h"
#include "crypto/crypto.h"
#include "wallet-green/WalletErrorCodes.h"

namespace Quorvel {
namespace {

// A fresh address is scanned from a day before its creation, so a clock ahead of the
// chain's timestamps by less than that misses nothing.
const uint64_t CREATION_TIME_ACCURACY = 24 * 60 * 60;

// The comparison keeps the unsigned subtraction from wrapping: 100000 gives 100000 - 86400 =
// 13600, while 50000, or 0 for an unknown time, gives 0.
uint64_t scanStartFor(uint64_t creationTimestamp) {
  return creationTimestamp > CREATION_TIME_ACCURACY ? creationTimestamp - CREATION_TIME_ACCURACY : 0;
}

// Limits how long transfer waits for the node's answer. It holds m_controlMutex meanwhile, so
// shutdown, createAddress, deleteAddress and a second transfer can be held up for as long.
const std::chrono::seconds RELAY_ANSWER_BOUND(60);

// Transaction construction reports its refusals through a logger; the wallet reports them
// as error codes instead.
class SilentLogger : public Logging::ILogger {
public:
  void operator()(const std::string&, Logging::Level, boost::posix_time::ptime, const std::string&) override {
  }
};

// Copies of the container's keys are wiped when they go, however the scope ends.
struct WipedKeys {
  WalletContainerKeys keys;
  WipedKeys() = default;
  explicit WipedKeys(WalletContainerKeys&& opened) : keys(std::move(opened)) {}
  ~WipedKeys() {
    sodium_memzero(&keys.viewKey.secretKey, sizeof(keys.viewKey.secretKey));
    for (auto& address : keys.addresses) {
      sodium_memzero(&address.spendKey.secretKey, sizeof(address.spendKey.secretKey));
    }
  }
  WipedKeys(const WipedKeys&) = delete;
  WipedKeys& operator=(const WipedKeys&) = delete;
};

const uint32_t KEY_OUTPUTS_UNLOCKED = ITransfersContainer::IncludeKeyUnlocked;
const uint32_t KEY_OUTPUTS_LOCKED = ITransfersContainer::IncludeKeyNotUnlocked;

}  // namespace

WalletGreen::WalletGreen(System::Dispatcher& /*dispatcher*/, const Currency& currency, INode& node,
                         uint32_t transactionSoftLockTime)
    : m_currency(currency),
      m_node(node),
      m_transactionSoftLockTime(transactionSoftLockTime),
      m_blockchainSync(node, currency.genesisBlockHash()),
      m_transfersSync(currency, m_blockchainSync, node) {
  m_blockchainSync.addObserver(this);
}

WalletGreen::~WalletGreen() {
  std::lock_guard<std::mutex> control(m_controlMutex);
  stopAndClear();
  m_blockchainSync.removeObserver(this);
}

const uint32_t WalletGreen::UNCONFIRMED_TRANSFER_BOUND;

void WalletGreen::initialize(const std::string& password) {
  // Held to the end of the call, so no other thread can initialize the wallet between the check
  // below and start, although m_mutex is released in between.
  std::lock_guard<std::mutex> control(m_controlMutex);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_initialized) {
      throwWalletError(WalletGreenError::AlreadyInitialized, "WalletGreen::initialize");
    }
  }
  WalletContainerKeys keys;
  Crypto::generate_keys(keys.viewKey.publicKey, keys.viewKey.secretKey);
  start(keys, password);
}

void WalletGreen::load(std::istream& source, const std::string& password) {
  std::lock_guard<std::mutex> control(m_controlMutex);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_initialized) {
      throwWalletError(WalletGreenError::AlreadyInitialized, "WalletGreen::load");
    }
  }
  std::string sealed((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
  if (source.bad()) {
    throwWalletError(WalletGreenError::InternalError, "WalletGreen::load, the wallet could not be read");
  }
  // Opening comes before start touches any member, so a wrong password or a damaged file throws
  // while the wallet is still uninitialized.
  const WipedKeys opened(openWalletContainer(sealed, password));
  start(opened.keys, password);
}

void WalletGreen::shutdown() {
  std::lock_guard<std::mutex> control(m_controlMutex);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    throwIfNotInitializedLocked();
  }
  stopAndClear();
}

// Callers hold m_controlMutex and have checked that the wallet is not initialized. The view key
// has to be stored first, because addAddress builds each subscription from it. Addresses are added
// before synchronizing starts and in the container's order, so their indexes are the same after a
// save and a load.
void WalletGreen::start(const WalletContainerKeys& keys, const std::string& password) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_viewKey = keys.viewKey;
    m_password = password;
    m_initialized = true;
  }
  try {
    for (const auto& address : keys.addresses) {
      addAddress(address, scanStartFor(address.creationTimestamp));
    }
  } catch (...) {
    // One refused address, such as a spend key that occurs twice, undoes the whole start: the
    // addresses added before it are released and the wallet is uninitialized again.
    stopAndClear();
    throw;
  }
  m_blockchainSync.start();
}

void WalletGreen::stopAndClear() {
  m_blockchainSync.stop();
  std::vector<AddressRecord> addresses;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The records are moved out under the lock and released after it, so other threads see an
    // empty wallet at once and m_mutex is free while the subscriptions go. Each subscription
    // pointer is last used before its removeSubscription call.
    addresses.swap(m_addresses);
    m_transactions.clear();
    m_transactionIndexes.clear();
    m_pendingTransfers.clear();
    m_syncedBlockCount = 0;
    m_password.clear();
    m_viewKey = KeyPair();
    m_initialized = false;
  }
  for (auto& record : addresses) {
    record.subscription->removeObserver(this);
    m_transfersSync.removeSubscription(record.address);
  }
}

std::string WalletGreen::addAddress(const WalletContainerKeys::Address& keys, uint64_t scanFrom) {
  AccountSubscription subscription;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    subscription.keys.address.spendingPublicKey = keys.spendKey.publicKey;
    subscription.keys.address.viewingPublicKey = m_viewKey.publicKey;
    subscription.keys.spendingSecretKey = keys.spendKey.secretKey;
    subscription.keys.viewingSecretKey = m_viewKey.secretKey;
    // The duplicate check comes before anything is subscribed, so a refusal leaves nothing to
    // undo. The view key is shared, so comparing spend keys is enough to tell addresses apart.
    for (const auto& record : m_addresses) {
      if (record.keys.spendKey.publicKey == keys.spendKey.publicKey) {
        throwWalletError(WalletGreenError::AddressAlreadyExists, "WalletGreen::createAddress");
      }
    }
  }
  subscription.syncStart.timestamp = scanFrom;
  // With height 0, a new address under a view key already fed more than the genesis block makes
  // TransfersSyncronizer::addSubscription feed that key again from the genesis block. Adding an
  // address to a synchronized wallet thus repeats the scan for the other addresses too.
  subscription.syncStart.height = 0;
  subscription.spendableAge = m_transactionSoftLockTime;

  // The synchronizer is stopped (or not yet started) here, so no change reaches the new
  // subscription before the wallet observes it.
  AddressRecord record;
  record.keys = keys;
  record.address = subscription.keys.address;
  record.text = m_currency.accountAddressAsString(record.address);
  record.subscription = &m_transfersSync.addSubscription(subscription);
  record.subscription->addObserver(this);

  std::lock_guard<std::mutex> lock(m_mutex);
  m_addresses.push_back(record);
  return record.text;
}

void WalletGreen::save(std::ostream& destination) {
  WipedKeys copy;
  std::string password;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    throwIfNotInitializedLocked();
    copy.keys = containerKeysLocked();
    password = m_password;
  }
  // Sealed and written from copies, outside m_mutex: the key derivation is slow on purpose and
  // would hold up balance queries and callbacks.
  const std::string sealed = sealWalletContainer(copy.keys, password);
  destination.write(sealed.data(), static_cast<std::streamsize>(sealed.size()));
  destination.flush();
  if (!destination) {
    throwWalletError(WalletGreenError::InternalError, "WalletGreen::save, the wallet could not be written");
  }
}

void WalletGreen::changePassword(const std::string& oldPassword, const std::string& newPassword) {
  std::lock_guard<std::mutex> lock(m_mutex);
  throwIfNotInitializedLocked();
  if (oldPassword != m_password) {
    throwWalletError(WalletGreenError::WrongPassword, "WalletGreen::changePassword");
  }
  // Changes only the password in memory, which the next save seals with; a container written
  // earlier still opens with the old one.
  m_password = newPassword;
}

size_t WalletGreen::getAddressCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  throwIfNotInitializedLocked();
  return m_addresses.size();
}

std::string WalletGreen::getAddress(size_t index) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  throwIfNotInitializedLocked();
  if (index >= m_addresses.size()) {
    throwWalletError(WalletGreenError::IndexOutOfRange, "WalletGreen::getAddress");
  }
  return m_addresses[index].text;
}

KeyPair WalletGreen::getAddressSpendKey(size_t index) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  throwIfNotInitializedLocked();
  if (index >= m_addresses.size()) {
    throwWalletError(WalletGreenError::IndexOutOfRange, "WalletGreen::getAddressSpendKey");
  }
  return m_addresses[index].keys.spendKey;
}

KeyPair WalletGreen::getViewKey() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  throwIfNotInitializedLocked();
  return m_viewKey;
}

std::string WalletGreen::createAddress() {
  WalletContainerKeys::Address keys;
  Crypto::generate_keys(keys.spendKey.publicKey, keys.spendKey.secretKey);
  keys.creationTimestamp = static_cast<uint64_t>(std::time(nullptr));

  std::lock_guard<std::mutex> control(m_controlMutex);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    throwIfNotInitializedLocked();
  }
  // Stopped because addAddress relies on no notification arriving before the wallet observes the
  // new subscription. Both ways out start it again, so a refused address does not leave the wallet
  // without synchronizing.
  m_blockchainSync.stop();
  try {
    std::string text = addAddress(keys, scanStartFor(keys.creationTimestamp));
    m_blockchainSync.start();
    return text;
  } catch (...) {
    m_blockchainSync.start();
    throw;
  }
}

std::string WalletGreen::createAddress(const Crypto::SecretKey& spendSecretKey) {
  WalletContainerKeys::Address keys;
  keys.spendKey.secretKey = spendSecretKey;
  if (!Crypto::secret_key_to_public_key(spendSecretKey, keys.spendKey.publicKey)) {
    throwWalletError(WalletGreenError::InternalError, "WalletGreen::createAddress, not a secret key");
  }
  keys.creationTimestamp = 0;  // unknown: its history is scanned from the first block

  std::lock_guard<std::mutex> control(m_controlMutex);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    throwIfNotInitializedLocked();
  }
  m_blockchainSync.stop();
  try {
    std::string text = addAddress(keys, 0);
    m_blockchainSync.start();
    return text;
  } catch (...) {
    m_blockchainSync.start();
    throw;
  }
}

void WalletGreen::deleteAddress(const std::string& address) {
  std::lock_guard<std::mutex> control(m_controlMutex);
  AddressRecord record;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    throwIfNotInitializedLocked();
    // A copy, because the reference points into m_addresses, which is erased from below and is
    // stable only while m_mutex is held.
    record = findAddressLocked(address);
  }
  m_blockchainSync.stop();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_addresses.begin(); it != m_addresses.end(); ++it) {
      if (it->text == record.text) {
        m_addresses.erase(it);
        break;
      }
    }
  }
  record.subscription->removeObserver(this);
  m_transfersSync.removeSubscription(record.address);
  m_blockchainSync.start();
}

uint64_t WalletGreen::getActualBalance() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  throwIfNotInitializedLocked();
  uint64_t total = 0;
  for (const auto& record : m_addresses) {
    total += actualBalanceLocked(record);
  }
  return total;
}

uint64_t WalletGreen::getActualBalance(const std::string& address) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  throwIfNotInitializedLocked();
  return actualBalanceLocked(findAddressLocked(address));
}

uint64_t WalletGreen::getPendingBalance() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  throwIfNotInitializedLocked();
  uint64_t total = 0;
  for (const auto& record : m_addresses) {
    total += pendingBalanceLocked(record);
  }
  return total;
}

uint64_t WalletGreen::getPendingBalance(const std::string& address) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  throwIfNotInitializedLocked();
  return pendingBalanceLocked(findAddressLocked(address));
}

// One container that knows the transaction is enough for the whole wallet. The balance methods,
// transfer and the callbacks use this to decide whether a pending transfer must still be counted
// separately or is already in what the containers report.
bool WalletGreen::containersShowLocked(const Crypto::Hash& transactionHash) const {
  for (const auto& record : m_addresses) {
    TransactionInformation info;
    if (record.subscription->getContainer().getTransactionInformation(transactionHash, info)) {
      return true;
    }
  }
  return false;
}

// Sums the outputs of this address spent by transfers the containers do not show yet. Whole
// outputs count, not the paid amount: paying 60 with a fee of 1 from an output of 100 reserves
// 100, and the change of 39 appears through incomingLocked as pending.
uint64_t WalletGreen::reservedLocked(const AddressRecord& record) const {
  uint64_t reserved = 0;
  for (const auto& pending : m_pendingTransfers) {
    if (containersShowLocked(pending.first)) {
      continue;  // the containers account for it already
    }
    for (const auto& output : pending.second.spent) {
      if (output.spendKey == record.keys.spendKey.publicKey) {
        reserved += output.amount;
      }
    }
  }
  return reserved;
}

uint64_t WalletGreen::incomingLocked(const AddressRecord& record) const {
  uint64_t incoming = 0;
  for (const auto& pending : m_pendingTransfers) {
    if (containersShowLocked(pending.first)) {
      continue;
    }
    for (const auto& received : pending.second.received) {
      if (received.first == record.keys.spendKey.publicKey) {
        incoming += received.second;
      }
    }
  }
  return incoming;
}

uint64_t WalletGreen::actualBalanceLocked(const AddressRecord& record) const {
  const uint64_t unlocked = record.subscription->getContainer().balance(KEY_OUTPUTS_UNLOCKED);
  const uint64_t reserved = reservedLocked(record);
  // The container still counts reserved outputs as unlocked, so they are taken off: 100 unlocked
  // with 40 reserved leaves 60. Should the reserved sum be the larger one, the result is 0 instead
  // of a wrapped number.
  return unlocked > reserved ? unlocked - reserved : 0;
}

uint64_t WalletGreen::pendingBalanceLocked(const AddressRecord& record) const {
  return record.subscription->getContainer().balance(KEY_OUTPUTS_LOCKED) + incomingLocked(record);
}

size_t WalletGreen::getTransactionCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  throwIfNotInitializedLocked();
  return m_transactions.size();
}

WalletTransaction WalletGreen::getTransaction(size_t transactionIndex) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  throwIfNotInitializedLocked();
  if (transactionIndex >= m_transactions.size()) {
    throwWalletError(WalletGreenError::IndexOutOfRange, "WalletGreen::getTransaction");
  }
  return m_transactions[transactionIndex].transaction;
}

size_t WalletGreen::getTransactionTransferCount(size_t transactionIndex) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  throwIfNotInitializedLocked();
  if (transactionIndex >= m_transactions.size()) {
    throwWalletError(WalletGreenError::IndexOutOfRange, "WalletGreen::getTransactionTransferCount");
  }
  return m_transactions[transactionIndex].transfers.size();
}

WalletTransfer WalletGreen::getTransactionTransfer(size_t transactionIndex, size_t transferIndex) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  throwIfNotInitializedLocked();
  if (transactionIndex >= m_transactions.size() ||
      transferIndex >= m_transactions[transactionIndex].transfers.size()) {
    throwWalletError(WalletGreenError::IndexOutOfRange, "WalletGreen::getTransactionTransfer");
  }
  return m_transactions[transactionIndex].transfers[transferIndex];
}

Crypto::Hash WalletGreen::transfer(const std::vector<WalletOrder>& orders, uint64_t fee) {
  if (orders.empty()) {
    throwWalletError(WalletGreenError::ZeroDestination, "WalletGreen::transfer");
  }
  if (fee < m_currency.minimumFee()) {
    throwWalletError(WalletGreenError::FeeTooSmall, "WalletGreen::transfer");
  }
  std::vector<TransactionDestinationEntry> destinations;
  uint64_t needed = fee;
  for (const auto& order : orders) {
    TransactionDestinationEntry destination;
    if (!m_currency.parseAccountAddressString(order.address, destination.recipient)) {
      throwWalletError(WalletGreenError::BadAddress, "WalletGreen::transfer");
    }
    if (order.amount == 0) {
      throwWalletError(WalletGreenError::WrongAmount, "WalletGreen::transfer");
    }
    // Tested by subtraction so the sum itself cannot wrap: with 10 already needed, the largest
    // order accepted is the maximum minus 10. The sum starts at the fee, so the fee is covered by
    // the test too.
    if (order.amount > std::numeric_limits<uint64_t>::max() - needed) {
      throwWalletError(WalletGreenError::SumOverflow, "WalletGreen::transfer");
    }
    needed += order.amount;
    destination.amount = order.amount;
    destinations.push_back(destination);
  }

  // Held until the call ends, so two transfers cannot choose the same outputs, and no address is
  // deleted while the copied records and their subscription pointers are in use.
  std::lock_guard<std::mutex> control(m_controlMutex);
  std::vector<AddressRecord> addresses;
  KeyPair viewKey;
  std::set<std::pair<Crypto::Hash, uint32_t>> reserved;
  uint32_t syncedBlockCount;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    throwIfNotInitializedLocked();
    addresses = m_addresses;
    viewKey = m_viewKey;
    syncedBlockCount = m_syncedBlockCount;
    // Only transfer adds pending transfers, and only under m_controlMutex: this view may
    // keep one the synchronizer settles meanwhile, which only makes the choice cautious.
    for (const auto& pending : m_pendingTransfers) {
      if (!containersShowLocked(pending.first)) {
        for (const auto& output : pending.second.spent) {
          reserved.emplace(output.transaction, output.position);
        }
      }
    }
  }

  // Spendable, unreserved outputs per address, in the containers' order.
  std::vector<std::vector<TransactionOutputInformation>> available(addresses.size());
  std::vector<uint64_t> held(addresses.size(), 0);
  for (size_t i = 0; i < addresses.size(); ++i) {
    std::vector<TransactionOutputInformation> outputs;
    addresses[i].subscription->getContainer().listOutputs(outputs, KEY_OUTPUTS_UNLOCKED);
    // An output spent by a transfer the containers do not show yet is still listed as unlocked, so
    // it is filtered out here by transaction hash and position.
    for (const auto& output : outputs) {
      if (reserved.count(std::make_pair(output.outputTxHash, output.positionInTransaction)) == 0) {
        available[i].push_back(output);
        held[i] += output.amount;  // below the container's balance, which cannot wrap
      }
    }
  }
  // One address that covers it all keeps the transfer to one address; else several, in order.
  std::vector<size_t> payers;
  // Takes the first address that can pay alone, not the closest fit: with 100 needed and 60, 120
  // and 100 held, the second one pays.
  for (size_t i = 0; i < addresses.size() && payers.empty(); ++i) {
    if (held[i] >= needed) {
      payers.push_back(i);
    }
  }
  if (payers.empty()) {
    uint64_t total = 0;
    for (size_t i = 0; i < addresses.size() && total < needed; ++i) {
      if (held[i] != 0) {
        payers.push_back(i);
        // Capped at what is still missing, so the total never passes the needed amount and cannot
        // wrap: with 100 needed and 60 and 70 held, it goes to 60, then 60 + 40 = 100.
        total += std::min(held[i], needed - total);
      }
    }
    if (total < needed) {
      throwWalletError(WalletGreenError::TransferImpossible, "WalletGreen::transfer, the container cannot pay it");
    }
  }

  std::vector<TransactionSourceEntry> sources;
  std::vector<AccountKeys> sourceKeys;
  PendingTransfer pending;
  uint64_t collected = 0;
  for (size_t payer : payers) {
    const AddressRecord& record = addresses[payer];
    AccountKeys keys;
    keys.address = record.address;
    keys.spendingSecretKey = record.keys.spendKey.secretKey;
    keys.viewingSecretKey = viewKey.secretKey;
    for (const auto& output : available[payer]) {
      if (collected >= needed) {
        break;
      }
      TransactionSourceEntry source;
      // The ring holds the spent output alone, so the real member is at index 0.
      source.ringMembers.emplace_back(output.globalIndex, output.outputPublicKey);
      source.realMemberIndex = 0;
      source.sourceTransactionKey = output.outputTxPublicKey;
      source.sourceOutputIndex = output.positionInTransaction;
      source.amount = output.amount;
      sources.push_back(source);
      sourceKeys.push_back(keys);
      pending.spent.push_back(PendingTransfer::Output{record.keys.spendKey.publicKey, output.outputTxHash,
                                                      output.positionInTransaction, output.amount});
      collected += output.amount;
    }
  }
  const AddressRecord& changeRecord = addresses[payers.front()];
  // The fee is not passed on as a number: it is what the sources hold beyond the destinations.
  // With payments of 100, a fee of 5 and 150 collected, needed is 105 and the change 45, so 150 -
  // 145 leaves 5. An exact match adds no change entry.
  if (collected > needed) {
    TransactionDestinationEntry change;
    change.recipient = changeRecord.address;
    change.amount = collected - needed;
    destinations.push_back(change);
  }
  // What the transfer brings the container's own addresses (its change, and payments to them).
  for (const auto& destination : destinations) {
    // Runs after the change has joined the destinations, so the change counts as received. A
    // payment to an own address and change to that same address make two entries, which
    // incomingLocked adds up.
    for (const auto& record : addresses) {
      if (record.address.spendingPublicKey == destination.recipient.spendingPublicKey &&
          record.address.viewingPublicKey == destination.recipient.viewingPublicKey) {
        pending.received.emplace_back(record.keys.spendKey.publicKey, destination.amount);
        break;
      }
    }
  }

  Transaction transaction;
  SilentLogger silent;
  if (!constructTransaction(sourceKeys, sources, destinations, {}, 0, {}, transaction, 0, silent)) {
    throwWalletError(WalletGreenError::InternalError,
                     "WalletGreen::transfer, the transaction could not be built");
  }
  const Crypto::Hash hash = getObjectHash(transaction);
  // The bound counts from the chain the transfer could first enter: no block the node holds
  // already. The reported count alone may lag the containers (a round reports only after
  // they took its blocks, which come from this node), and is 0 before the first report.
  pending.sentAtBlockCount = std::max(syncedBlockCount, m_node.getLastLocalBlockHeight() + 1);

  // The record of the transfer, until the containers show it (refreshTransactionLocked
  // then rebuilds it from them).
  TransactionRecord record;
  record.transaction.hash = hash;
  for (const auto& output : pending.spent) {
    // Spends count as negative and receipts as positive, so a transfer that spends 150 and gets 45
    // back is recorded as -105, the payments plus the fee.
    record.transaction.totalAmount -= static_cast<int64_t>(output.amount);
  }
  for (const auto& received : pending.received) {
    record.transaction.totalAmount += static_cast<int64_t>(received.second);
  }
  for (const auto& payerAddress : addresses) {
    int64_t net = 0;
    bool touched = false;
    for (const auto& output : pending.spent) {
      if (output.spendKey == payerAddress.keys.spendKey.publicKey) {
        net -= static_cast<int64_t>(output.amount);
        touched = true;
      }
    }
    for (const auto& received : pending.received) {
      if (received.first == payerAddress.keys.spendKey.publicKey) {
        net += static_cast<int64_t>(received.second);
        touched = true;
      }
    }
    if (touched) {
      record.transfers.push_back(WalletTransfer{payerAddress.text, net});
    }
  }
  {
    // Stored before relaying, because the synchronizer may see the transaction before the node's
    // answer is handled: onTransactionUpdated must then find the entry to erase. Until then the
    // balances already leave the spent outputs out.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pendingTransfers[hash] = pending;
  }

  // Shared with the callback, so an answer that comes after the wait has ended still finds a live
  // promise.
  auto answer = std::make_shared<std::promise<std::error_code>>();
  std::future<std::error_code> answered = answer->get_future();
  m_node.relayTransaction(transaction, [answer](std::error_code ec) { answer->set_value(ec); });
  if (answered.wait_for(RELAY_ANSWER_BOUND) != std::future_status::ready) {
    // Without an answer the transaction may still have gone out, so its pending entry stays and
    // its outputs remain reserved until the containers show it or synchronizationCompleted gives
    // it up.
    throwWalletError(WalletGreenError::InternalError,
                     "WalletGreen::transfer, the node did not answer within a minute");
  }
  const std::error_code relayed = answered.get();
  std::lock_guard<std::mutex> lock(m_mutex);
  if (relayed) {
    m_pendingTransfers.erase(hash);
    throw std::system_error(relayed, "WalletGreen::transfer, the node refused the transaction");
  }
  // The callbacks may have settled the transfer during the wait. The record they rebuilt from the
  // containers then stands and this provisional one is dropped, which keeps one entry per hash.
  if (m_transactionIndexes.count(hash) == 0 && m_pendingTransfers.count(hash) != 0) {
    m_transactionIndexes.emplace(hash, m_transactions.size());
    m_transactions.push_back(std::move(record));
  }
  return hash;
}

void WalletGreen::onTransactionUpdated(ITransfersSubscription* /*object*/,
                                       const Crypto::Hash& transactionHash) {
  // A transaction that touches several addresses can be reported by several subscriptions; each
  // call rebuilds the record from all containers, so repeats end in the same record. Subscriptions
  // notify with none of their locks held, which lets the containers be asked from here under
  // m_mutex.
  std::lock_guard<std::mutex> lock(m_mutex);
  refreshTransactionLocked(transactionHash);
  if (containersShowLocked(transactionHash)) {
    m_pendingTransfers.erase(transactionHash);  // the containers account for it from now on
  }
}

void WalletGreen::synchronizationProgressUpdated(uint32_t processedBlockCount, uint32_t /*totalBlockCount*/) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_syncedBlockCount = processedBlockCount;
}

void WalletGreen::synchronizationCompleted(std::error_code result) {
  if (result) {
    return;  // the containers may be behind the chain: nothing is given up on their word
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  // The synchronized count may be below sentAtBlockCount, so that is compared first and the
  // unsigned difference cannot wrap. A transfer sent at block count 1000 is given up once the
  // count reaches 1000 plus UNCONFIRMED_TRANSFER_BOUND.
  for (auto it = m_pendingTransfers.begin(); it != m_pendingTransfers.end();) {
    if (containersShowLocked(it->first)) {
      it = m_pendingTransfers.erase(it);
    } else if (m_syncedBlockCount >= it->second.sentAtBlockCount &&
               m_syncedBlockCount - it->second.sentAtBlockCount >= UNCONFIRMED_TRANSFER_BOUND) {
      // Neither in the chain nor in the pool for that long: the node lost it.
      auto found = m_transactionIndexes.find(it->first);
      if (found != m_transactionIndexes.end()) {
        m_transactions[found->second].transaction.failed = true;
      }
      // Dropping the entry ends the reservation: the outputs can be selected again and the
      // expected change leaves the pending balance. A transfer whose relay was never answered may
      // have no record to mark, and then this is all that happens.
      it = m_pendingTransfers.erase(it);
    } else {
      ++it;
    }
  }
}

void WalletGreen::onTransactionDeleted(ITransfersSubscription* /*object*/,
                                       const Crypto::Hash& transactionHash) {
  std::lock_guard<std::mutex> lock(m_mutex);
  refreshTransactionLocked(transactionHash);
}

// Rebuilds the record from every address's container: its transfers are the addresses
// it touches; when none holds it any longer it is marked deleted (its index stays).
void WalletGreen::refreshTransactionLocked(const Crypto::Hash& transactionHash) {
  WalletTransaction transaction;
  transaction.hash = transactionHash;
  std::vector<WalletTransfer> transfers;
  for (const auto& record : m_addresses) {
    TransactionInformation info;
    int64_t balance = 0;
    if (!record.subscription->getContainer().getTransactionInformation(transactionHash, info, &balance)) {
      continue;
    }
    transaction.blockHeight = info.blockHeight;
    transaction.timestamp = info.timestamp;
    transaction.unlockTime = info.unlockTime;
    // The wallet's total is the sum over its addresses, so a payment between two of them cancels
    // out except for the fee: -105 and +100 give -5.
    transaction.totalAmount += balance;
    transfers.push_back(WalletTransfer{record.text, balance});
  }

  auto found = m_transactionIndexes.find(transactionHash);
  if (transfers.empty()) {
    // A pending transfer is absent because the containers have not shown it yet, not because it
    // was removed, so it is not marked deleted.
    if (found != m_transactionIndexes.end() && m_pendingTransfers.count(transactionHash) == 0) {
      m_transactions[found->second].transaction.deleted = true;
    }
    return;
  }
  if (found == m_transactionIndexes.end()) {
    // New transactions go to the end and entries are removed only when the whole wallet is
    // cleared, so the stored index keeps pointing at the same transaction.
    found = m_transactionIndexes.emplace(transactionHash, m_transactions.size()).first;
    m_transactions.emplace_back();
  }
  m_transactions[found->second].transaction = transaction;  // in a container again: not failed
  m_transactions[found->second].transfers = std::move(transfers);
}

WalletContainerKeys WalletGreen::containerKeysLocked() const {
  WalletContainerKeys keys;
  keys.viewKey = m_viewKey;
  for (const auto& record : m_addresses) {
    keys.addresses.push_back(record.keys);
  }
  return keys;
}

void WalletGreen::throwIfNotInitializedLocked() const {
  if (!m_initialized) {
    throwWalletError(WalletGreenError::NotInitialized, "WalletGreen");
  }
}

// The reference is valid only while m_mutex is held and m_addresses is unchanged. Parsed keys are
// compared, not texts. A text that does not parse gives BadAddress, a well-formed address of
// another wallet ObjectNotFound.
const WalletGreen::AddressRecord& WalletGreen::findAddressLocked(const std::string& address) const {
  AccountPublicAddress parsed;
  if (!m_currency.parseAccountAddressString(address, parsed)) {
    throwWalletError(WalletGreenError::BadAddress, "WalletGreen");
  }
  for (const auto& record : m_addresses) {
    if (record.address.spendingPublicKey == parsed.spendingPublicKey &&
        record.address.viewingPublicKey == parsed.viewingPublicKey) {
      return record;
    }
  }
  throwWalletError(WalletGreenError::ObjectNotFound, "WalletGreen");
}

}  // namespace Quorvel
