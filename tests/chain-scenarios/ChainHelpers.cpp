#include "chain-scenarios/ChainHelpers.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "chain/TransactionExtra.h"
#include "chain/TransactionUtils.h"

using namespace Quorvel;

bool find_block_chain(const std::vector<chain_event>& events, std::vector<Block>& blockchain, tx_by_hash& mtx,
                      const Crypto::Hash& head) {
  std::unordered_map<Crypto::Hash, const Block*> blockIndex;
  for (const chain_event& event : events) {
    if (const Block* block = boost::get<Block>(&event)) {
      blockIndex[get_block_hash(*block)] = block;
    } else if (const Transaction* tx = boost::get<Transaction>(&event)) {
      // A transaction that cannot be encoded is kept under the all-zero hash.
      mtx[getObjectHash(*tx)] = tx;
    }
  }

  std::vector<Block> found;
  Crypto::Hash id = head;
  // Every step takes a distinct block, so the walk ends after at most blockIndex.size()
  // steps even if a hand-made block named itself or a descendant as its parent.
  while (found.size() < blockIndex.size()) {
    auto it = blockIndex.find(id);
    if (it == blockIndex.end()) {
      return false;
    }
    found.push_back(*it->second);
    if (it->second->parentBlockHash == NULL_HASH) {
      std::reverse(found.begin(), found.end());
      blockchain.insert(blockchain.end(), found.begin(), found.end());
      return true;
    }
    id = it->second->parentBlockHash;
  }
  return false;
}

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
  if (block.baseTransaction.inputs.empty()) {
    throw boost::bad_get();
  }
  return boost::get<BaseInput>(block.baseTransaction.inputs.front()).height;
}

}  // namespace

bool init_output_indices(amount_outputs& outs, own_outputs& outs_mine, const std::vector<Block>& blockchain,
                         const tx_by_hash& mtx, const AccountBase& from) {
  for (const Block& block : blockchain) {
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
          record.global_index = static_cast<uint32_t>(list.size());
          list.push_back(record);
          if (is_out_to_acc(from.getAccountKeys(), *key, txKey, derivationIndex)) {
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

bool init_spent_output_indices(amount_outputs& outs, own_outputs& outs_mine, const std::vector<Block>&,
                               const tx_by_hash& mtx, const AccountBase& from) {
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
      KeyPair ephemeral;
      Crypto::KeyImage image;
      generate_key_image_helper(from.getAccountKeys(), getTransactionPublicKeyFromExtra(record.tx->extra),
                                record.out_position, ephemeral, image);
      for (const auto& entry : mtx) {
        for (const TransactionInput& input : entry.second->inputs) {
          const KeyInput* key = boost::get<KeyInput>(&input);
          if (key != nullptr && key->spentKeyImage == image) {
            record.spent = true;
          }
        }
      }
    }
  }
  return true;
}

bool fill_output_entries(std::vector<output_index>& out_indices, size_t sender_out, size_t nmix,
                         size_t& real_entry_idx, std::vector<output_entry>& output_entries) {
  if (nmix >= out_indices.size()) {
    return false;
  }
  bool found = false;
  size_t remaining = nmix;
  for (size_t i = 0; i < out_indices.size() && (!found || remaining > 0); ++i) {
    const output_index& record = out_indices[i];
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
  std::vector<Block> chain;
  tx_by_hash mtx;
  if (!find_block_chain(events, chain, mtx, get_block_hash(blk_head))) {
    return false;
  }
  amount_outputs outs;
  own_outputs outsMine;
  init_output_indices(outs, outsMine, chain, mtx, from);
  init_spent_output_indices(outs, outsMine, chain, mtx, from);

  uint64_t total = 0;
  for (auto mine = outsMine.rbegin(); mine != outsMine.rend(); ++mine) {
    std::vector<output_index>& records = outs[mine->first];
    std::vector<size_t> indexes = mine->second;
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
  if (total != amount + fee) {
    TransactionDestinationEntry change;
    fill_tx_destination(change, from, total - amount - fee);
    destinations.push_back(change);
  }
}

bool construct_tx_to_key(Logging::ILogger& logger, const std::vector<chain_event>& events, Transaction& tx,
                         const Block& blk_head, const AccountBase& from, const AccountBase& to,
                         uint64_t amount, uint64_t fee, size_t nmix) {
  std::vector<TransactionSourceEntry> sources;
  std::vector<TransactionDestinationEntry> destinations;
  fill_tx_sources_and_destinations(events, blk_head, from, to, amount, fee, nmix, sources, destinations);
  return constructTransaction(from.getAccountKeys(), sources, destinations, std::vector<tx_message_entry>(),
                              0, std::vector<uint8_t>(), tx, 0, logger);
}

Transaction construct_tx_with_fee(Logging::ILogger& logger, std::vector<chain_event>& events,
                                  const Block& blk_head, const AccountBase& acc_from,
                                  const AccountBase& acc_to, uint64_t amount, uint64_t fee) {
  Transaction tx;
  construct_tx_to_key(logger, events, tx, blk_head, acc_from, acc_to, amount, fee, 0);
  events.push_back(tx);
  return tx;
}
