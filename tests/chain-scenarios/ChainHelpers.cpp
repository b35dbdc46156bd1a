/*
 * Turns a vector of chain events into what a scenario needs to build transfers and check balances.
 * An event_index finds the blocks from the first one to a head and a map of all transactions; from
 * these the output lists are filled, then the account's spent outputs are marked, and balances,
 * rings, sources and change are read off the lists. The marking step works on records made by the
 * listing step, so that order is fixed. Maps and records hold plain pointers into the events and
 * the chain, and must not be used once those vectors change.
 */
#include "chain-scenarios/ChainHelpers.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <unordered_set>

#include "chain/TransactionExtra.h"
#include "chain/TransactionUtils.h"
#include "crypto/FastHash.h"

using namespace Quorvel;

// Keeps hold of the caller's vector and reads it again at each update, so the vector must outlive
// the index. Nothing is indexed yet.
event_index::event_index(const std::vector<chain_event>& events) : m_events(events) {}

// Handles only the events added since the last call, which makes repeated searches over a growing
// vector cheap. Just the length is compared, so events already indexed must not be replaced in
// place.
void event_index::update() {
  // The stored positions would point past the end. With 10 events indexed, a size of 10 is fine
  // and 9 throws.
  if (m_events.size() < m_indexed) {
    throw std::logic_error("event_index: the event vector shrank below what was indexed");
  }
  for (; m_indexed < m_events.size(); ++m_indexed) {
    const chain_event& event = m_events[m_indexed];
    // Events that are neither blocks nor transactions are passed over but still counted in
    // `m_indexed`.
    if (const Block* block = boost::get<Block>(&event)) {
      // A later block with the same hash replaces the earlier one.
      m_blocks[get_block_hash(*block)] = m_indexed;
    } else if (const Transaction* tx = boost::get<Transaction>(&event)) {
      // A transaction that cannot be encoded is kept under the all-zero hash.
      m_txs.emplace_back(getObjectHash(*tx), m_indexed);
    }
  }
}

// Appends the path from the first block to `head`, oldest first, and only on success. `mtx` is
// filled before the walk, so it gets its entries even when the result is false. It covers every
// transaction event, whether in the pool, on this branch or on another; callers who want confirmed
// ones must filter.
bool event_index::find_block_chain(std::vector<Block>& blockchain, tx_by_hash& mtx,
                                   const Crypto::Hash& head) {
  update();
  for (const auto& tx : m_txs) {
    // Points into the event vector: appending an event may move the elements and leave these
    // pointers dangling.
    mtx[tx.first] = &boost::get<Transaction>(m_events[tx.second]);
  }

  std::vector<const Block*> found;
  Crypto::Hash id = head;
  // Every step takes a distinct block, so the walk ends after at most m_blocks.size()
  // steps even if a hand-made block named itself or a descendant as its parent.
  while (found.size() < m_blocks.size()) {
    auto it = m_blocks.find(id);
    if (it == m_blocks.end()) {
      return false;
    }
    const Block& block = boost::get<Block>(m_events[it->second]);
    found.push_back(&block);
    // A null parent hash marks the first block. The walk went from the head backwards, so the
    // blocks are copied in reverse.
    if (block.parentBlockHash == NULL_HASH) {
      blockchain.reserve(blockchain.size() + found.size());
      for (auto b = found.rbegin(); b != found.rend(); ++b) {
        blockchain.push_back(**b);
      }
      return true;
    }
    id = block.parentBlockHash;
  }
  // Reached when the step limit runs out, or at once when there are no blocks. A lone block naming
  // itself as parent is taken once, then the loop ends here.
  return false;
}

bool find_block_chain(const std::vector<chain_event>& events, std::vector<Block>& blockchain, tx_by_hash& mtx,
                      const Crypto::Hash& head) {
  // The index can be temporary because the pointers put in `mtx` refer to `events`, not to the
  // index.
  event_index index(events);
  return index.find_block_chain(blockchain, mtx, head);
}

// Keeps the entries whose hash some block of the chain lists. A listed hash that `mtx` lacks is
// passed over here and makes init_output_indices throw later. `confirmed` is added to, not
// cleared.
void get_confirmed_txs(const std::vector<Block>& blockchain, const tx_by_hash& mtx, tx_by_hash& confirmed) {
  std::unordered_set<Crypto::Hash> listed;
  for (const Block& block : blockchain) {
    listed.insert(block.transactionHashes.begin(), block.transactionHashes.end());
  }
  for (const auto& entry : mtx) {
    if (listed.count(entry.first) != 0) {
      confirmed.insert(entry);
    }
  }
}

namespace {

// The height in the block's base input; boost::bad_get when there is none.
uint32_t baseInputHeight(const Block& block) {
  // Calling front() on an empty vector is undefined, so this case throws what boost::get throws
  // for an input of another kind.
  if (block.baseTransaction.inputs.empty()) {
    throw boost::bad_get();
  }
  return boost::get<BaseInput>(block.baseTransaction.inputs.front()).height;
}

}  // namespace

namespace {

// What the helpers learn about an account's outputs, kept across calls. Scenarios rescan
// the same chain for every transfer they build (thousands in the big ring scenario), and
// the chain library's key cache, shared by every account a scenario checks, starts afresh
// whenever it fills, so the sender's derivations would be redone over and over. Entries
// are keyed by a hash of the account's keys (no secret is kept) and the output's public
// data; the memo starts afresh when it holds MAX_ENTRIES.
class OutputMemo {
public:
  static OutputMemo& instance() {
    static OutputMemo memo;
    return memo;
  }

  // Hashes all four keys, 32 bytes each at offsets 0, 32, 64 and 96, so accounts that share only
  // some of their keys still get different tags.
  static Crypto::Hash accountTag(const AccountKeys& keys) {
    uint8_t bytes[4 * 32];
    std::memcpy(bytes, keys.address.spendingPublicKey.data, 32);
    std::memcpy(bytes + 32, keys.address.viewingPublicKey.data, 32);
    std::memcpy(bytes + 64, keys.spendingSecretKey.data, 32);
    std::memcpy(bytes + 96, keys.viewingSecretKey.data, 32);
    return Crypto::fastHash(bytes, sizeof(bytes));
  }

  // `tag` must be accountTag of the same `keys`, or the answer stored for another account comes
  // back. Negative answers are stored too, since most scanned outputs may belong to someone else.
  bool owns(const Crypto::Hash& tag, const AccountKeys& keys, const KeyOutput& output,
            const Crypto::PublicKey& txKey, size_t derivationIndex) {
    const Key key{tag, txKey, output.key, derivationIndex};
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      auto it = m_owned.find(key);
      if (it != m_owned.end()) {
        return it->second;
      }
    }
    // Computed without the lock, so that other threads need not wait for the curve arithmetic. Two
    // threads may both do the work for one key; they get the same answer and emplace keeps the
    // first.
    const bool owned = is_out_to_acc(keys, output, txKey, derivationIndex);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Clearing before the insert keeps the map at or below the limit. Losing entries costs only
    // time, as they can be computed again.
    if (m_owned.size() >= MAX_ENTRIES) {
      m_owned.clear();
    }
    m_owned.emplace(key, owned);
    return owned;
  }

  // Meant for outputs the account owns, because the image is derived from its secret keys. It
  // follows the same pattern as `owns`: look up under the lock, compute outside it, store under it
  // again.
  Crypto::KeyImage keyImage(const Crypto::Hash& tag, const AccountKeys& keys, const Crypto::PublicKey& txKey,
                            size_t outPosition) {
    // Transaction key and position settle the image, so the output key slot gets the same default
    // value in each entry. Images have their own map and cannot be mixed up with ownership
    // answers.
    const Key key{tag, txKey, Crypto::PublicKey(), outPosition};
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      auto it = m_images.find(key);
      if (it != m_images.end()) {
        return it->second;
      }
    }
    KeyPair ephemeral;
    Crypto::KeyImage image;
    generate_key_image_helper(keys, txKey, outPosition, ephemeral, image);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_images.size() >= MAX_ENTRIES) {
      m_images.clear();
    }
    m_images.emplace(key, image);
    return image;
  }

private:
  // 4194304 entries, counted separately for each of the two maps.
  static constexpr size_t MAX_ENTRIES = 1 << 22;

  struct Key {
    Crypto::Hash account;
    Crypto::PublicKey txKey;
    Crypto::PublicKey outputKey;
    uint64_t index;

    bool operator==(const Key& other) const {
      return index == other.index && account == other.account && txKey == other.txKey &&
             outputKey == other.outputKey;
    }
  };

  // The parts are hashes and curve points, so a few of their bytes spread well.
  struct KeyHash {
    size_t operator()(const Key& key) const {
      // memcpy reads the bytes without needing alignment. The odd multipliers keep equal parts
      // from cancelling out under xor and spread small indexes over the high bits. A collision
      // does no harm, since operator== compares the full keys.
      uint64_t a, t, o;
      std::memcpy(&a, key.account.data, 8);
      std::memcpy(&t, key.txKey.data, 8);
      std::memcpy(&o, key.outputKey.data, 8);
      return static_cast<size_t>(a ^ (t * 0x9e3779b97f4a7c15ULL) ^ (o * 0xc2b2ae3d27d4eb4fULL) ^
                                 (key.index * 0x165667b19e3779f9ULL));
    }
  };

  // Guards both maps.
  std::mutex m_mutex;
  std::unordered_map<Key, bool, KeyHash> m_owned;
  std::unordered_map<Key, Crypto::KeyImage, KeyHash> m_images;
};

}  // namespace

// Lists every key output of the chain under its amount, and in `outs_mine` the list positions of
// those `from` owns. Both are appended to, so they should start empty. The records point at the
// blocks and transactions passed in, which must outlive them. Failures are thrown; the return
// value is true in every other case.
bool init_output_indices(amount_outputs& outs, own_outputs& outs_mine, const std::vector<Block>& blockchain,
                         const tx_by_hash& mtx, const AccountBase& from) {
  OutputMemo& memo = OutputMemo::instance();
  const AccountKeys& keys = from.getAccountKeys();
  const Crypto::Hash tag = OutputMemo::accountTag(keys);
  for (const Block& block : blockchain) {
    // The base transaction comes first, so it has position 0 and listed ones start at 1. All
    // hashes are looked up before any output of this block is recorded.
    std::vector<const Transaction*> txs{&block.baseTransaction};
    for (const Crypto::Hash& hash : block.transactionHashes) {
      auto it = mtx.find(hash);
      if (it == mtx.end()) {
        throw std::runtime_error("block contains an unknown tx hash");
      }
      txs.push_back(it->second);
    }

    for (size_t position = 0; position < txs.size(); ++position) {
      const Transaction& tx = *txs[position];
      const Crypto::PublicKey txKey = getTransactionPublicKeyFromExtra(tx.extra);
      // Counts keys, not outputs, because a multisignature output uses one index per key. For a
      // key output, a multisignature output with 3 keys and another key output, the key outputs
      // have derivation indexes 0 and 4 but positions 0 and 2.
      size_t derivationIndex = 0;
      for (size_t i = 0; i < tx.outputs.size(); ++i) {
        const TransactionOutput& out = tx.outputs[i];
        if (const KeyOutput* key = boost::get<KeyOutput>(&out.target)) {
          std::vector<output_index>& list = outs[out.amount];
          output_index record;
          record.target = out.target;
          record.amount = out.amount;
          record.block_height = baseInputHeight(block);
          record.tx_position = position;
          record.out_position = i;
          record.block = &block;
          record.tx = &tx;
          // Taken before the push, so it equals the record's place in the list: the third output
          // of an amount gets 2. This holds only if chain order is kept.
          record.global_index = static_cast<uint32_t>(list.size());
          list.push_back(record);
          if (memo.owns(tag, keys, *key, txKey, derivationIndex)) {
            outs_mine[out.amount].push_back(record.global_index);
          }
          ++derivationIndex;
        } else {
          derivationIndex += boost::get<MultisignatureOutput>(out.target).keys.size();
        }
      }
    }
  }
  return true;
}

// Marks as spent the owned outputs whose key image some transaction in `mtx` uses. The caller
// decides by the map what counts: only confirmed spends for a balance, every known one when
// choosing sources. It needs the lists made by init_output_indices and never resets a mark.
bool init_spent_output_indices(amount_outputs& outs, own_outputs& outs_mine, const std::vector<Block>&,
                               const tx_by_hash& mtx, const AccountBase& from) {
  // Every key image the map's transactions spend, gathered once: testing each owned
  // output against every input made a rescan cost owned outputs x inputs.
  std::unordered_set<Crypto::KeyImage> spentImages;
  for (const auto& entry : mtx) {
    for (const TransactionInput& input : entry.second->inputs) {
      if (const KeyInput* key = boost::get<KeyInput>(&input)) {
        spentImages.insert(key->spentKeyImage);
      }
    }
  }
  // With no spends at all, no key image has to be computed.
  if (spentImages.empty()) {
    return true;
  }
  OutputMemo& memo = OutputMemo::instance();
  const AccountKeys& keys = from.getAccountKeys();
  const Crypto::Hash tag = OutputMemo::accountTag(keys);

  for (const auto& mine : outs_mine) {
    auto amountIt = outs.find(mine.first);
    if (amountIt == outs.end()) {
      continue;
    }
    std::vector<output_index>& records = amountIt->second;
    for (size_t globalIndex : mine.second) {
      if (globalIndex >= records.size()) {
        continue;
      }
      output_index& record = records[globalIndex];
      const Crypto::KeyImage image =
          memo.keyImage(tag, keys, getTransactionPublicKeyFromExtra(record.tx->extra), record.out_position);
      if (spentImages.count(image) != 0) {
        record.spent = true;
      }
    }
  }
  return true;
}

// Builds a ring from the records of one amount: the real output and the first `nmix` unspent
// others, in list order. `output_entries` must come in empty, or the position stored in
// `real_entry_idx` is not the place in the ring. After a false result it may hold a partial ring.
bool fill_output_entries(std::vector<output_index>& out_indices, size_t sender_out, size_t nmix,
                         size_t& real_entry_idx, std::vector<output_entry>& output_entries) {
  // The real output takes one place, so 3 records allow at most 2 decoys.
  if (nmix >= out_indices.size()) {
    return false;
  }
  bool found = false;
  size_t remaining = nmix;
  // Goes on until both the real output and enough decoys are found. With five unspent records,
  // real output 3 and one decoy, record 0 is taken, 1 and 2 are passed over, 3 lands at position 1
  // and 4 is not visited.
  for (size_t i = 0; i < out_indices.size() && (!found || remaining > 0); ++i) {
    const output_index& record = out_indices[i];
    // Only the sender's own outputs carry this mark, so outputs that others have spent can still
    // serve as decoys. A spent real output is skipped as well, which makes the result false.
    if (record.spent) {
      continue;
    }
    const output_entry entry(record.global_index, boost::get<KeyOutput>(record.target).key);
    if (i == sender_out) {
      real_entry_idx = output_entries.size();
      found = true;
      output_entries.push_back(entry);
    } else if (remaining > 0) {
      output_entries.push_back(entry);
      --remaining;
    }
  }
  return found && remaining == 0;
}

// Sums the account's unspent outputs on this chain. Both steps get the confirmed transactions
// only, so a transfer still in the pool neither takes from the sender nor gives to the receiver.
// Unlock times are not looked at: locked outputs count too.
uint64_t get_balance(const AccountBase& addr, const std::vector<Block>& blockchain, const tx_by_hash& mtx) {
  tx_by_hash confirmed;
  get_confirmed_txs(blockchain, mtx, confirmed);
  amount_outputs outs;
  own_outputs outsMine;
  init_output_indices(outs, outsMine, blockchain, confirmed, addr);
  init_spent_output_indices(outs, outsMine, blockchain, confirmed, addr);

  uint64_t balance = 0;
  for (const auto& mine : outsMine) {
    const std::vector<output_index>& records = outs[mine.first];
    for (size_t globalIndex : mine.second) {
      if (globalIndex < records.size() && !records[globalIndex].spent) {
        balance += records[globalIndex].amount;
      }
    }
  }
  return balance;
}

bool fill_tx_sources(std::vector<TransactionSourceEntry>& sources, const std::vector<chain_event>& events,
                     const Block& blk_head, const AccountBase& from, uint64_t amount, size_t nmix) {
  event_index index(events);
  return fill_tx_sources(sources, index, blk_head, from, amount, nmix);
}

// Collects unspent outputs, largest amount first, until they cover `amount`. For 1000 from outputs
// of 700, 500 and 200 it takes 700 and 500. `sources` is appended to, and when the money does not
// suffice the entries already chosen stay in it. An amount of 0 still takes one source, as the sum
// is tested after adding.
bool fill_tx_sources(std::vector<TransactionSourceEntry>& sources, event_index& events, const Block& blk_head,
                     const AccountBase& from, uint64_t amount, size_t nmix) {
  std::vector<Block> chain;
  tx_by_hash mtx;
  if (!events.find_block_chain(chain, mtx, get_block_hash(blk_head))) {
    return false;
  }
  amount_outputs outs;
  own_outputs outsMine;
  init_output_indices(outs, outsMine, chain, mtx, from);
  // Gets the whole map, so outputs spent by pool transactions or on another branch are ruled out
  // too; otherwise two transfers built in a row would pick the same input.
  init_spent_output_indices(outs, outsMine, chain, mtx, from);

  uint64_t total = 0;
  for (auto mine = outsMine.rbegin(); mine != outsMine.rend(); ++mine) {
    std::vector<output_index>& records = outs[mine->first];
    std::vector<size_t> indexes = mine->second;
    // Among equal amounts, the output that came first in the chain is tried first.
    std::sort(indexes.begin(), indexes.end());
    for (size_t globalIndex : indexes) {
      if (globalIndex >= records.size() || records[globalIndex].spent) {
        continue;
      }
      const output_index& record = records[globalIndex];
      TransactionSourceEntry entry;
      entry.amount = record.amount;
      entry.sourceOutputIndex = record.out_position;
      entry.sourceTransactionKey = getTransactionPublicKeyFromExtra(record.tx->extra);
      // Too few decoys for this output only rules out this output; another amount may have a
      // longer list.
      if (!fill_output_entries(records, globalIndex, nmix, entry.realMemberIndex, entry.ringMembers)) {
        continue;
      }
      sources.push_back(entry);
      total += entry.amount;
      if (total >= amount) {
        return true;
      }
    }
  }
  return false;
}

bool fill_tx_destination(TransactionDestinationEntry& de, const AccountBase& to, uint64_t amount) {
  de.recipient = to.getAccountKeys().address;
  de.amount = amount;
  return true;
}

void fill_tx_sources_and_destinations(const std::vector<chain_event>& events, const Block& blk_head,
                                      const AccountBase& from, const AccountBase& to, uint64_t amount,
                                      uint64_t fee, size_t nmix, std::vector<TransactionSourceEntry>& sources,
                                      std::vector<TransactionDestinationEntry>& destinations) {
  event_index index(events);
  fill_tx_sources_and_destinations(index, blk_head, from, to, amount, fee, nmix, sources, destinations);
}

// Replaces the contents of both vectors. The fee gets no destination: it is what the inputs hold
// beyond the outputs.
void fill_tx_sources_and_destinations(event_index& events, const Block& blk_head, const AccountBase& from,
                                      const AccountBase& to, uint64_t amount, uint64_t fee, size_t nmix,
                                      std::vector<TransactionSourceEntry>& sources,
                                      std::vector<TransactionDestinationEntry>& destinations) {
  sources.clear();
  destinations.clear();
  if (!fill_tx_sources(sources, events, blk_head, from, amount + fee, nmix)) {
    throw std::runtime_error("couldn't fill transaction sources");
  }

  TransactionDestinationEntry payment;
  fill_tx_destination(payment, to, amount);
  destinations.push_back(payment);

  uint64_t total = 0;
  for (const TransactionSourceEntry& source : sources) {
    total += source.amount;
  }
  // The sources cover at least amount + fee here, so the rest is not negative. Sources of 1200 for
  // 1000 with a fee of 50 return 150 to the sender; an exact match adds no entry, which avoids an
  // output of 0.
  if (total != amount + fee) {
    TransactionDestinationEntry change;
    fill_tx_destination(change, from, total - amount - fee);
    destinations.push_back(change);
  }
}

bool construct_tx_to_key(Logging::ILogger& logger, const std::vector<chain_event>& events, Transaction& tx,
                         const Block& blk_head, const AccountBase& from, const AccountBase& to,
                         uint64_t amount, uint64_t fee, size_t nmix) {
  event_index index(events);
  return construct_tx_to_key(logger, index, tx, blk_head, from, to, amount, fee, nmix);
}

// Lack of money surfaces as the exception from the step before, while the return value is that of
// constructTransaction.
bool construct_tx_to_key(Logging::ILogger& logger, event_index& events, Transaction& tx,
                         const Block& blk_head, const AccountBase& from, const AccountBase& to,
                         uint64_t amount, uint64_t fee, size_t nmix) {
  std::vector<TransactionSourceEntry> sources;
  std::vector<TransactionDestinationEntry> destinations;
  fill_tx_sources_and_destinations(events, blk_head, from, to, amount, fee, nmix, sources, destinations);
  return constructTransaction(from.getAccountKeys(), sources, destinations, std::vector<tx_message_entry>(),
                              0, std::vector<uint8_t>(), tx, 0, logger);
}

// Pays with rings of one member, as no decoys are asked for, and records the transfer as an event
// so that the next call sees its inputs as spent. The push may move the events, so pointers from
// an earlier find_block_chain must not be used afterwards.
Transaction construct_tx_with_fee(Logging::ILogger& logger, std::vector<chain_event>& events,
                                  const Block& blk_head, const AccountBase& acc_from,
                                  const AccountBase& acc_to, uint64_t amount, uint64_t fee) {
  Transaction tx;
  construct_tx_to_key(logger, events, tx, blk_head, acc_from, acc_to, amount, fee, 0);
  events.push_back(tx);
  return tx;
}
