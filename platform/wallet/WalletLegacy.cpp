/*
 * Runs a wallet over the chain synchronizer: it creates, restores or opens the keys, subscribes
 * them, records transactions in a cache, builds and relays payments, and writes everything out as
 * one sealed payload. The state goes from NotInitialized through Loading to Initialized, and
 * shutdown takes it back; queries, saves and sends outside Initialized throw NOT_INITIALIZED.
 * m_mutex guards the shared state, and balance changes are gathered as events under it and
 * delivered after it is released, so observers may call the wallet. A reservation covers each send
 * from the choice of its inputs until the container shows the transaction, the send fails, or it
 * is judged lost.
 */
#include "wallet/WalletLegacy.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>
#include <unordered_map>

#include <sodium.h>

#include "Common/MemoryInputStream.h"
#include "Common/StreamTools.h"
#include "Common/StringOutputStream.h"
#include "Serialization/BinaryInputStreamSerializer.h"
#include "Serialization/BinaryOutputStreamSerializer.h"
#include "WalletSupport/KeysStorage.h"
#include "chain/TransactionUtils.h"
#include "crypto/crypto.h"
#include "wallet-sealing/WalletErrorCodes.h"
#include "wallet-sealing/WalletFiles.h"
#include "wallet/WalletFile.h"

namespace Quorvel {

namespace {

// 1: keys, cache, transfers state. 2: the same, then the unconfirmed sends' reservations.
const uint8_t PAYLOAD_VERSION = 2;
// Version 1 payloads end after the transfers state, so they load with no reservations.
const uint8_t FIRST_PAYLOAD_VERSION = 1;
// How long a send waits for the node's decoys before it gives up.
const std::chrono::seconds RANDOM_OUTS_WAIT(60);
// Amounts per decoy request: what a node's RPC server accepts in one.
const size_t MAX_DECOY_AMOUNTS_PER_REQUEST = 1000;

// The code travels in a std::system_error, so the handlers in initAndLoad and save can pass
// e.code() on to the observers.
[[noreturn]] void fail(error::WalletErrorCodes code) {
  throw std::system_error(error::make_error_code(code));
}

typedef COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_outs_for_amount DecoysForAmount;

// Asks the node for `count` outputs of each amount and waits for its answer, at most
// RANDOM_OUTS_WAIT. The answer's buffer is kept by the callback, so a node answering after the
// wait gave up writes into memory that still exists. An answer that is not one entry per
// amount, in the order asked, each with at most `count` outputs named once by an index a ring
// can hold, is an error: its outputs would go into rings of other amounts, or twice into one.
std::vector<DecoysForAmount> requestDecoys(INode& node, std::vector<uint64_t> amounts, uint64_t count) {
  auto promise = std::make_shared<std::promise<std::error_code>>();
  // Setting a promise twice throws std::future_error, so only the first answer gets through the
  // exchange.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto result = std::make_shared<std::vector<DecoysForAmount>>();
  auto future = promise->get_future();
  // Copied before `amounts` is moved into the request, because the check of the answer's order
  // still needs it.
  const std::vector<uint64_t> asked = amounts;
  node.getRandomOutsByAmounts(std::move(amounts), count, *result,
                              [promise, answered, result](std::error_code ec) {
                                if (!answered->exchange(true)) {
                                  promise->set_value(ec);
                                }
                              });
  if (future.wait_for(RANDOM_OUTS_WAIT) != std::future_status::ready) {
    fail(error::INTERNAL_WALLET_ERROR);  // the node never answered
  }
  std::error_code ec = future.get();
  if (ec) {
    throw std::system_error(ec);
  }
  // A copy, so that the checks and the caller work on a vector of their own and not on the buffer
  // shared with the callback.
  std::vector<DecoysForAmount> answer = *result;
  if (answer.size() != asked.size()) {
    fail(error::INTERNAL_WALLET_ERROR);
  }
  for (size_t i = 0; i < answer.size(); ++i) {
    // Fewer outputs than asked are accepted: with a count of 4 an entry may hold 0 to 4, and the
    // caller decides whether that is enough.
    if (answer[i].amount != asked[i] || answer[i].outs.size() > count) {
      fail(error::INTERNAL_WALLET_ERROR);
    }
    // The set starts empty for each amount, so one index may appear under two amounts but not
    // twice under the same one. The 32-bit limit is what lets sendTransaction narrow the index
    // without loss.
    std::set<uint64_t> named;
    for (const auto& out : answer[i].outs) {
      if (out.global_amount_index > std::numeric_limits<uint32_t>::max() ||
          !named.insert(out.global_amount_index).second) {
        fail(error::INTERNAL_WALLET_ERROR);
      }
    }
  }
  return answer;
}

// A logger with no destination, for wallets made without one; it keeps no state per message.
Logging::ILogger& silentLogger() {
  // A function-local static is built once, even with several threads, and lives until the program
  // ends, so a wallet can keep the reference.
  static Logging::LoggerGroup logger;
  return logger;
}

// A multisignature output with a term of 0 is not counted as a deposit.
bool isDepositOutput(const TransactionOutputInformation& out) {
  return out.type == TransactionTypes::OutputType::Multisignature && out.term != 0;
}

std::vector<TransactionOutputInformation> depositsOnly(std::vector<TransactionOutputInformation> outputs) {
  outputs.erase(std::remove_if(outputs.begin(), outputs.end(),
                               [](const TransactionOutputInformation& o) { return !isDepositOutput(o); }),
                outputs.end());
  return outputs;
}

// Wipes secrets held in plain objects when the scope ends, however it ends.
class WipeOnExit {
public:
  // The guard holds only a pointer, so declare it after the object it wipes: locals are destroyed
  // in reverse order, and the object must still exist when the destructor runs.
  WipeOnExit(void* data, size_t size) : m_data(data), m_size(size) {}
  // Points to the string and not to its bytes, so a string filled after this call is wiped at the
  // size and place it has when the scope ends.
  explicit WipeOnExit(std::string& text) : m_text(&text) {}
  ~WipeOnExit() {
    if (m_text != nullptr) {
      if (!m_text->empty()) {
        sodium_memzero(&(*m_text)[0], m_text->size());
      }
    } else {
      sodium_memzero(m_data, m_size);
    }
  }
  // Not copyable, since a copy would wipe the same memory at the end of its own, perhaps shorter,
  // scope.
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
  void* m_data = nullptr;
  size_t m_size = 0;
  std::string* m_text = nullptr;
};

// The whole stream, refused (WRONG_VERSION: no wallet file is that large) past the size cap
// of wallet files, before more is read; a stream that fails is INTERNAL_WALLET_ERROR.
std::string readCapped(std::istream& source) {
  std::string contents;
  char buffer[65536];
  while (source) {
    // The last, partial read sets failbit along with eofbit. Its gcount() bytes are still appended
    // before the loop condition ends the loop.
    source.read(buffer, sizeof(buffer));
    const size_t got = static_cast<size_t>(source.gcount());
    // Tested before the append, so `contents` never grows past the cap; a stream of exactly
    // MAX_FILE_SIZE bytes passes.
    if (contents.size() + got > WalletFiles::MAX_FILE_SIZE) {
      fail(error::WRONG_VERSION);
    }
    contents.append(buffer, got);
  }
  // Only bad() means failure here, because a normal end of the stream also leaves failbit set.
  if (source.bad()) {
    fail(error::INTERNAL_WALLET_ERROR);
  }
  return contents;
}

// The amounts an output of `amount` goes out as: its non-zero decimal digit parts, like the
// parts of a block reward.
std::vector<uint64_t> roundParts(uint64_t amount) {
  // For example, 1203 goes out as the parts 1000, 200 and 3. An amount of 0 has no parts, so a
  // send without change gets no change output.
  std::vector<uint64_t> parts;
  decomposeAmount(amount, 0, parts);
  return parts;
}

}  // namespace

// The value is given in the class; before C++17 this definition is what provides storage when the
// constant is bound to a reference.
const uint32_t WalletLegacy::UNCONFIRMED_SEND_BOUND;

// Shared between the wallet and the callbacks of its relays: a relay answer that comes
// after the wallet was shut down (or destroyed) finds `wallet` null and does nothing.
struct WalletLegacy::SendGuard {
  // Held while a relay answer is handled, which then takes the wallet's m_mutex. The order is
  // therefore this mutex first and m_mutex second, and shutdown must not lock this one while
  // holding m_mutex.
  std::mutex mutex;
  WalletLegacy* wallet = nullptr;
};

WalletLegacy::WalletLegacy(const Currency& currency, INode& node)
    : WalletLegacy(currency, node, silentLogger()) {}

// m_transfersSync is constructed with m_blockchainSync. Members are initialised in the order the
// class declares them, whatever the order here, so that declaration order has to be kept.
WalletLegacy::WalletLegacy(const Currency& currency, INode& node, Logging::ILogger& logger)
    : m_currency(currency),
      m_node(node),
      m_logger(logger),
      m_blockchainSync(node, currency.genesisBlockHash()),
      m_transfersSync(currency, m_blockchainSync, node),
      m_cache(currency.mempoolTxLiveTime()) {
  m_blockchainSync.addObserver(this);
}

WalletLegacy::~WalletLegacy() {
  // Stops the synchronizer and detaches from pending relays while the members they use still
  // exist.
  shutdown();
  m_blockchainSync.removeObserver(this);
}

void WalletLegacy::addObserver(IWalletLegacyObserver* observer) {
  m_observers.add(observer);
}

void WalletLegacy::removeObserver(IWalletLegacyObserver* observer) {
  m_observers.remove(observer);
}

void WalletLegacy::initAndGenerate(const std::string& password) {
  // Claims the wallet before any key is generated, so a call on a running wallet fails without
  // touching it.
  beginInit();
  AccountBase account;
  account.generate();
  // The null transfers state tells start() that this wallet is new and its cache must be emptied.
  start(account.getAccountKeys(), account.get_createtime(), password, nullptr);
}

void WalletLegacy::initWithKeys(const AccountKeys& accountKeys, const std::string& password) {
  beginInit();
  // The keys may be older than the creation time recorded here. Nothing is missed by that, as
  // start() subscribes from height 0 regardless.
  start(accountKeys, static_cast<uint64_t>(std::time(nullptr)), password, nullptr);
}

// Everything is parsed and checked in local objects, and members change only after the whole
// payload has been accepted. A failure before that point goes through abandonInit, so the wallet
// can be started again, and the error is both reported to observers and thrown.
void WalletLegacy::initAndLoad(std::istream& source, const std::string& password) {
  beginInit();
  KeysStorage keys;
  WipeOnExit wipeKeys(&keys, sizeof(keys));
  WalletUserTransactionsCache cache;
  std::string transfersState;
  std::vector<Reservation> reservations;
  try {
    const std::string sealed = readCapped(source);
    const SecretBytes payload = openWalletPayload(sealed, password);
    try {
      Common::MemoryInputStream in(payload.chars(), payload.size());
      uint8_t version;
      Common::read(in, version);
      if (version < FIRST_PAYLOAD_VERSION || version > PAYLOAD_VERSION) {
        fail(error::WRONG_VERSION);
      }
      BinaryInputStreamSerializer serializer(in);
      keys.serialize(serializer, "keys");
      uint64_t cacheSize;
      Common::readVarint(in, cacheSize);
      // A part cannot be longer than the payload that holds it. The test comes before the length
      // is used as a size: a 5000-byte payload claiming a cache of 2^60 bytes is refused instead
      // of being allocated for.
      if (cacheSize > payload.size()) {
        fail(error::INTERNAL_WALLET_ERROR);
      }
      std::string cacheBytes;
      Common::read(in, cacheBytes, static_cast<size_t>(cacheSize));
      Common::MemoryInputStream cacheStream(cacheBytes.data(), cacheBytes.size());
      cache.load(cacheStream);
      uint64_t stateSize;
      Common::readVarint(in, stateSize);
      if (stateSize > payload.size()) {
        fail(error::INTERNAL_WALLET_ERROR);
      }
      Common::read(in, transfersState, static_cast<size_t>(stateSize));
      if (version >= 2) {
        uint64_t count;
        Common::readVarint(in, count);
        // Each reservation takes more than one byte, so a larger count cannot be genuine. This
        // bounds the loop; the same reasoning holds for the output count below.
        if (count > payload.size()) {
          fail(error::INTERNAL_WALLET_ERROR);
        }
        for (; count > 0; --count) {
          Reservation reservation;
          // save writes only built reservations, and only built ones are matched by hash or judged
          // lost later.
          reservation.built = true;
          Common::read(in, &reservation.hash, sizeof(reservation.hash));
          uint64_t value;
          Common::readVarint(in, value);
          reservation.transactionId = static_cast<TransactionId>(value);
          Common::readVarint(in, value);
          // Checked before the narrowing, which would turn 4294967296 into block count 0 and make
          // the send look far older than it is.
          if (value > std::numeric_limits<uint32_t>::max()) {
            fail(error::INTERNAL_WALLET_ERROR);
          }
          reservation.sentAtBlockCount = static_cast<uint32_t>(value);
          Common::readVarint(in, reservation.spent);
          Common::readVarint(in, reservation.change);
          uint64_t outputs;
          Common::readVarint(in, outputs);
          if (outputs > payload.size()) {
            fail(error::INTERNAL_WALLET_ERROR);
          }
          for (; outputs > 0; --outputs) {
            OutputId output;
            Common::read(in, &output.first, sizeof(output.first));
            Common::readVarint(in, value);
            if (value > std::numeric_limits<uint32_t>::max()) {
              fail(error::INTERNAL_WALLET_ERROR);
            }
            output.second = static_cast<uint32_t>(value);
            reservation.outputs.insert(output);
          }
          // The transaction id is later handed to the cache when the send completes or is lost, so
          // it must name an entry there. Change is what remains of the spent inputs, so it cannot
          // exceed them.
          if (reservation.transactionId >= cache.getTransactionCount() || reservation.change > reservation.spent) {
            fail(error::INTERNAL_WALLET_ERROR);
          }
          reservations.push_back(std::move(reservation));
        }
      }
    } catch (const std::system_error&) {
      // Keeps precise codes such as WRONG_VERSION from being turned into INTERNAL_WALLET_ERROR by
      // the next handler.
      throw;
    } catch (const std::exception&) {
      // Authenticated but unreadable: written by a different build of this format.
      fail(error::INTERNAL_WALLET_ERROR);
    }
    // The public keys are derived again from the secret ones and compared. With a mismatched pair
    // the wallet would show an address whose money it could not find or spend.
    Crypto::PublicKey spend, view;
    if (!Crypto::secret_key_to_public_key(keys.spend_secret_key, spend) || spend != keys.spend_public_key ||
        !Crypto::secret_key_to_public_key(keys.view_secret_key, view) || view != keys.view_public_key) {
      fail(error::INTERNAL_WALLET_ERROR);
    }
  } catch (const std::system_error& e) {
    abandonInit(e.code());
    throw;
  } catch (...) {
    // Anything else (no memory for a huge file, a stream that throws) ends the load as
    // well, with a wallet error: the wallet must not stay "loading" for ever.
    const std::error_code code = error::make_error_code(error::INTERNAL_WALLET_ERROR);
    abandonInit(code);
    throw std::system_error(code, "the wallet could not be read");
  }

  AccountKeys accountKeys;
  WipeOnExit wipeAccountKeys(&accountKeys, sizeof(accountKeys));
  accountKeys.address.spendingPublicKey = keys.spend_public_key;
  accountKeys.address.viewingPublicKey = keys.view_public_key;
  accountKeys.spendingSecretKey = keys.spend_secret_key;
  accountKeys.viewingSecretKey = keys.view_secret_key;
  {
    // In a scope of its own, because start() locks the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cache = std::move(cache);
  }
  // The pointer is passed even when the state is empty: being non-null, it tells start() to keep
  // the cache just loaded.
  start(accountKeys, keys.creation_timestamp, password, &transfersState, std::move(reservations));
}

void WalletLegacy::abandonInit(std::error_code result) {
  {
    // Released before the observers are told, so that one of them may start the wallet again from
    // its callback.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state = State::NotInitialized;
  }
  notifyInit(result);
}

void WalletLegacy::beginInit() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The test and the change to Loading share one lock, so of two simultaneous inits exactly one
  // goes on and the other throws.
  if (m_state != State::NotInitialized) {
    fail(error::ALREADY_INITIALIZED);
  }
  m_state = State::Loading;
}

// Works in two locked stages. The first sets the keys and the subscription and can be undone; the
// second publishes the wallet as Initialized. Between them the state is still Loading, so other
// calls are refused. The caller must have gone through beginInit.
void WalletLegacy::start(const AccountKeys& keys, uint64_t creationTime, const std::string& password,
                         const std::string* transfersState, std::vector<Reservation> restored) {
  Events events;
  std::error_code loadError;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    try {
      m_account.setAccountKeys(keys);
      m_account.set_createtime(creationTime);
      m_password = password;

      AccountSubscription subscription;
      subscription.keys = keys;
      // From the genesis block: block timestamps of test chains need not follow the clock.
      subscription.syncStart.height = 0;
      subscription.syncStart.timestamp = 0;
      subscription.spendableAge = m_currency.minedMoneyUnlockWindow();
      m_subscription = &m_transfersSync.addSubscription(subscription);
      // There are three cases: a saved state is loaded into the subscription just added; a null
      // pointer means a new wallet, whose cache is emptied; a loaded but empty state does neither,
      // keeping the loaded cache.
      if (transfersState != nullptr && !transfersState->empty()) {
        std::istringstream state(*transfersState);
        m_transfersSync.load(state);
      } else if (transfersState == nullptr) {
        m_cache.reset();
      }
    } catch (const std::exception&) {
      // Whatever failed, the wallet goes back to "not initialized" and may be started again.
      if (m_subscription != nullptr) {
        m_transfersSync.removeSubscription(keys.address);
        m_subscription = nullptr;
      }
      m_cache.reset();
      m_password.clear();
      m_state = State::NotInitialized;
      loadError = error::make_error_code(error::INTERNAL_WALLET_ERROR);
    }
  }
  // Reported outside the lock, which an observer's call into the wallet would need.
  if (loadError) {
    notifyInit(loadError);
    throw std::system_error(loadError);
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_subscription->addObserver(this);
    // Each run gets a new guard. A late answer to a send of an earlier run still holds the old
    // guard, whose wallet pointer is null, and so cannot touch this run.
    m_sendGuard = std::make_shared<SendGuard>();
    m_sendGuard->wallet = this;
    m_reservations.clear();
    // Zero means that no synchronization has reported yet. Until one does, a restored send with a
    // positive sentAtBlockCount cannot be judged lost.
    m_syncedBlockCount = 0;
    for (auto& reservation : restored) {
      // The id counter is not reset between runs, so an id held by a send of an earlier run never
      // names a reservation of this one.
      m_reservations.emplace(m_nextReservationId++, std::move(reservation));
    }
    // From zero, appendBalanceEvents reports just those balances that are not zero.
    m_lastActual = m_lastPending = m_lastActualDeposit = m_lastPendingDeposit = 0;
    m_state = State::Initialized;
    // Comes before the balances are computed: a send that the container already accounts for would
    // otherwise be subtracted a second time.
    settleReservationsLocked(events);
    appendBalanceEvents(events);
  }
  // Observers hear of the init first and the balances next. The synchronizer starts last, when its
  // callbacks find the state Initialized and do not return early.
  notifyInit(std::error_code());
  deliver(events);
  m_blockchainSync.start();
}

void WalletLegacy::shutdown() {
  // Called without m_mutex, because the synchronizer's callbacks lock it and could not finish
  // while it was held here.
  m_blockchainSync.stop();
  std::shared_ptr<SendGuard> guard;
  ITransfersSubscription* subscription = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state != State::Initialized) {
      return;  // never started, or an init is running on another thread
    }
    // Set before the teardown, so that calls arriving from now on are refused and never use the
    // subscription being removed.
    m_state = State::NotInitialized;
    guard = std::move(m_sendGuard);
    subscription = m_subscription;
    m_subscription = nullptr;
  }
  if (guard) {
    // Waits for a relay answer being handled on another thread.
    std::lock_guard<std::mutex> lock(guard->mutex);
    guard->wallet = nullptr;
  }
  if (subscription != nullptr) {
    // Taken while the subscription still exists, because its removal needs the address.
    AccountPublicAddress address = subscription->getAddress();
    subscription->removeObserver(this);
    m_transfersSync.removeSubscription(address);
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  m_cache.reset();
  // A send still being built loses its reservation here; it finds the state changed when it next
  // takes the lock, and gives up.
  m_reservations.clear();
  m_password.clear();
}

// Copies the wallet into `payload` under the lock with the synchronizer stopped, then seals and
// writes it with neither held up. A std::system_error is turned into the code given to
// saveCompleted and thrown again after the observers have heard it.
void WalletLegacy::save(std::ostream& destination) {
  std::error_code result;
  try {
    std::string password;
    std::string payload;
    WipeOnExit wipePayload(payload);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Tested before the synchronizer is stopped, so a save on a wallet that is not running does
      // not disturb it.
      throwIfNotInitialized();
    }
    // A consistent picture: no synchronizer work between the cache and the transfers state.
    m_blockchainSync.stop();
    try {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Tested again because the lock was released while the synchronizer stopped, and a shutdown
      // may have come in between.
      throwIfNotInitialized();
      password = m_password;
      Common::StringOutputStream out(payload);
      Common::write(out, PAYLOAD_VERSION);
      const AccountKeys& keys = m_account.getAccountKeys();
      KeysStorage storage;
      WipeOnExit wipeStorage(&storage, sizeof(storage));
      storage.creation_timestamp = m_account.get_createtime();
      storage.spend_public_key = keys.address.spendingPublicKey;
      storage.spend_secret_key = keys.spendingSecretKey;
      storage.view_public_key = keys.address.viewingPublicKey;
      storage.view_secret_key = keys.viewingSecretKey;
      BinaryOutputStreamSerializer serializer(out);
      storage.serialize(serializer, "keys");
      std::string cacheBytes;
      Common::StringOutputStream cacheOut(cacheBytes);
      m_cache.save(cacheOut);
      // The cache and the transfers state are each preceded by their length. The order and the
      // number types written here must match what initAndLoad reads; a change needs a new payload
      // version.
      Common::writeVarint(out, static_cast<uint64_t>(cacheBytes.size()));
      Common::write(out, cacheBytes.data(), cacheBytes.size());
      std::ostringstream state;
      m_transfersSync.save(state);
      std::string stateBytes = state.str();
      Common::writeVarint(out, static_cast<uint64_t>(stateBytes.size()));
      Common::write(out, stateBytes.data(), stateBytes.size());
      // Sends the container does not show yet; one still being built has no transaction.
      std::vector<const Reservation*> built;
      // Collected first because the count is written before the entries. The pointers stay valid,
      // since the lock keeps the map from changing.
      for (const auto& entry : m_reservations) {
        if (entry.second.built) {
          built.push_back(&entry.second);
        }
      }
      Common::writeVarint(out, static_cast<uint64_t>(built.size()));
      for (const Reservation* reservation : built) {
        Common::write(out, &reservation->hash, sizeof(reservation->hash));
        Common::writeVarint(out, static_cast<uint64_t>(reservation->transactionId));
        Common::writeVarint(out, static_cast<uint64_t>(reservation->sentAtBlockCount));
        Common::writeVarint(out, reservation->spent);
        Common::writeVarint(out, reservation->change);
        Common::writeVarint(out, static_cast<uint64_t>(reservation->outputs.size()));
        for (const OutputId& output : reservation->outputs) {
          Common::write(out, &output.first, sizeof(output.first));
          Common::writeVarint(out, static_cast<uint64_t>(output.second));
        }
      }
    } catch (...) {
      m_blockchainSync.start();
      throw;
    }
    // Restarted before the sealing, whose key derivation is slow, so that synchronization is not
    // paused for it.
    m_blockchainSync.start();
    std::string sealed = sealWalletPayload(payload, password);
    destination.write(sealed.data(), static_cast<std::streamsize>(sealed.size()));
    // saveWalletFile installs the file during this flush. It has to come before the notification,
    // so that saveCompleted also covers errors in writing the file.
    destination.flush();
    if (!destination) {
      fail(error::INTERNAL_WALLET_ERROR);
    }
  } catch (const std::system_error& e) {
    result = e.code();
  }
  m_observers.notify(&IWalletLegacyObserver::saveCompleted, result);
  if (result) {
    throw std::system_error(result);
  }
}

// Changes the password in memory only: the stored wallet keeps the old one until the next save. A
// wrong old password is returned as a code, whereas a wallet that is not running throws.
std::error_code WalletLegacy::changePassword(const std::string& oldPassword, const std::string& newPassword) {
  std::lock_guard<std::mutex> lock(m_mutex);
  throwIfNotInitialized();
  if (oldPassword != m_password) {
    return error::make_error_code(error::WRONG_PASSWORD);
  }
  m_password = newPassword;
  return std::error_code();
}

std::string WalletLegacy::getAddress() {
  std::lock_guard<std::mutex> lock(m_mutex);
  throwIfNotInitialized();
  return m_currency.accountAddressAsString(m_account);
}

uint64_t WalletLegacy::actualBalance() {
  std::lock_guard<std::mutex> lock(m_mutex);
  throwIfNotInitialized();
  return actualBalanceLocked();
}

uint64_t WalletLegacy::pendingBalance() {
  std::lock_guard<std::mutex> lock(m_mutex);
  throwIfNotInitialized();
  return pendingBalanceLocked();
}

uint64_t WalletLegacy::actualDepositBalance() {
  std::lock_guard<std::mutex> lock(m_mutex);
  throwIfNotInitialized();
  // Read straight from the container, without regard to reservations, because sends take only key
  // outputs and never deposits.
  return m_subscription->getContainer().balance(ITransfersContainer::IncludeTypeMultisignature |
                                                ITransfersContainer::IncludeStateUnlocked);
}

uint64_t WalletLegacy::pendingDepositBalance() {
  std::lock_guard<std::mutex> lock(m_mutex);
  throwIfNotInitialized();
  return m_subscription->getContainer().balance(ITransfersContainer::IncludeTypeMultisignature |
                                                ITransfersContainer::IncludeStateLocked);
}

size_t WalletLegacy::getTransactionCount() {
  std::lock_guard<std::mutex> lock(m_mutex);
  throwIfNotInitialized();
  return m_cache.getTransactionCount();
}

size_t WalletLegacy::getTransferCount() {
  std::lock_guard<std::mutex> lock(m_mutex);
  throwIfNotInitialized();
  return m_cache.getTransferCount();
}

size_t WalletLegacy::getDepositCount() {
  std::lock_guard<std::mutex> lock(m_mutex);
  throwIfNotInitialized();
  return m_cache.getDepositCount();
}

TransactionId WalletLegacy::findTransactionByTransferId(TransferId transferId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  throwIfNotInitialized();
  return m_cache.findTransactionByTransferId(transferId);
}

bool WalletLegacy::getTransaction(TransactionId transactionId, WalletLegacyTransaction& transaction) {
  std::lock_guard<std::mutex> lock(m_mutex);
  throwIfNotInitialized();
  return m_cache.getTransaction(transactionId, transaction);
}

bool WalletLegacy::getTransfer(TransferId transferId, WalletLegacyTransfer& transfer) {
  std::lock_guard<std::mutex> lock(m_mutex);
  throwIfNotInitialized();
  return m_cache.getTransfer(transferId, transfer);
}

bool WalletLegacy::getDeposit(DepositId depositId, Deposit& deposit) {
  std::lock_guard<std::mutex> lock(m_mutex);
  throwIfNotInitialized();
  return m_cache.getDeposit(depositId, deposit);
}

std::vector<Payments> WalletLegacy::getTransactionsByPaymentIds(
    const std::vector<Crypto::Hash>& paymentIds) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  throwIfNotInitialized();
  return m_cache.getTransactionsByPaymentIds(paymentIds);
}

void WalletLegacy::getAccountKeys(AccountKeys& keys) {
  std::lock_guard<std::mutex> lock(m_mutex);
  throwIfNotInitialized();
  // The caller receives a copy that includes the secret keys, and is the one to wipe it.
  keys = m_account.getAccountKeys();
}

TransactionId WalletLegacy::sendTransaction(const WalletLegacyTransfer& transfer, uint64_t fee,
                                            const std::string& extra, uint64_t mixIn,
                                            uint64_t unlockTimestamp,
                                            const std::vector<TransactionMessage>& messages, uint64_t ttl) {
  return sendTransaction(std::vector<WalletLegacyTransfer>{transfer}, fee, extra, mixIn, unlockTimestamp,
                         messages, ttl);
}

// Validates the request, asks the node for decoys, chooses and reserves inputs, builds and signs,
// records the transaction, then relays it. No lock is held during node requests or signing, so the
// wallet state is looked at afresh after each of them.
TransactionId WalletLegacy::sendTransaction(const std::vector<WalletLegacyTransfer>& transfers, uint64_t fee,
                                            const std::string& extra, uint64_t mixIn,
                                            uint64_t unlockTimestamp,
                                            const std::vector<TransactionMessage>& messages, uint64_t ttl) {
  if (transfers.empty()) {
    fail(error::ZERO_DESTINATION);
  }
  if (!messages.empty()) {
    fail(error::WRONG_PARAMETERS);  // transactions built here carry no messages
  }
  if (fee < m_currency.minimumFee()) {
    fail(error::FEE_TOO_SMALL);
  }
  // Every sum is checked: a wrapped total would pay out more than the inputs cover.
  uint64_t amount = 0;
  std::vector<TransactionDestinationEntry> destinations;  // whole, as asked
  for (const auto& transfer : transfers) {
    // The amount is signed, so this also keeps a negative one from becoming a huge value in the
    // cast below.
    if (transfer.amount <= 0) {
      fail(error::WRONG_AMOUNT);
    }
    TransactionDestinationEntry destination;
    if (!m_currency.parseAccountAddressString(transfer.address, destination.recipient)) {
      fail(error::BAD_ADDRESS);
    }
    destination.amount = static_cast<uint64_t>(transfer.amount);
    // Written as a subtraction because the sum itself would wrap. With 10 less than the maximum
    // already collected, a further 10 passes and 11 is refused.
    if (destination.amount > std::numeric_limits<uint64_t>::max() - amount) {
      fail(error::SUM_OVERFLOW);
    }
    amount += destination.amount;
    destinations.push_back(destination);
  }
  if (fee > std::numeric_limits<uint64_t>::max() - amount ||
      amount + fee > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    fail(error::SUM_OVERFLOW);
  }
  const uint64_t needed = amount + fee;

  // With decoys, only outputs whose amount the chain can hide them among can be spent: the
  // node is asked first what it offers for every amount the wallet could spend, and inputs
  // are then chosen among the outputs that have enough. (Each chosen input then gets decoys
  // of its own, drawn below as before, so inputs of one amount do not share a ring.)
  std::unordered_map<uint64_t, std::vector<COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_out_entry>> offered;
  if (mixIn > 0) {
    std::vector<uint64_t> amounts;
    {
      // Released before the node is asked, as each request may wait as long as RANDOM_OUTS_WAIT.
      std::lock_guard<std::mutex> lock(m_mutex);
      throwIfNotInitialized();
      std::set<uint64_t> distinct;
      uint64_t spendable = 0;
      for (const auto& out : spendableOutputsLocked()) {
        // Several outputs of one amount need a single question, so only the first adds the amount
        // to the list.
        if (distinct.insert(out.amount).second) {
          amounts.push_back(out.amount);
        }
        spendable += out.amount;  // below the container's balance, which cannot wrap
      }
      if (spendable < needed) {
        fail(error::WRONG_AMOUNT);  // no decoys can change that; the node is not asked
      }
    }
    // 2500 amounts, for instance, are asked for in requests of 1000, 1000 and 500.
    for (size_t first = 0; first < amounts.size(); first += MAX_DECOY_AMOUNTS_PER_REQUEST) {
      const size_t count = std::min(MAX_DECOY_AMOUNTS_PER_REQUEST, amounts.size() - first);
      std::vector<uint64_t> asked(amounts.begin() + first, amounts.begin() + first + count);
      // One more than needed is asked for, since the answer may include the wallet's own output,
      // which cannot serve as its own decoy.
      for (auto& entry : requestDecoys(m_node, std::move(asked), mixIn + 1)) {
        offered[entry.amount] = std::move(entry.outs);
      }
    }
  }
  // Whether the chain offers `mixIn` decoys for the output besides the output itself.
  auto hidable = [&offered, mixIn](const TransactionOutputInformation& out) {
    auto it = offered.find(out.amount);
    // An output that arrived after the node was asked may have an amount with no entry; it is then
    // passed over for this send.
    if (it == offered.end()) {
      return false;
    }
    // With a mixIn of 3 and own index 7, an offer of 5, 7, 9 and 12 leaves three others and is
    // enough, while 5, 7 and 9 leaves two and is not.
    const uint64_t others = static_cast<uint64_t>(
        std::count_if(it->second.begin(), it->second.end(),
                      [&out](const COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_out_entry& d) {
                        return d.global_amount_index != out.globalIndex;
                      }));
    return others >= mixIn;
  };

  // Select and reserve inputs, in the order they arrived.
  AccountKeys keys;
  uint64_t reservationId;
  std::vector<TransactionOutputInformation> selected;
  uint64_t collected = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    throwIfNotInitialized();
    keys = m_account.getAccountKeys();
    uint64_t spendable = 0;
    // Listed again because the outputs may have changed during the wait. With 120 needed and
    // outputs of 50, 100 and 30, the first two are taken, 150 is collected and 30 becomes change.
    // Outputs that cannot be hidden still count in `spendable`, which decides the error below.
    for (const auto& out : spendableOutputsLocked()) {
      spendable += out.amount;  // below the container's balance, which cannot wrap
      if (collected >= needed || (mixIn > 0 && !hidable(out))) {
        continue;
      }
      selected.push_back(out);
      collected += out.amount;
    }
    if (collected < needed) {
      // Enough money, but not enough of it in outputs the chain offers decoys for.
      fail(spendable >= needed ? error::MIXIN_COUNT_TOO_BIG : error::WRONG_AMOUNT);
    }
    // Reserved under the same lock as the selection; otherwise two sends at once could choose the
    // same outputs.
    reservationId = m_nextReservationId++;
    Reservation& reservation = m_reservations[reservationId];
    // Before the first synchronization reports, the node's chain stands in for ours.
    reservation.sentAtBlockCount =
        m_syncedBlockCount != 0 ? m_syncedBlockCount : m_node.getLastLocalBlockHeight() + 1;
    for (const auto& out : selected) {
      reservation.outputs.insert(OutputId(out.outputTxHash, out.positionInTransaction));
    }
    // Until the container shows the transaction, `spent` is taken off the actual balance and
    // `change` is added to the pending one.
    reservation.spent = collected;
    reservation.change = collected - needed;
  }
  // For failures while building, when nothing else refers to the reservation yet. Once the
  // transaction is recorded, the relay answer or the synchronizer ends it.
  auto release = [this, reservationId] {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reservations.erase(reservationId);
  };

  Transaction tx;
  Crypto::Hash hash;
  try {
    std::vector<DecoysForAmount> decoys;
    if (mixIn > 0) {
      std::vector<uint64_t> amounts;
      for (const auto& out : selected) {
        amounts.push_back(out.amount);
      }
      decoys = requestDecoys(m_node, std::move(amounts), mixIn + 1);  // one entry per input
    }

    std::vector<TransactionSourceEntry> sources;
    for (size_t i = 0; i < selected.size(); ++i) {
      const auto& out = selected[i];
      TransactionSourceEntry source;
      source.amount = out.amount;
      source.sourceTransactionKey = out.outputTxPublicKey;
      source.sourceOutputIndex = out.positionInTransaction;
      if (mixIn > 0) {
        // The node draws from every output of the amount, so the real one may be among its
        // answer: it is left out of the decoys. Named there, it must be as the wallet knows it,
        // index and key together; else the node misstates the chain, and a ring signed over
        // its keys would not verify (or would hold the real key twice).
        for (const auto& d : decoys[i].outs) {
          // The two comparisons must agree: both true is the real output, both false is a decoy.
          // One without the other is an index with the wrong key, or the real key under another
          // index.
          if ((d.global_amount_index == out.globalIndex) != (d.out_key == out.outputPublicKey)) {
            fail(error::INTERNAL_WALLET_ERROR);
          }
        }
        for (const auto& d : decoys[i].outs) {
          if (source.ringMembers.size() == mixIn) {
            break;
          }
          if (d.global_amount_index != out.globalIndex) {
            source.ringMembers.emplace_back(static_cast<uint32_t>(d.global_amount_index), d.out_key);
          }
        }
        // This answer is a new draw, so it can fall short even though the earlier offer for the
        // amount was enough.
        if (source.ringMembers.size() < mixIn) {
          fail(error::MIXIN_COUNT_TOO_BIG);
        }
      }
      // The real output makes the ring mixIn + 1 members; with a mixIn of 0 it is the only one.
      source.ringMembers.emplace_back(out.globalIndex, out.outputPublicKey);
      std::sort(source.ringMembers.begin(), source.ringMembers.end(),
                [](const std::pair<uint32_t, Crypto::PublicKey>& a,
                   const std::pair<uint32_t, Crypto::PublicKey>& b) { return a.first < b.first; });
      // Looked up after the sort, which moves the real output. Its index is unique in the ring,
      // because decoys with that index were left out and the others were checked for repeats.
      auto real = std::find_if(
          source.ringMembers.begin(), source.ringMembers.end(),
          [&out](const std::pair<uint32_t, Crypto::PublicKey>& m) { return m.first == out.globalIndex; });
      source.realMemberIndex = static_cast<size_t>(real - source.ringMembers.begin());
      sources.push_back(std::move(source));
    }

    // Payments and change in round parts: an exact odd amount would be the only output of
    // its amount on the chain, which no decoy could hide later.
    std::vector<TransactionDestinationEntry> outputs;
    for (const auto& destination : destinations) {
      for (uint64_t part : roundParts(destination.amount)) {
        outputs.push_back(TransactionDestinationEntry{part, destination.recipient});
      }
    }
    // Change returns to the wallet's own address. A change of 30 is one output, 35 is two, and 0
    // adds none.
    for (uint64_t part : roundParts(collected - needed)) {
      outputs.push_back(TransactionDestinationEntry{part, keys.address});
    }
    std::vector<uint8_t> extraBytes(extra.begin(), extra.end());
    if (!constructTransaction(keys, sources, outputs, {}, ttl, extraBytes, tx, unlockTimestamp, m_logger)) {
      fail(error::INTERNAL_WALLET_ERROR);
    }
    // This hash is how the reservation will later be recognised when the synchronizer reports the
    // transaction.
    hash = getObjectHash(tx);
  } catch (...) {
    // Makes the chosen outputs spendable again before the error leaves.
    release();
    throw;
  }

  TransactionId id;
  std::shared_ptr<SendGuard> guard;
  Events events;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state != State::Initialized) {
      fail(error::NOT_INITIALIZED);  // shut down meanwhile; the reservations are gone with it
    }
    // Recorded before the relay, so the answer, however quickly it comes, finds the transaction in
    // the cache under this id.
    id = m_cache.addNewTransaction(hash, amount, fee, extra, transfers, unlockTimestamp,
                                   static_cast<uint64_t>(std::time(nullptr)));
    // Looked up rather than indexed, so a reservation that has gone is not created again as an
    // empty one.
    auto it = m_reservations.find(reservationId);
    if (it != m_reservations.end()) {
      it->second.hash = hash;
      it->second.built = true;
      it->second.transactionId = id;
    }
    // The callback keeps its own share of the guard, which therefore outlives the wallet if the
    // answer comes late.
    guard = m_sendGuard;
    appendBalanceEvents(events);
  }
  deliver(events);

  auto answered = std::make_shared<std::atomic<bool>>(false);
  // Called with no lock held: if the node answers from inside this call, the callback takes the
  // guard's mutex and then m_mutex on the same thread.
  m_node.relayTransaction(tx, [guard, answered, reservationId, id](std::error_code ec) {
    if (answered->exchange(true)) {
      return;  // a second answer to one relay is ignored
    }
    std::lock_guard<std::mutex> lock(guard->mutex);
    if (guard->wallet != nullptr) {
      guard->wallet->onRelayCompleted(reservationId, id, ec);
    }
  });
  // The id can be returned before the node has answered; the outcome reaches observers through the
  // events of onRelayCompleted.
  return id;
}

// The caller holds m_mutex and has checked the state. The container still lists the inputs of a
// send it has not seen, so those are filtered out here by transaction hash and position.
std::vector<TransactionOutputInformation> WalletLegacy::spendableOutputsLocked() const {
  std::set<OutputId> reserved;
  for (const auto& r : m_reservations) {
    reserved.insert(r.second.outputs.begin(), r.second.outputs.end());
  }
  std::vector<TransactionOutputInformation> outputs;
  m_subscription->getContainer().listOutputs(outputs, ITransfersContainer::IncludeKeyUnlocked);
  outputs.erase(std::remove_if(outputs.begin(), outputs.end(),
                               [&reserved](const TransactionOutputInformation& out) {
                                 return reserved.count(OutputId(out.outputTxHash, out.positionInTransaction)) != 0;
                               }),
                outputs.end());
  return outputs;
}

// Runs under the guard's mutex, so shutdown cannot finish meanwhile. On failure the outputs are
// freed at once; on success the reservation stays, as the container does not necessarily show the
// transaction yet.
void WalletLegacy::onRelayCompleted(uint64_t reservationId, TransactionId id, std::error_code result) {
  Events events;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state != State::Initialized) {
      return;
    }
    if (result) {
      m_reservations.erase(reservationId);
    }
    events = m_cache.onSendCompleted(id, result);
    appendBalanceEvents(events);
  }
  deliver(events);
}

void WalletLegacy::onError(ITransfersSubscription*, uint32_t, std::error_code) {
  // The synchronizer's cycle reports the error through synchronizationCompleted.
}

// The cache update and the end of the matching reservation happen under one lock, so no balance
// query sees the transaction counted by both the container and the reservation.
void WalletLegacy::onTransactionUpdated(ITransfersSubscription*, const Crypto::Hash& transactionHash) {
  Events events;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state != State::Initialized) {
      return;
    }
    auto& container = m_subscription->getContainer();
    TransactionInformation info;
    int64_t balance = 0;
    if (!container.getTransactionInformation(transactionHash, info, &balance)) {
      return;
    }
    auto created = depositsOnly(container.getTransactionOutputs(
        transactionHash,
        ITransfersContainer::IncludeTypeMultisignature | ITransfersContainer::IncludeStateAll));
    auto spent = depositsOnly(container.getTransactionInputs(transactionHash));
    events = m_cache.onTransactionUpdated(info, balance, created, spent, m_currency);
    for (auto it = m_reservations.begin(); it != m_reservations.end(); ++it) {
      if (it->second.built && it->second.hash == transactionHash) {
        // The erase invalidates the iterator, so the loop has to end here.
        m_reservations.erase(it);  // the container accounts for it from now on
        break;
      }
    }
    appendBalanceEvents(events);
  }
  deliver(events);
}

// No reservation is brought back for a deleted transaction; the balances follow what the container
// now holds.
void WalletLegacy::onTransactionDeleted(ITransfersSubscription*, const Crypto::Hash& transactionHash) {
  Events events;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state != State::Initialized) {
      return;
    }
    events = m_cache.onTransactionDeleted(transactionHash);
    appendBalanceEvents(events);
  }
  deliver(events);
}

// The list of outputs is not needed: the container already reflects the change, and comparing the
// balances tells what to report. Locking and unlocking are thus handled alike.
void WalletLegacy::onTransfersUnlocked(ITransfersSubscription*,
                                       const std::vector<TransactionOutputInformation>&) {
  Events events;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state != State::Initialized) {
      return;
    }
    appendBalanceEvents(events);
  }
  deliver(events);
}

void WalletLegacy::onTransfersLocked(ITransfersSubscription* object,
                                     const std::vector<TransactionOutputInformation>& lockedTransfers) {
  onTransfersUnlocked(object, lockedTransfers);
}

void WalletLegacy::synchronizationProgressUpdated(uint32_t processedBlockCount, uint32_t totalBlockCount) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state != State::Initialized) {
      return;
    }
    // This is the clock by which sends age: new ones take it as their starting point and
    // settleReservationsLocked measures from there.
    m_syncedBlockCount = processedBlockCount;
  }
  m_observers.notify(&IWalletLegacyObserver::synchronizationProgressUpdated, processedBlockCount,
                     totalBlockCount);
}

void WalletLegacy::synchronizationCompleted(std::error_code result) {
  Events events;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state != State::Initialized) {
      return;
    }
    // Only a successful cycle settles, because after a failed one a transaction's absence from the
    // container proves nothing.
    if (!result) {
      settleReservationsLocked(events);
    }
    appendBalanceEvents(events);
  }
  // Balance changes go out first, so an observer told of the completion has already heard the
  // resulting balances.
  deliver(events);
  m_observers.notify(&IWalletLegacyObserver::synchronizationCompleted, result);
}

// The caller must hold m_mutex; otherwise the state could change between this test and the work
// that relies on it.
void WalletLegacy::throwIfNotInitialized() const {
  if (m_state != State::Initialized) {
    fail(error::NOT_INITIALIZED);
  }
}

void WalletLegacy::settleReservationsLocked(Events& events) {
  auto& container = m_subscription->getContainer();
  // Erasing yields the next iterator, so each branch advances by itself. A send counts as lost
  // only when the synced count has reached its starting count, which is tested first because the
  // unsigned difference would wrap: 90 - 100 would give 4294967286 and pass the bound.
  for (auto it = m_reservations.begin(); it != m_reservations.end();) {
    const Reservation& reservation = it->second;
    TransactionInformation info;
    if (!reservation.built) {
      ++it;  // still being built by a send in progress
    } else if (container.getTransactionInformation(reservation.hash, info)) {
      it = m_reservations.erase(it);  // the container accounts for it
    } else if (m_syncedBlockCount >= reservation.sentAtBlockCount &&
               m_syncedBlockCount - reservation.sentAtBlockCount >= UNCONFIRMED_SEND_BOUND) {
      // Neither in the chain nor in the pool for that long: the node lost it.
      Events lost = m_cache.onSendLost(reservation.transactionId);
      std::move(lost.begin(), lost.end(), std::back_inserter(events));
      it = m_reservations.erase(it);
    } else {
      ++it;
    }
  }
}

uint64_t WalletLegacy::actualBalanceLocked() const {
  uint64_t unlocked = m_subscription->getContainer().balance(ITransfersContainer::IncludeKeyUnlocked);
  uint64_t reserved = 0;
  for (const auto& r : m_reservations) {
    reserved += r.second.spent;
  }
  // With 500 unlocked and 150 reserved the result is 350. It stops at 0 when reserved outputs are
  // no longer among the unlocked ones, where the subtraction would wrap.
  return unlocked > reserved ? unlocked - reserved : 0;
}

// A send with 150 in inputs and 30 in change lowers the actual balance by 150 and raises this one
// by 30, so together they fall by the 120 paid out with the fee.
uint64_t WalletLegacy::pendingBalanceLocked() const {
  uint64_t pending = m_subscription->getContainer().balance(ITransfersContainer::IncludeKeyNotUnlocked);
  for (const auto& r : m_reservations) {
    pending += r.second.change;
  }
  return pending;
}

// Needs m_mutex and a live subscription. Each balance is compared with the last one reported and
// stored at once, so a change is announced once however many callbacks follow, and calling this
// without a change adds nothing.
void WalletLegacy::appendBalanceEvents(Events& events) {
  auto& container = m_subscription->getContainer();
  uint64_t actual = actualBalanceLocked();
  uint64_t pending = pendingBalanceLocked();
  uint64_t actualDeposit = container.balance(ITransfersContainer::IncludeTypeMultisignature |
                                             ITransfersContainer::IncludeStateUnlocked);
  uint64_t pendingDeposit = container.balance(ITransfersContainer::IncludeTypeMultisignature |
                                              ITransfersContainer::IncludeStateLocked);
  if (actual != m_lastActual) {
    m_lastActual = actual;
    events.emplace_back(new WalletActualBalanceUpdatedEvent(actual));
  }
  if (pending != m_lastPending) {
    m_lastPending = pending;
    events.emplace_back(new WalletPendingBalanceUpdatedEvent(pending));
  }
  if (actualDeposit != m_lastActualDeposit) {
    m_lastActualDeposit = actualDeposit;
    events.emplace_back(new WalletActualDepositBalanceUpdatedEvent(actualDeposit));
  }
  if (pendingDeposit != m_lastPendingDeposit) {
    m_lastPendingDeposit = pendingDeposit;
    events.emplace_back(new WalletPendingDepositBalanceUpdatedEvent(pendingDeposit));
  }
}

// Must run without m_mutex, since observers may query the wallet from their callbacks. Events go
// out in the order they were added, and the list is empty afterwards.
void WalletLegacy::deliver(Events& events) {
  while (!events.empty()) {
    events.front()->notify(m_observers);
    events.pop_front();
  }
}

void WalletLegacy::notifyInit(std::error_code result) {
  m_observers.notify(&IWalletLegacyObserver::initCompleted, result);
}

}  // namespace Quorvel
