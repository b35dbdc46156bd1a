/*
 * Sets up the node core and runs the admission and upkeep of its transaction pool, along with the
 * hooks through which observers, message queues and the protocol hear of changes. A transaction
 * blob is size-checked and parsed, has its ring signatures checked without the core's lock, and is
 * then judged in full under it by addTransactionToPool. Changes are noted in m_pending while the
 * lock is held, and deliver passes such notes on outside it. After the main chain moves, the pool
 * is brought back in line: detached transactions return, those that no longer hold leave, and the
 * byte limit is applied last.
 */
#include "core/Core.h"

#include <algorithm>
#include <ctime>

#include "Common/StringTools.h"
#include "chain/TransactionUtils.h"
#include "core/CoreLock.h"

namespace Quorvel {

namespace {

// Whether `entry` pays less per byte than `fee` for `size` bytes.
bool paysLessPerByte(const TransactionPool::Entry& entry, uint64_t fee, size_t size) {
  // Compares the two rates by cross-multiplying, so nothing is rounded and no size is a divisor.
  // An entry paying 100 for 200 bytes against 300 for 500 gives 100 * 500 = 50000 < 300 * 200 =
  // 60000, so it pays less. Equal rates give false. The product of two 64-bit values can need 128
  // bits, hence the casts.
  return static_cast<unsigned __int128>(entry.fee) * size <
         static_cast<unsigned __int128>(fee) * entry.blobSize;
}

}  // namespace

// Starts from the replay defaults and overrides them one by one; ringCheckThreads keeps its 0, one
// thread per CPU. A `peers` of 0 would lift the bound on downloads, since 0 means no bound there.
CoreSettings CoreSettings::node(uint32_t peers) {
  CoreSettings settings;
  settings.fixedDifficulty = false;
  settings.checkTimestamps = true;
  settings.poolByteLimit = 32 * 1024 * 1024;
  settings.poolLifetimeSeconds = parameters::MEMPOOL_TX_LIVETIME;
  settings.dropUnminable = true;
  // Alternatives only for a reason. One download per peer, each with a room of its own, so
  // no peer's download waits for a slot that others hold: the 24 peers of the node's defaults
  // (16 incoming, 8 of its own) take at most 384 MiB of alternatives that cost no work,
  // whatever limit a branch raises; a branch's work earns its download more (see
  // downloadRoomBytes), so an honest heavier branch is held whole whatever its blocks' sizes.
  settings.alternativeWindow = 720;
  settings.alternativesOnlyForDownloads = true;
  settings.downloadRoomBytes = 16 * 1024 * 1024;
  settings.downloadCount = peers;
  return settings;
}

core::core(const Currency& currency, Logging::ILogger& logger)
    : core(currency, logger, std::unique_ptr<IBlockchainStorage>(new MemoryBlockchainStorage()),
           CoreSettings()) {}

// `storage` must not be null: m_chain is built on *m_storage. Members are initialized in the order
// the class declares them, so m_storage has to stay declared before m_chain, and m_chain before
// m_validator, which reads it.
core::core(const Currency& currency, Logging::ILogger& logger, std::unique_ptr<IBlockchainStorage> storage,
           const CoreSettings& settings)
    : m_currency(currency),
      m_logger(logger, "core"),
      m_settings(settings),
      m_storage(std::move(storage)),
      m_chain(currency, *m_storage, logger),
      m_validator(currency, m_chain),
      m_ringCheckPool(new RingCheckPool(settings.ringCheckThreads)) {
  // Keys of outputs entering the chain (called under the lock): those prepared ahead with
  // their block's ring checks are taken as they are, the others prepared across the
  // ring-check threads.
  m_chain.setMemberPreparer([this](const std::vector<const Crypto::PublicKey*>& keys, Crypto::RingMember* out) {
    // Positions in `keys` still to prepare. With four keys and only the second found ahead, `left`
    // is {0, 2, 3} and job 1 fills out[2].
    std::vector<size_t> left;
    for (size_t i = 0; i < keys.size(); ++i) {
      auto ahead = m_membersAhead.find(*keys[i]);
      if (ahead != m_membersAhead.end()) {
        out[i] = ahead->second;
      } else {
        left.push_back(i);
      }
    }
    // The map was read on the calling thread only; each job writes a slot of its own in `out`, so
    // the jobs need no lock between them. They hold `left` by reference, so it must outlive them.
    m_ringCheckPool->forEach(left.size(), [&](size_t j) { Crypto::prepare_ring_member(*keys[left[j]], out[left[j]]); });
  });
}

// The queues belong to their callers and may outlive the core, so each is unlinked before the list
// goes. The front is read anew each round because the removal changes it.
core::~core() {
  std::lock_guard<std::mutex> lock(m_queueMutex);
  while (m_messageQueues.front() != nullptr) {
    m_messageQueues.remove(*m_messageQueues.front());
  }
}

// Fills in by hand the totals that a block pushed later would derive from the one below it. Only
// the base transaction is recorded, which is why the transaction count starts at 1.
bool core::initWithFirstBlock(const Block& first) {
  LockedScope lock(*this);
  if (!m_chain.empty()) {
    return false;
  }
  BlockEntry entry;
  entry.block = first;
  entry.id = get_block_hash(first);
  TransactionEntry base;
  base.tx = first.baseTransaction;
  getObjectHash(base.tx, base.id, base.blobSize);
  entry.blockSize = base.blobSize;
  uint64_t minted = 0;
  for (const auto& output : base.tx.outputs) {
    // The sum stops at UINT64_MAX instead of wrapping: the test compares with the room left, so
    // the addition itself cannot overflow.
    minted = output.amount > UINT64_MAX - minted ? UINT64_MAX : minted + output.amount;
  }
  // Moves `base` away, so its size and its outputs have to be read before this.
  entry.transactions.push_back(std::move(base));
  entry.difficulty = 1;
  entry.cumulativeDifficulty = 1;
  entry.generatedCoins = minted;
  entry.generatedTransactions = 1;
  m_chain.push(std::move(entry));
  return true;
}

// False means the core has no usable chain: the stored one was refused or the genesis block could
// not be written. A stored chain that loads with blocks in it is taken as it is, without a
// comparison to the genesis block.
bool core::init() {
  LockedScope lock(*this);
  if (!m_chain.load()) {
    m_logger(Logging::ERROR, Logging::BRIGHT_RED) << "Stored chain contradicts the upgrade rule";
    return false;
  }
  if (m_chain.empty()) {
    try {
      // Takes the lock a second time on the same thread, which works because m_mutex is recursive.
      return initWithFirstBlock(m_currency.genesisBlock());
    } catch (const StorageError& e) {
      onStorageFailure(e.what());
      return false;
    }
  }
  return true;
}

// The pointer is kept but not owned, so the protocol must stay alive while it is set. With
// nullptr, deliver skips the block relays.
void core::set_quorvel_protocol(i_quorvel_protocol* protocol) {
  LockedScope lock(*this);
  m_protocol = protocol;
}

// Works on the notes and the observer list handed in and reads no member guarded by m_mutex, so it
// can run without that lock. Queues are fed first, then observers are called, then blocks are
// relayed.
void core::deliver(Notifications& notes, const std::vector<ICoreObserver*>& observers,
                   i_quorvel_protocol* protocol) {
  try {
    if (!notes.messages.empty()) {
      // Held for the pushes only. It is released before the observers run, so an observer may add
      // or remove a queue without blocking on this non-recursive mutex.
      std::lock_guard<std::mutex> lock(m_queueMutex);
      for (const auto& message : notes.messages) {
        m_messageQueues.forEach([&](MessageQueue<BlockchainMessage>& queue) { queue.push(message); });
      }
    }
    for (ICoreObserver* observer : observers) {
      if (notes.blockchainUpdated) {
        observer->blockchainUpdated();
      }
      if (notes.poolUpdated) {
        observer->poolUpdated();
      }
    }
    if (protocol != nullptr) {
      for (auto& request : notes.relayBlocks) {
        protocol->relay_block(request);
      }
    }
  } catch (const std::exception& e) {
    // A failing listener must not undo or hide the change it was told about.
    m_logger(Logging::ERROR, Logging::BRIGHT_RED) << "Notification failed: " << e.what();
  }
}

// An observer is registered once at most: a second registration returns false, so it is not told
// twice of one change. The pointer is not owned and must be removed before the observer dies.
bool core::addObserver(ICoreObserver* observer) {
  LockedScope lock(*this);
  if (std::find(m_observers.begin(), m_observers.end(), observer) != m_observers.end()) {
    return false;
  }
  m_observers.push_back(observer);
  return true;
}

bool core::removeObserver(ICoreObserver* observer) {
  LockedScope lock(*this);
  auto it = std::find(m_observers.begin(), m_observers.end(), observer);
  if (it == m_observers.end()) {
    return false;
  }
  m_observers.erase(it);
  return true;
}

// Uses the queues' own mutex rather than the core's lock, so it does not wait for a block being
// validated.
bool core::addMessageQueue(MessageQueue<BlockchainMessage>& messageQueue) {
  std::lock_guard<std::mutex> lock(m_queueMutex);
  return m_messageQueues.insert(messageQueue);
}

bool core::removeMessageQueue(MessageQueue<BlockchainMessage>& messageQueue) {
  std::lock_guard<std::mutex> lock(m_queueMutex);
  return m_messageQueues.remove(messageQueue);
}

// `func` may call the core's public methods, since the mutex is recursive, and its calls all see
// one state of chain and pool. Other threads are kept out until it returns.
std::error_code core::executeLocked(const std::function<std::error_code()>& func) {
  LockedScope lock(*this);
  return func();
}

bool core::on_idle() {
  return true;
}

void core::pause_mining() {}

void core::update_block_template_and_resume_mining() {}

void core::on_synchronized() {}

// Null until set_quorvel_protocol has been called, so callers have to check.
i_quorvel_protocol* core::get_protocol() {
  LockedScope lock(*this);
  return m_protocol;
}

// Transactions.

bool core::handle_incoming_tx(const BinaryArray& tx_blob, tx_verification_context& tvc, bool keptByBlock) {
  // The limit depends on the chain, so it is read under the lock, which is then released for the
  // parsing and the signature checks. The chain may move meanwhile; addTransactionToPool tests the
  // size again.
  size_t maxSize = 0;
  {
    LockedScope lock(*this);
    maxSize = maxTransactionSize();
  }
  if (tx_blob.size() > maxSize) {
    // Not even parsed: no block at the current median could hold it.
    m_logger(Logging::DEBUGGING) << "Refused a transaction of " << tx_blob.size()
                                 << " bytes, a block holds at most " << maxSize;
    tvc.verificationFailed = true;
    return false;
  }
  Transaction tx;
  Crypto::Hash id;
  Crypto::Hash prefixHash;
  if (!parseAndValidateTransactionFromBinaryArray(tx_blob, tx, id, prefixHash)) {
    m_logger(Logging::DEBUGGING) << "Refused a transaction blob that does not parse";
    tvc.verificationFailed = true;
    return false;
  }
  // The ring signatures first, outside the lock (one judged ahead already is skipped there).
  std::vector<TransactionEntry> ahead(1);
  ahead[0].tx = tx;
  ahead[0].id = id;
  ahead[0].blobSize = tx_blob.size();
  // Must be called without the lock, which it takes and releases itself. Its outcome is not read
  // here: verdicts reach the validator through m_ringVerdicts.
  checkRingsAhead(ahead, true);
  LockedScope lock(*this);
  // Declared after the lock, so it is destroyed first and the verdicts are used only while the
  // lock is held.
  UsingRingChecks using_(m_validator, m_ringVerdicts);
  return addTransactionToPool(tx, id, tx_blob.size(), tvc, keptByBlock);
}

// The hash and size are taken as given, so they must be those of `tx`. No ring checks are started
// ahead here: those without a kept verdict run under the lock.
bool core::handleIncomingTransaction(const Transaction& tx, const Crypto::Hash& txHash, size_t blobSize,
                                     tx_verification_context& tvc, bool keptByBlock, uint32_t /*height*/) {
  LockedScope lock(*this);
  UsingRingChecks using_(m_validator, m_ringVerdicts);
  return addTransactionToPool(tx, txHash, blobSize, tvc, keptByBlock);
}

// REQUIRES: m_mutex held. The tests run roughly from cheap to costly, and the pool is not changed
// until the last has passed. True with addedToPool unset means the transaction was already known;
// false without verificationFailed means there was no room, which is not the sender's fault.
bool core::addTransactionToPool(const Transaction& tx, const Crypto::Hash& id, size_t blobSize,
                                tx_verification_context& tvc, bool keptByBlock) {
  if (m_pool.has(id)) {
    return true;  // known already: neither added again nor failed
  }
  uint32_t height;
  uint32_t txIndex;
  if (m_chain.findTransaction(id, height, txIndex)) {
    return true;
  }
  std::string error;
  // No block at the current median could hold it: refused before any other work.
  const size_t maxSize = maxTransactionSize();
  if (blobSize > maxSize) {
    m_logger(Logging::DEBUGGING) << "Transaction " << Common::podToHex(id) << " refused: " << blobSize
                                 << " bytes, a block holds at most " << maxSize;
    tvc.verificationFailed = true;
    return false;
  }
  uint64_t fee = 0;
  if (!m_validator.checkTransactionSemantics(tx, fee, error)) {
    m_logger(Logging::DEBUGGING) << "Transaction " << Common::podToHex(id) << " refused: " << error;
    tvc.verificationFailed = true;
    // The flag hangs on the validator's exact error text, so a change of wording there has to be
    // made here too.
    tvc.txFeeTooSmall = error == "fee below the minimum";
    return false;
  }
  // A full pool takes a transaction only in place of ones paying less per byte; which ones
  // is settled before the signatures are checked, the eviction after.
  std::vector<Crypto::Hash> evicted;
  if (m_settings.poolByteLimit != 0 && m_pool.bytes() + blobSize > m_settings.poolByteLimit) {
    std::vector<const TransactionPool::Entry*> cheaper;
    for (const TransactionPool::Entry* entry : m_pool.entries()) {
      if (paysLessPerByte(*entry, fee, blobSize)) {
        cheaper.push_back(entry);
      }
    }
    std::sort(cheaper.begin(), cheaper.end(),
              [](const TransactionPool::Entry* a, const TransactionPool::Entry* b) {
                return paysLessPerByte(*a, b->fee, b->blobSize);
              });
    // At least this many bytes must go. With a limit of 1000, 900 in the pool and 300 arriving,
    // 200 are needed; if the two cheapest entries take 150 and 120, both are chosen and 270 come
    // free.
    const size_t needed = m_pool.bytes() + blobSize - m_settings.poolByteLimit;
    size_t freed = 0;
    for (const TransactionPool::Entry* entry : cheaper) {
      if (freed >= needed) {
        break;
      }
      // Ids are collected, not pointers, since the removal happens later and ends the entries
      // pointed to.
      evicted.push_back(entry->id);
      freed += entry->blobSize;
    }
    if (freed < needed) {
      m_logger(Logging::DEBUGGING) << "Transaction " << Common::podToHex(id)
                                   << " not taken: the pool is full";
      return false;
    }
  }
  // Entries picked for eviction are still in the pool here, so a transaction spending the same
  // input as one of them is refused even if it pays more.
  if (!keptByBlock) {
    for (const auto& input : tx.inputs) {
      const auto* key = boost::get<KeyInput>(&input);
      const auto* multisig = boost::get<MultisignatureInput>(&input);
      if ((key != nullptr && m_pool.spendsKeyImage(key->spentKeyImage)) ||
          (multisig != nullptr && m_pool.spendsMultisignature(multisig->amount, multisig->outputIndex))) {
        m_logger(Logging::DEBUGGING) << "Transaction " << Common::podToHex(id)
                                     << " refused: spends what a pool transaction spends";
        tvc.verificationFailed = true;
        return false;
      }
    }
  }
  // The cast leaves the signatures out: the hash covers the prefix alone.
  const Crypto::Hash prefixHash = getObjectHash(static_cast<const TransactionPrefix&>(tx));
  // Heights start at 0, so m_chain.size() is the height of the next block: with blocks 0 to 9 the
  // transaction is judged as part of block 10.
  if (!m_validator.checkTransactionInputs(tx, prefixHash, m_chain.size(), !keptByBlock, nullptr, error)) {
    m_logger(Logging::DEBUGGING) << "Transaction " << Common::podToHex(id) << " refused: " << error;
    tvc.verificationFailed = true;
    return false;
  }
  // Only now, with all tests passed, do the cheaper ones go, so a transaction that fails costs the
  // pool nothing.
  for (const Crypto::Hash& evictedId : evicted) {
    m_pool.remove(evictedId);
  }
  TransactionPool::Entry entry;
  entry.tx = tx;
  entry.id = id;
  entry.blobSize = blobSize;
  entry.fee = fee;
  entry.keptByBlock = keptByBlock;
  entry.receiveTime = static_cast<uint64_t>(std::time(nullptr));
  m_pool.add(std::move(entry));
  tvc.addedToPool = true;
  tvc.shouldBeRelayed = !keptByBlock;
  m_pending.poolUpdated = true;
  return true;
}

void core::returnToPool(const BlockEntry& entry) {
  // Detached transactions go back without the double-spend tests: they were valid in
  // their block and may be again after the next switch.
  for (size_t i = 1; i < entry.transactions.size(); ++i) {
    const TransactionEntry& txEntry = entry.transactions[i];
    TransactionPool::Entry poolEntry;
    poolEntry.tx = txEntry.tx;
    poolEntry.id = txEntry.id;
    poolEntry.blobSize = txEntry.blobSize;
    poolEntry.fee = m_currency.getTransactionFee(txEntry.tx, 0);
    // Marks the entry as returned from a block, which spares it in
    // dropLooseTransactionsInvalidOnTheChain.
    poolEntry.keptByBlock = true;
    // The waiting time starts afresh, so a transaction from an old block is not stale the moment
    // it returns.
    poolEntry.receiveTime = static_cast<uint64_t>(std::time(nullptr));
    m_pool.add(std::move(poolEntry));
  }
  m_pending.poolUpdated = true;
}

void core::dropLooseTransactionsInvalidOnTheChain() {
  // Judged again at the height a new transaction is judged at; only the inputs can have
  // changed (the rules of the transaction alone do not depend on the chain).
  std::vector<Crypto::Hash> invalid;
  // Ids are gathered first and removed after the loop, so the pool does not change while its
  // entries are being walked.
  for (const TransactionPool::Entry* entry : m_pool.entries()) {
    if (entry->keptByBlock) {
      continue;
    }
    std::string error;
    const Crypto::Hash prefixHash = getObjectHash(static_cast<const TransactionPrefix&>(entry->tx));
    if (!m_validator.checkTransactionInputs(entry->tx, prefixHash, m_chain.size(), true, nullptr, error)) {
      m_logger(Logging::DEBUGGING) << "Transaction " << Common::podToHex(entry->id)
                                   << " left the pool after a chain switch: " << error;
      invalid.push_back(entry->id);
    }
  }
  for (const Crypto::Hash& id : invalid) {
    m_pool.remove(id);
  }
  if (!invalid.empty()) {
    m_pending.poolUpdated = true;
  }
}

size_t core::maxTransactionSize() const {
  const size_t blockLimit = m_currency.maxBlockSize(m_chain.medianBlockSize(m_currency.blockRewardWindow()));
  const size_t reserved = m_currency.minerTxBlobReservedSize();
  // With a limit of 100000 and 600 reserved for the miner's transaction this gives 99400. When the
  // reserve takes the whole limit it gives 0 instead of wrapping around, and then no transaction
  // is admitted.
  return blockLimit > reserved ? blockLimit - reserved : 0;
}

// Unminable and stale entries go first, so the bytes they free count before any transaction that
// could still be mined is given up for room.
void core::boundPool() {
  if (m_settings.dropUnminable || m_settings.poolLifetimeSeconds != 0) {
    dropUnminableOrStale();
  }
  // Transactions returned from detached blocks enter without the admission's bound: over
  // it, the lowest fee per byte leaves first, and of equal ones the later arrival.
  if (m_settings.poolByteLimit != 0 && m_pool.bytes() > m_settings.poolByteLimit) {
    std::vector<const TransactionPool::Entry*> entries = m_pool.entries();
    // Relies on entries() listing arrivals in order. If A and then B arrived at equal rates, the
    // reversal puts B before A and the stable sort keeps it so, so B leaves first. A plain sort
    // could swap them.
    std::reverse(entries.begin(), entries.end());
    std::stable_sort(entries.begin(), entries.end(),
                     [](const TransactionPool::Entry* a, const TransactionPool::Entry* b) {
                       return paysLessPerByte(*a, b->fee, b->blobSize);
                     });
    std::vector<Crypto::Hash> evicted;
    // A running total, as the pool's own count does not move until the removals below. With a
    // limit of 1000 and 1200 held, dropping 150 leaves 1050, and dropping 100 more leaves 950 and
    // ends the loop.
    size_t bytes = m_pool.bytes();
    for (const TransactionPool::Entry* entry : entries) {
      if (bytes <= m_settings.poolByteLimit) {
        break;
      }
      bytes -= entry->blobSize;
      evicted.push_back(entry->id);
    }
    for (const Crypto::Hash& id : evicted) {
      m_pool.remove(id);
    }
    m_logger(Logging::DEBUGGING) << evicted.size()
                                 << " transaction(s) paying least per byte left the full pool";
    m_pending.poolUpdated = true;
  }
}

void core::dropUnminableOrStale() {
  const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  std::vector<Crypto::Hash> dropped;
  for (const TransactionPool::Entry* entry : m_pool.entries()) {
    // An entry received at 1000 with a lifetime of 600 stays through second 1600 and goes at 1601.
    bool drop =
        m_settings.poolLifetimeSeconds != 0 && entry->receiveTime + m_settings.poolLifetimeSeconds < now;
    // Runs only for entries not already stale, and stops at the first spent input, as one is
    // enough to make the transaction unminable. Transactions returned from blocks are not exempt
    // here.
    for (size_t i = 0; !drop && m_settings.dropUnminable && i < entry->tx.inputs.size(); ++i) {
      const auto& input = entry->tx.inputs[i];
      const auto* key = boost::get<KeyInput>(&input);
      const auto* multisig = boost::get<MultisignatureInput>(&input);
      drop = (key != nullptr && m_chain.isKeyImageSpent(key->spentKeyImage)) ||
             (multisig != nullptr && m_chain.isMultisignatureSpent(multisig->amount, multisig->outputIndex));
    }
    if (drop) {
      dropped.push_back(entry->id);
    }
  }
  for (const Crypto::Hash& id : dropped) {
    m_pool.remove(id);
  }
  if (!dropped.empty()) {
    m_logger(Logging::DEBUGGING) << dropped.size() << " unminable or stale transaction(s) left the pool";
    m_pending.poolUpdated = true;
  }
}

// Each transaction gets a context of its own that is then discarded, so a refusal here does not
// count against the block it came with. The list is emptied at the end: its transactions are
// consumed.
void core::judgeAsLoose(std::vector<TransactionEntry>& carried) {
  for (TransactionEntry& entry : carried) {
    tx_verification_context tvc;
    addTransactionToPool(entry.tx, entry.id, entry.blobSize, tvc, false);
  }
  carried.clear();
}

// Looks at the main chain only; spends in alternative blocks or in the pool do not count.
bool core::isKeyImageSpentInChain(const Crypto::KeyImage& image) {
  LockedScope lock(*this);
  return m_chain.isKeyImageSpent(image);
}

bool core::isKeyImageSpentInPool(const Crypto::KeyImage& image) {
  LockedScope lock(*this);
  return m_pool.spendsKeyImage(image);
}

size_t core::ringVerdictsKept() {
  LockedScope lock(*this);
  return m_ringVerdicts.size();
}

size_t core::ringVerdictBytes() {
  LockedScope lock(*this);
  return m_ringVerdicts.bytes();
}

size_t core::ringVerdictLookups() {
  LockedScope lock(*this);
  return m_ringVerdicts.lookups();
}

// Set against ringVerdictLookups, this shows how many kept checks a lookup has to compare on
// average.
size_t core::ringVerdictComparisons() {
  LockedScope lock(*this);
  return m_ringVerdicts.comparisons();
}

}  // namespace Quorvel
