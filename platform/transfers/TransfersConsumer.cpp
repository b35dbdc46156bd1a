/*
 * Matches transactions from blocks and the pool to a group of accounts that share one view key,
 * and passes each match to the account's subscription. For a transaction, the outputs an account
 * receives are found by recovering spend keys, and the outputs it spends are found through two
 * owner maps that grow as outputs are accepted. The subscription table is shared between threads
 * under a mutex, while the owner maps belong to the worker thread and are rebuilt at the start of
 * a block batch when a flag says they are stale. Calls into a subscription run without the mutex
 * but with that subscription marked as in use, and removal waits on that mark.
 */
#include "transfers/TransfersConsumer.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "crypto/FastHash.h"
#include "crypto/crypto.h"

namespace Quorvel {

namespace {

// Waits for one node request. Results live on the heap, shared with the callback, so a
// second or late callback writes into memory that is still there and changes nothing.
template <typename Results, typename Start>
std::error_code waitForNode(Results& results, Start start) {
  // The mutex guards the completion flag and the result code; the first callback sets both, and a
  // later one returns before touching them.
  struct State {
    std::mutex mutex;
    std::condition_variable done;
    bool completed = false;
    std::error_code result;
    Results results;
  };
  auto state = std::make_shared<State>();
  // The request is started before the mutex is taken here, so a callback that runs inside start()
  // on this same thread can lock it without deadlocking. The predicate in the wait below then
  // finds the flag already set and does not sleep.
  start(state->results, [state](std::error_code ec) {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->completed) {
      return;
    }
    state->completed = true;
    state->result = ec;
    state->done.notify_all();
  });
  std::unique_lock<std::mutex> lock(state->mutex);
  state->done.wait(lock, [&] { return state->completed; });
  results = std::move(state->results);
  return state->result;
}

// Both limits must be met, and both are inclusive: with a start height of 100 and timestamp 0,
// block 99 is skipped and block 100 is scanned.
bool blockIsScanned(const SyncStart& start, uint32_t height, uint64_t timestamp) {
  return height >= start.height && timestamp >= start.timestamp;
}

// Multisignature outputs have no key image; this stands in for one, to tell them apart.
Crypto::KeyImage multisignatureImage(const Crypto::Hash& txHash, uint32_t position) {
  // The position is hashed along with the transaction hash so that two multisignature outputs of
  // one transaction get different images.
  uint8_t buffer[sizeof(txHash) + sizeof(position)];
  std::memcpy(buffer, &txHash, sizeof(txHash));
  std::memcpy(buffer + sizeof(txHash), &position, sizeof(position));
  Crypto::Hash hash = Crypto::fastHash(buffer, sizeof(buffer));
  Crypto::KeyImage image;
  std::memcpy(&image, &hash, sizeof(image));
  return image;
}

}  // namespace

TransfersConsumer::TransfersConsumer(const Currency& currency, INode& node,
                                     const Crypto::SecretKey& viewSecretKey)
    : m_currency(currency), m_node(node), m_viewSecretKey(viewSecretKey) {}

// Subscriptions are keyed by the spend public key alone. When the key is already present the
// existing subscription is returned as it is, and the sync start and spendable age passed in are
// ignored. A new one marks the owner maps stale.
ITransfersSubscription& TransfersConsumer::addSubscription(const AccountSubscription& subscription) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto& slot = m_subscriptions[subscription.keys.address.spendingPublicKey];
  if (!slot) {
    slot.reset(new TransfersSubscription(m_currency, subscription));
    m_spendIndexStale = true;
  }
  return *slot;
}

bool TransfersConsumer::removeSubscription(const AccountPublicAddress& address) {
  // Declared outside the locked block so that the subscription is destroyed after the mutex has
  // been released.
  std::unique_ptr<TransfersSubscription> removed;
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    auto it = m_subscriptions.find(address.spendingPublicKey);
    if (it == m_subscriptions.end()) {
      return false;
    }
    removed = std::move(it->second);
    m_subscriptions.erase(it);
    if (m_inUse == removed.get() && m_inUseThread == std::this_thread::get_id()) {
      // Removed from inside one of its own notifications: it is still on the stack, so
      // it is destroyed at the start of the next batch instead.
      m_retired.push_back(std::move(removed));
      return true;
    }
    // The entry has already left the map, so no new call can begin; what remains is to wait out a
    // call running on another thread. Waiting releases the mutex, which the finishing call needs
    // in order to clear the mark.
    m_released.wait(lock, [&] { return m_inUse != removed.get(); });
  }
  return true;
}

TransfersSubscription* TransfersConsumer::getSubscription(const AccountPublicAddress& address) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_subscriptions.find(address.spendingPublicKey);
  return it == m_subscriptions.end() ? nullptr : it->second.get();
}

void TransfersConsumer::getSubscriptions(std::vector<AccountPublicAddress>& addresses) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const auto& entry : m_subscriptions) {
    addresses.push_back(entry.second->getKeys().address);
  }
}

bool TransfersConsumer::empty() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_subscriptions.empty();
}

// Just sets the flag, because the owner maps are touched by the worker alone; the rebuild happens
// at the next onNewBlocks.
void TransfersConsumer::containersReplaced() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_spendIndexStale = true;
}

// Copies keys and sync starts under the lock so the worker can go through them without holding it.
// An entry may be removed after the copy is made, which is why later calls go through
// withSubscription, where the lookup is repeated.
std::vector<TransfersConsumer::Member> TransfersConsumer::members() {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<Member> result;
  result.reserve(m_subscriptions.size());
  for (const auto& entry : m_subscriptions) {
    const AccountKeys& keys = entry.second->getKeys();
    result.push_back({keys.address.spendingPublicKey, keys.spendingSecretKey, entry.second->getSyncStart()});
  }
  return result;
}

// The lookup and the in-use mark happen under one lock, so a concurrent removal either comes first
// and makes this return false, or sees the mark and waits. There is a single mark, so these calls
// must not be nested: the inner one would clear the mark of the outer one while it is still
// running.
template <typename F>
bool TransfersConsumer::withSubscription(const Crypto::PublicKey& spendKey, F&& call) {
  TransfersSubscription* subscription;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_subscriptions.find(spendKey);
    if (it == m_subscriptions.end()) {
      return false;
    }
    subscription = it->second.get();
    m_inUse = subscription;
    m_inUseThread = std::this_thread::get_id();
  }
  // Clearing the mark in a destructor means it also happens when the call throws; otherwise a
  // thread waiting in removeSubscription would never wake.
  struct Release {
    TransfersConsumer& self;
    ~Release() {
      std::lock_guard<std::mutex> lock(self.m_mutex);
      self.m_inUse = nullptr;
      self.m_inUseThread = std::thread::id();
      self.m_released.notify_all();
    }
  } release{*this};
  call(*subscription);
  return true;
}

// Works from a snapshot: a subscription removed during the loop is skipped, and one added during
// it is not visited.
template <typename F>
void TransfersConsumer::forEachSubscription(F&& call) {
  for (const auto& member : members()) {
    withSubscription(member.spendPublicKey, call);
  }
}

// Takes the minimum of each field separately, so the result may match no single subscription:
// starts of height 100, time 5000 and height 200, time 3000 give height 100, time 3000. This makes
// it a coarse filter that lets through whatever some member wants; findOwnedOutputs applies each
// member's own start. With no subscriptions both fields are 0.
SyncStart TransfersConsumer::getSyncStart() {
  std::lock_guard<std::mutex> lock(m_mutex);
  SyncStart start;
  bool first = true;
  for (const auto& entry : m_subscriptions) {
    SyncStart own = entry.second->getSyncStart();
    start.height = first ? own.height : std::min(start.height, own.height);
    start.timestamp = first ? own.timestamp : std::min(start.timestamp, own.timestamp);
    first = false;
  }
  return start;
}

void TransfersConsumer::onBlockchainDetach(uint32_t height) {
  forEachSubscription([&](TransfersSubscription& subscription) { subscription.onBlockchainDetach(height); });
}

// Refills both owner maps from what the containers hold, which covers outputs that did not pass
// through rememberSpendableIds, such as those of a loaded state.
void TransfersConsumer::rebuildSpendIndex() {
  m_keyImageOwners.clear();
  m_multisignatureOwners.clear();
  for (const auto& member : members()) {
    withSubscription(member.spendPublicKey, [&](TransfersSubscription& subscription) {
      std::vector<Crypto::KeyImage> images;
      std::vector<std::pair<uint64_t, uint32_t>> multisignature;
      subscription.getTransfersContainer().listSpendableIds(images, multisignature);
      for (const auto& image : images) {
        m_keyImageOwners.emplace(image, member.spendPublicKey);
      }
      for (const auto& id : multisignature) {
        m_multisignatureOwners.emplace(id, member.spendPublicKey);
      }
    });
  }
}

void TransfersConsumer::rememberSpendableIds(const Crypto::PublicKey& spendKey,
                                             const std::vector<TransactionOutputInformationIn>& outputs) {
  for (const auto& output : outputs) {
    if (output.type == TransactionTypes::OutputType::Key) {
      m_keyImageOwners[output.outputKeyImage] = spendKey;
    } else if (output.globalIndex != UNCONFIRMED_GLOBAL_OUTPUT_INDEX) {
      m_multisignatureOwners[{output.amount, output.globalIndex}] = spendKey;
    }
  }
}

// Collects the outputs that belong to members, grouped by spend key. The shared view key and the
// transaction's public key give one derivation; removing its contribution for a given position
// from an output key yields a candidate spend key, and one map lookup tells whether that is a
// member's.
void TransfersConsumer::findOwnedOutputs(const ITransactionReader& tx,
                                         const std::unordered_map<Crypto::PublicKey, const Member*>& byKey,
                                         uint32_t height, uint64_t timestamp, OwnedOutputs& owned) {
  size_t outputCount = tx.getOutputCount();
  if (outputCount == 0) {
    return;
  }
  Crypto::KeyDerivation derivation;
  if (!Crypto::generate_key_derivation(tx.getTransactionPublicKey(), m_viewSecretKey, derivation)) {
    return;  // no curve point: nobody can own its outputs
  }
  auto ownerOf = [&](const Crypto::PublicKey& outputKey, size_t position) -> const Member* {
    Crypto::PublicKey spendKey;
    if (!Crypto::underive_public_key(derivation, position, outputKey, spendKey)) {
      return nullptr;
    }
    auto it = byKey.find(spendKey);
    // The block may lie before this owner's start even though it passed the earliest start of the
    // group; such an output is treated as not owned.
    if (it == byKey.end() || !blockIsScanned(it->second->syncStart, height, timestamp)) {
      return nullptr;
    }
    return it->second;
  };
  for (size_t position = 0; position < outputCount; ++position) {
    auto type = tx.getOutputType(position);
    TransactionOutputInformationIn info;
    info.positionInTransaction = static_cast<uint32_t>(position);
    info.globalIndex = UNCONFIRMED_GLOBAL_OUTPUT_INDEX;
    const Member* owner = nullptr;
    if (type == TransactionTypes::OutputType::Key) {
      KeyOutput output;
      tx.getKeyOutput(position, output, info.amount);
      owner = ownerOf(output.key, position);
      if (owner == nullptr) {
        continue;
      }
      info.type = type;
      info.outputPublicKey = output.key;
      Crypto::SecretKey ephemeralSecret;
      // The one-time secret of the output gives the key image that a later input spending it will
      // carry, which is what findSpenders looks up.
      Crypto::derive_secret_key(derivation, position, owner->spendSecretKey, ephemeralSecret);
      Crypto::generate_key_image(output.key, ephemeralSecret, info.outputKeyImage);
    } else if (type == TransactionTypes::OutputType::Multisignature) {
      MultisignatureOutput output;
      tx.getMultisignatureOutput(position, output, info.amount);
      // The keys of one multisignature output are all tested with the same position, and the first
      // that belongs to a member decides the owner.
      for (const auto& key : output.keys) {
        owner = ownerOf(key, position);
        if (owner != nullptr) {
          break;
        }
      }
      if (owner == nullptr) {
        continue;
      }
      info.type = type;
      info.requiredSignatureCount = output.requiredSignatureCount;
      info.term = output.term;
      info.outputKeyImage = multisignatureImage(tx.getTransactionHash(), static_cast<uint32_t>(position));
    } else {
      continue;
    }
    owned[owner->spendPublicKey].push_back(info);
  }
}

// Lists each owner once, in order of first appearance, even when several inputs spend outputs of
// the same account. Inputs of other types, and those found in neither map, add nothing.
std::vector<Crypto::PublicKey> TransfersConsumer::findSpenders(const ITransactionReader& tx) {
  std::vector<Crypto::PublicKey> spenders;
  for (size_t i = 0; i < tx.getInputCount(); ++i) {
    auto type = tx.getInputType(i);
    const Crypto::PublicKey* owner = nullptr;
    if (type == TransactionTypes::InputType::Key) {
      KeyInput input;
      tx.getKeyInput(i, input);
      auto it = m_keyImageOwners.find(input.spentKeyImage);
      owner = it == m_keyImageOwners.end() ? nullptr : &it->second;
    } else if (type == TransactionTypes::InputType::Multisignature) {
      MultisignatureInput input;
      tx.getMultisignatureInput(i, input);
      auto it = m_multisignatureOwners.find({input.amount, input.outputIndex});
      owner = it == m_multisignatureOwners.end() ? nullptr : &it->second;
    }
    if (owner != nullptr && std::find(spenders.begin(), spenders.end(), *owner) == spenders.end()) {
      spenders.push_back(*owner);
    }
  }
  return spenders;
}

// Finds the subscriptions that receive or spend in the transaction, fetches global indices if
// needed, then updates them one by one. Anything that can return an error comes before the first
// update, so a failed transaction has changed no subscription itself, though earlier ones of the
// same batch may have.
std::error_code TransfersConsumer::processTransaction(
    const ITransactionReader& tx, const TransactionBlockInfo& block,
    const std::unordered_map<Crypto::PublicKey, const Member*>& byKey) {
  OwnedOutputs owned;
  findOwnedOutputs(tx, byKey, block.blockHeight, block.blockTimestamp, owned);
  std::vector<Crypto::PublicKey> concerned = findSpenders(tx);
  for (const auto& entry : owned) {
    if (std::find(concerned.begin(), concerned.end(), entry.first) == concerned.end()) {
      concerned.push_back(entry.first);
    }
  }
  // Leaves before the node is asked, so transactions that concern no member cost no request.
  if (concerned.empty()) {
    return std::error_code();
  }

  const Crypto::Hash hash = tx.getTransactionHash();
  const bool confirmed = block.blockHeight != UNCONFIRMED_TRANSACTION_HEIGHT;
  // Indices are needed just for received outputs in a block. A pool transaction keeps the
  // unconfirmed marker, and one that merely spends has no output to number.
  if (confirmed && !owned.empty()) {
    std::vector<uint32_t> globalIndices;
    std::error_code result =
        waitForNode(globalIndices, [&](std::vector<uint32_t>& out, const INode::Callback& cb) {
          m_node.getTransactionOutsGlobalIndices(hash, out, cb);
        });
    if (result) {
      return result;
    }
    for (auto& entry : owned) {
      for (auto& output : entry.second) {
        // The node's answer is indexed by position in the whole transaction: with 3 indices,
        // positions 0 to 2 are valid and an owned output at position 3 ends in bad_message.
        if (output.positionInTransaction >= globalIndices.size()) {
          return std::make_error_code(std::errc::bad_message);
        }
        output.globalIndex = globalIndices[output.positionInTransaction];
      }
    }
  }

  for (const auto& spendKey : concerned) {
    auto found = owned.find(spendKey);
    // An empty list to refer to for a subscription that spends in this transaction but receives
    // nothing.
    static const std::vector<TransactionOutputInformationIn> none;
    const auto& outputs = found == owned.end() ? none : found->second;
    withSubscription(spendKey, [&](TransfersSubscription& subscription) {
      bool unconfirmed = false;
      // A transaction already held is not added twice. If it was held as unconfirmed and now sits
      // in a block it is marked confirmed; in other cases it is left alone, so one delivered again
      // has no effect here.
      if (subscription.getTransfersContainer().hasTransaction(hash, &unconfirmed)) {
        if (unconfirmed && confirmed) {
          std::vector<uint32_t> indices;
          for (const auto& output : outputs) {
            indices.push_back(output.globalIndex);
          }
          subscription.markTransactionConfirmed(block, hash, indices);
          rememberSpendableIds(spendKey, outputs);
        }
        return;
      }
      if (subscription.addTransaction(block, tx, outputs, std::vector<std::string>())) {
        rememberSpendableIds(spendKey, outputs);
      }
    });
  }
  return std::error_code();
}

bool TransfersConsumer::onNewBlocks(const CompleteBlock* blocks, uint32_t startHeight, uint32_t count) {
  bool stale;
  std::vector<std::unique_ptr<TransfersSubscription>> retired;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    stale = m_spendIndexStale;
    // Cleared before the rebuild, not after, so a subscription added while the rebuild runs sets
    // the flag again and is picked up by the next batch.
    m_spendIndexStale = false;
    // Swapped out under the lock and destroyed when this call returns, with the mutex free.
    retired.swap(m_retired);
  }
  if (stale) {
    rebuildSpendIndex();
  }
  // The map below holds pointers into this vector, so it must stay alive and unchanged for the
  // whole batch.
  std::vector<Member> current = members();
  std::unordered_map<Crypto::PublicKey, const Member*> byKey;
  for (const auto& member : current) {
    byKey.emplace(member.spendPublicKey, &member);
  }

  SyncStart earliest = getSyncStart();
  for (uint32_t i = 0; i < count; ++i) {
    const CompleteBlock& block = blocks[i];
    uint32_t height = startHeight + i;
    if (!blockIsScanned(earliest, height, block.block.timestamp)) {
      continue;  // before every subscription's start
    }
    for (size_t t = 0; t < block.transactions.size(); ++t) {
      TransactionBlockInfo info;
      info.blockHeight = height;
      info.blockTimestamp = block.block.timestamp;
      info.indexInBlock = static_cast<uint32_t>(t);
      std::error_code result = processTransaction(*block.transactions[t], info, byKey);
      if (result) {
        // The subscriptions drop what they took from this batch; the synchronizer does
        // not count the batch as known, so it comes again.
        forEachSubscription(
            [&](TransfersSubscription& subscription) { subscription.onError(result, startHeight); });
        return false;
      }
    }
  }
  // Height of the last block: a start of 100 with 3 blocks gives 102. Containers are moved up to
  // it even if no block held anything for them, and one already at or above it is not moved back.
  uint32_t top = startHeight + count - 1;
  forEachSubscription([&](TransfersSubscription& subscription) {
    if (top > subscription.getTransfersContainer().currentHeight()) {
      subscription.advanceHeight(top);
    }
  });
  return true;
}

// Additions are handled before deletions, so an id present in both lists is deleted in the end.
// The default block height marks the transactions as unconfirmed, so processTransaction sends no
// node request for them.
std::error_code TransfersConsumer::onPoolUpdated(
    const std::vector<std::unique_ptr<ITransactionReader>>& addedTransactions,
    const std::vector<Crypto::Hash>& deletedTransactions) {
  std::vector<Member> current = members();
  std::unordered_map<Crypto::PublicKey, const Member*> byKey;
  for (const auto& member : current) {
    byKey.emplace(member.spendPublicKey, &member);
  }
  // A pool transaction is in no block; it is newer than any subscription's start.
  TransactionBlockInfo unconfirmed;
  unconfirmed.blockTimestamp = UINT64_MAX;
  for (const auto& tx : addedTransactions) {
    std::error_code result = processTransaction(*tx, unconfirmed, byKey);
    if (result) {
      return result;
    }
  }
  for (const auto& hash : deletedTransactions) {
    forEachSubscription(
        [&](TransfersSubscription& subscription) { subscription.deleteUnconfirmedTransaction(hash); });
  }
  return std::error_code();
}

// A payment between two members is held by both, so the ids are gathered in a set first to report
// each once. Their order is unspecified.
void TransfersConsumer::getKnownPoolTxIds(std::vector<Crypto::Hash>& ids) {
  std::unordered_set<Crypto::Hash> unique;
  forEachSubscription([&](TransfersSubscription& subscription) {
    std::vector<Crypto::Hash> hashes;
    subscription.getTransfersContainer().listUnconfirmedHashes(hashes);
    unique.insert(hashes.begin(), hashes.end());
  });
  ids.insert(ids.end(), unique.begin(), unique.end());
}

}  // namespace Quorvel
