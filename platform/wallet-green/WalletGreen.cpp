#include "wallet-green/WalletGreen.h"

#include <chrono>
#include <ctime>
#include <future>
#include <iterator>
#include <limits>
#include <memory>

#include <sodium.h>

#include "chain/TransactionUtils.h"
#include "crypto/crypto.h"
#include "wallet-green/WalletErrorCodes.h"

namespace Quorvel {
namespace {

// A fresh address is scanned from a day before its creation, so a clock ahead of the
// chain's timestamps by less than that misses nothing.
const uint64_t CREATION_TIME_ACCURACY = 24 * 60 * 60;

uint64_t scanStartFor(uint64_t creationTimestamp) {
  return creationTimestamp > CREATION_TIME_ACCURACY ? creationTimestamp - CREATION_TIME_ACCURACY : 0;
}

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
      m_transfersSync(currency, m_blockchainSync, node) {}

WalletGreen::~WalletGreen() {
  std::lock_guard<std::mutex> control(m_controlMutex);
  stopAndClear();
}

void WalletGreen::initialize(const std::string& password) {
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
    addresses.swap(m_addresses);
    m_transactions.clear();
    m_transactionIndexes.clear();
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
    for (const auto& record : m_addresses) {
      if (record.keys.spendKey.publicKey == keys.spendKey.publicKey) {
        throwWalletError(WalletGreenError::AddressAlreadyExists, "WalletGreen::createAddress");
      }
    }
  }
  subscription.syncStart.timestamp = scanFrom;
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
    total += record.subscription->getContainer().balance(KEY_OUTPUTS_UNLOCKED);
  }
  return total;
}

uint64_t WalletGreen::getActualBalance(const std::string& address) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  throwIfNotInitializedLocked();
  return findAddressLocked(address).subscription->getContainer().balance(KEY_OUTPUTS_UNLOCKED);
}

uint64_t WalletGreen::getPendingBalance() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  throwIfNotInitializedLocked();
  uint64_t total = 0;
  for (const auto& record : m_addresses) {
    total += record.subscription->getContainer().balance(KEY_OUTPUTS_LOCKED);
  }
  return total;
}

uint64_t WalletGreen::getPendingBalance(const std::string& address) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  throwIfNotInitializedLocked();
  return findAddressLocked(address).subscription->getContainer().balance(KEY_OUTPUTS_LOCKED);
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
    if (order.amount > std::numeric_limits<uint64_t>::max() - needed) {
      throwWalletError(WalletGreenError::SumOverflow, "WalletGreen::transfer");
    }
    needed += order.amount;
    destination.amount = order.amount;
    destinations.push_back(destination);
  }

  std::lock_guard<std::mutex> control(m_controlMutex);
  std::vector<AddressRecord> addresses;
  KeyPair viewKey;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    throwIfNotInitializedLocked();
    addresses = m_addresses;
    viewKey = m_viewKey;
  }

  // The first address whose spendable, unreserved outputs cover the whole sum.
  const AddressRecord* payer = nullptr;
  std::vector<TransactionSourceEntry> sources;
  std::vector<std::pair<Crypto::Hash, uint32_t>> spent;
  uint64_t collected = 0;
  for (const auto& record : addresses) {
    std::vector<TransactionOutputInformation> outputs;
    record.subscription->getContainer().listOutputs(outputs, KEY_OUTPUTS_UNLOCKED);
    sources.clear();
    spent.clear();
    collected = 0;
    for (const auto& output : outputs) {
      const auto id = std::make_pair(output.outputTxHash, output.positionInTransaction);
      if (m_reservedOutputs.count(id) != 0) {
        continue;
      }
      TransactionSourceEntry source;
      source.ringMembers.emplace_back(output.globalIndex, output.outputPublicKey);
      source.realMemberIndex = 0;
      source.sourceTransactionKey = output.outputTxPublicKey;
      source.sourceOutputIndex = output.positionInTransaction;
      source.amount = output.amount;
      sources.push_back(source);
      spent.push_back(id);
      collected += output.amount;
      if (collected >= needed) {
        break;
      }
    }
    if (collected >= needed) {
      payer = &record;
      break;
    }
  }
  if (payer == nullptr) {
    throwWalletError(WalletGreenError::TransferImpossible, "WalletGreen::transfer, no address can pay it");
  }
  if (collected > needed) {
    TransactionDestinationEntry change;
    change.recipient = payer->address;
    change.amount = collected - needed;
    destinations.push_back(change);
  }

  AccountKeys keys;
  keys.address = payer->address;
  keys.spendingSecretKey = payer->keys.spendKey.secretKey;
  keys.viewingSecretKey = viewKey.secretKey;
  Transaction transaction;
  SilentLogger silent;
  if (!constructTransaction(keys, sources, destinations, {}, 0, {}, transaction, 0, silent)) {
    throwWalletError(WalletGreenError::InternalError,
                     "WalletGreen::transfer, the transaction could not be built");
  }

  for (const auto& id : spent) {
    m_reservedOutputs.insert(id);
  }
  auto answer = std::make_shared<std::promise<std::error_code>>();
  std::future<std::error_code> answered = answer->get_future();
  m_node.relayTransaction(transaction, [answer](std::error_code ec) { answer->set_value(ec); });
  if (answered.wait_for(RELAY_ANSWER_BOUND) != std::future_status::ready) {
    throwWalletError(WalletGreenError::InternalError,
                     "WalletGreen::transfer, the node did not answer within a minute");
  }
  const std::error_code relayed = answered.get();
  if (relayed) {
    for (const auto& id : spent) {
      m_reservedOutputs.erase(id);
    }
    throw std::system_error(relayed, "WalletGreen::transfer, the node refused the transaction");
  }
  return getObjectHash(transaction);
}

void WalletGreen::onTransactionUpdated(ITransfersSubscription* /*object*/,
                                       const Crypto::Hash& transactionHash) {
  std::lock_guard<std::mutex> lock(m_mutex);
  refreshTransactionLocked(transactionHash);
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
    transaction.totalAmount += balance;
    transfers.push_back(WalletTransfer{record.text, balance});
  }

  auto found = m_transactionIndexes.find(transactionHash);
  if (transfers.empty()) {
    if (found != m_transactionIndexes.end()) {
      m_transactions[found->second].transaction.deleted = true;
    }
    return;
  }
  if (found == m_transactionIndexes.end()) {
    found = m_transactionIndexes.emplace(transactionHash, m_transactions.size()).first;
    m_transactions.emplace_back();
  }
  m_transactions[found->second].transaction = transaction;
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
