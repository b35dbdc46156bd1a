#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chain/ChainTypes.h"
#include "crypto/CryptoTypes.h"

namespace Quorvel {

// Value records that the core's queries fill and the protocol layer carries. Copying is
// intended.

// A transaction id with its prefix (what light wallets need of a transaction).
struct TransactionPrefixInfo {
  Crypto::Hash txHash = {};
  TransactionPrefix txPrefix;
};

// A block and its listed transactions in serialised form (the wire form of a block).
struct block_complete_entry {
  BinaryArray block;
  std::vector<BinaryArray> txs;
};

// A main-chain block for a synchronising client; `block` stays empty for blocks the
// client already has (below the start it asked for).
struct BlockFullInfo : public block_complete_entry {
  Crypto::Hash block_id = {};
};

// The light form: the block and its transactions' prefixes.
struct BlockShortInfo {
  Crypto::Hash blockId = {};
  BinaryArray block;
  std::vector<TransactionPrefixInfo> txPrefixes;
};

struct core_stat_info {
  uint64_t tx_pool_size = 0;
  uint64_t blockchain_height = 0;
  uint64_t mining_speed = 0;
  uint64_t alternative_blocks = 0;
  std::string top_block_id_str;
};

// A peer asks for blocks and transactions by id.
struct NOTIFY_REQUEST_GET_OBJECTS_request {
  std::vector<Crypto::Hash> txs;
  std::vector<Crypto::Hash> blocks;
};

// The answer: what was found, the ids not found, and the answering node's chain length.
struct NOTIFY_RESPONSE_GET_OBJECTS_request {
  std::vector<BinaryArray> txs;
  std::vector<block_complete_entry> blocks;
  std::vector<Crypto::Hash> missed_ids;
  uint32_t current_blockchain_height = 0;
};

// Relay records of the protocol layer.
struct NOTIFY_NEW_BLOCK_request {
  block_complete_entry b;
  uint32_t current_blockchain_height = 0;
  uint32_t hop = 0;
};

struct NOTIFY_NEW_TRANSACTIONS_request {
  std::vector<BinaryArray> txs;
};

// A read-only block with its transactions (the base transaction is not among them).
class IBlock {
public:
  virtual ~IBlock() {}
  virtual const Block& getBlock() const = 0;
  virtual size_t getTransactionCount() const = 0;
  virtual const Transaction& getTransaction(size_t index) const = 0;
};

}  // namespace Quorvel
