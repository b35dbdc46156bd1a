/*
 * Pairs RPC commands, each a struct that serves as a scope, with their request and response types,
 * and gives the records free serialize overloads that hand every member to an ISerializer under
 * its key. One overload serves reading and writing, which is why it takes the record by non-const
 * reference. A new field therefore needs two edits, the member and its line in serialize; without
 * the second it never reaches the wire. Commands with no data of their own alias the shared empty
 * and status records.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Serialization/ISerializer.h"

// The records of the node's RPC: HTTP JSON paths and JSON-RPC methods. Each record's member
// names are its JSON keys, written and read in declaration order. Ids and blobs travel as
// lower-case hex text. Copying is intended.
namespace Quorvel {

// A const array at namespace scope has internal linkage, so every source file including this
// header gets its own copy without clashing definitions. Compare the text, not the pointer.
const char CORE_RPC_STATUS_OK[] = "OK";
const char CORE_RPC_STATUS_BUSY[] = "BUSY";

struct EMPTY_STRUCT {};
// Names no keys, so a command using the empty request reads no parameters through this overload.
inline void serialize(EMPTY_STRUCT&, ISerializer&) {}

// Shared by alias: a field added here appears in the replies of starting and stopping mining,
// stopping the daemon, sending a raw transaction and submitting a block.
struct STATUS_STRUCT {
  std::string status;
};
inline void serialize(STATUS_STRUCT& v, ISerializer& s) {
  s(v.status, "status");
}

struct COMMAND_RPC_START_MINING {
  struct request {
    std::string miner_address;
    // The zero initialisers in these records matter: a number that a reader does not assign stays
    // 0 instead of being indeterminate.
    uint64_t threads_count = 0;
  };
  using response = STATUS_STRUCT;
};
inline void serialize(COMMAND_RPC_START_MINING::request& v, ISerializer& s) {
  s(v.miner_address, "miner_address");
  s(v.threads_count, "threads_count");
}

// Needs no serialize overload of its own, because both aliases name types that already have one.
struct COMMAND_RPC_STOP_MINING {
  using request = EMPTY_STRUCT;
  using response = STATUS_STRUCT;
};

struct COMMAND_RPC_STOP_DAEMON {
  using request = EMPTY_STRUCT;
  using response = STATUS_STRUCT;
};

struct COMMAND_RPC_GET_INFO {
  using request = EMPTY_STRUCT;
  struct response {
    std::string status;
    uint64_t height = 0;
    uint64_t difficulty = 0;
    uint64_t tx_count = 0;
    uint64_t tx_pool_size = 0;
    uint64_t alt_blocks_count = 0;
    uint64_t outgoing_connections_count = 0;
    uint64_t incoming_connections_count = 0;
    uint64_t white_peerlist_size = 0;
    uint64_t grey_peerlist_size = 0;
    // Narrower than the 64-bit counters around it: it holds at most 4294967295, so a value taken
    // from a 64-bit height needs a range check before it is stored here.
    uint32_t last_known_block_index = 0;
    uint64_t full_deposit_amount = 0;
    uint64_t full_deposit_interest = 0;
  };
};
inline void serialize(COMMAND_RPC_GET_INFO::response& v, ISerializer& s) {
  s(v.status, "status");
  s(v.height, "height");
  s(v.difficulty, "difficulty");
  s(v.tx_count, "tx_count");
  s(v.tx_pool_size, "tx_pool_size");
  s(v.alt_blocks_count, "alt_blocks_count");
  s(v.outgoing_connections_count, "outgoing_connections_count");
  s(v.incoming_connections_count, "incoming_connections_count");
  s(v.white_peerlist_size, "white_peerlist_size");
  s(v.grey_peerlist_size, "grey_peerlist_size");
  s(v.last_known_block_index, "last_known_block_index");
  s(v.full_deposit_amount, "full_deposit_amount");
  s(v.full_deposit_interest, "full_deposit_interest");
}

struct COMMAND_RPC_GET_HEIGHT {
  using request = EMPTY_STRUCT;
  struct response {
    uint64_t height = 0;
    std::string status;
  };
};
// Height comes before status here, while COMMAND_RPC_GET_INFO puts status first. Key order differs
// between records, so follow the record at hand.
inline void serialize(COMMAND_RPC_GET_HEIGHT::response& v, ISerializer& s) {
  s(v.height, "height");
  s(v.status, "status");
}

struct COMMAND_RPC_SEND_RAW_TX {
  struct request {
    // Hex takes two characters per byte: a transaction of 1,000 bytes arrives as a string of 2,000
    // characters, which size limits have to allow for.
    std::string tx_as_hex;
  };
  using response = STATUS_STRUCT;
};
inline void serialize(COMMAND_RPC_SEND_RAW_TX::request& v, ISerializer& s) {
  s(v.tx_as_hex, "tx_as_hex");
}

struct COMMAND_RPC_GETBLOCKTEMPLATE {
  struct request {
    uint64_t reserve_size = 0;
    std::string wallet_address;
  };
  struct response {
    uint64_t difficulty = 0;
    uint32_t height = 0;
    uint64_t reserved_offset = 0;
    std::string blocktemplate_blob;
    std::string status;
  };
};
// The request and response overloads differ only in parameter type; the nested structs are
// distinct types, so overload resolution picks the right one.
inline void serialize(COMMAND_RPC_GETBLOCKTEMPLATE::request& v, ISerializer& s) {
  s(v.reserve_size, "reserve_size");
  s(v.wallet_address, "wallet_address");
}
inline void serialize(COMMAND_RPC_GETBLOCKTEMPLATE::response& v, ISerializer& s) {
  s(v.difficulty, "difficulty");
  s(v.height, "height");
  s(v.reserved_offset, "reserved_offset");
  s(v.blocktemplate_blob, "blocktemplate_blob");
  s(v.status, "status");
}

// The request is a bare list of strings without key names, so it has no overload here and takes
// its form from how the serializer handles vectors.
struct COMMAND_RPC_SUBMITBLOCK {
  using request = std::vector<std::string>;
  using response = STATUS_STRUCT;
};

// The header fields alone, without a status. The three header lookups (last, by hash, by height)
// return it wrapped in BLOCK_HEADER_RESPONSE, so a change here reaches all three.
struct block_header_response {
  // uint8_t is a character type on common platforms: code that prints a version through a text
  // stream must widen it first, or version 1 comes out as a control character.
  uint8_t major_version = 0;
  uint8_t minor_version = 0;
  uint64_t timestamp = 0;
  std::string prev_hash;
  uint32_t nonce = 0;
  bool orphan_status = false;
  uint64_t height = 0;
  uint64_t depth = 0;
  std::string hash;
  uint64_t difficulty = 0;
  uint64_t reward = 0;
};
inline void serialize(block_header_response& v, ISerializer& s) {
  s(v.major_version, "major_version");
  s(v.minor_version, "minor_version");
  s(v.timestamp, "timestamp");
  s(v.prev_hash, "prev_hash");
  s(v.nonce, "nonce");
  s(v.orphan_status, "orphan_status");
  s(v.height, "height");
  s(v.depth, "depth");
  s(v.hash, "hash");
  s(v.difficulty, "difficulty");
  s(v.reward, "reward");
}

struct BLOCK_HEADER_RESPONSE {
  std::string status;
  block_header_response block_header;
};
// Reading takes the nested header first (only when present), then the status.
inline void serialize(BLOCK_HEADER_RESPONSE& v, ISerializer& s) {
  // The header is one nested value under its own key, so a client finds the height inside
  // block_header, not beside status.
  s(v.block_header, "block_header");
  s(v.status, "status");
}

struct COMMAND_RPC_GET_LAST_BLOCK_HEADER {
  using request = EMPTY_STRUCT;
  using response = BLOCK_HEADER_RESPONSE;
};

struct COMMAND_RPC_GET_BLOCK_HEADER_BY_HASH {
  struct request {
    std::string hash;
  };
  using response = BLOCK_HEADER_RESPONSE;
};
inline void serialize(COMMAND_RPC_GET_BLOCK_HEADER_BY_HASH::request& v, ISerializer& s) {
  s(v.hash, "hash");
}

struct COMMAND_RPC_GET_BLOCK_HEADER_BY_HEIGHT {
  struct request {
    // Starts at 0, so a request whose height was never read looks the same as one asking for
    // height 0.
    uint64_t height = 0;
  };
  using response = BLOCK_HEADER_RESPONSE;
};
inline void serialize(COMMAND_RPC_GET_BLOCK_HEADER_BY_HEIGHT::request& v, ISerializer& s) {
  s(v.height, "height");
}

// Declares no request type, unlike the other commands here, so generic code that names the
// command's request does not compile with this one.
struct COMMAND_RPC_GETBLOCKCOUNT {
  struct response {
    uint64_t count = 0;
    std::string status;
  };
};
inline void serialize(COMMAND_RPC_GETBLOCKCOUNT::response& v, ISerializer& s) {
  s(v.count, "count");
  s(v.status, "status");
}

// Blocks after the newest of the caller's sparse ids (newest first, the first block last):
// each block with its transactions, as blobs.
struct block_complete_entry_json {
  std::string block_id;
  std::string block;
  std::vector<std::string> txs;
};
inline void serialize(block_complete_entry_json& v, ISerializer& s) {
  s(v.block_id, "block_id");
  s(v.block, "block");
  s(v.txs, "txs");
}

struct COMMAND_RPC_QUERY_BLOCKS {
  struct request {
    std::vector<std::string> block_ids;
    uint64_t timestamp = 0;
  };
  struct response {
    std::string status;
    uint64_t start_height = 0;
    uint64_t current_height = 0;
    uint64_t full_offset = 0;
    // Each item is a whole record with its own keys; a field added to block_complete_entry_json
    // changes this reply too.
    std::vector<block_complete_entry_json> items;
  };
};
inline void serialize(COMMAND_RPC_QUERY_BLOCKS::request& v, ISerializer& s) {
  s(v.block_ids, "block_ids");
  s(v.timestamp, "timestamp");
}
inline void serialize(COMMAND_RPC_QUERY_BLOCKS::response& v, ISerializer& s) {
  s(v.status, "status");
  s(v.start_height, "start_height");
  s(v.current_height, "current_height");
  s(v.full_offset, "full_offset");
  s(v.items, "items");
}

// The pool as seen against the caller's view: what it lacks and what it holds in vain.
struct COMMAND_RPC_GET_POOL_CHANGES {
  struct request {
    std::string tail_block_id;
    std::vector<std::string> known_txs_ids;
  };
  // A difference between two sets. If the caller names transactions a and b while the pool holds b
  // and c, added_txs is for c, deleted_txs_ids is for a, and b appears in neither.
  struct response {
    // Starts false, so an unfilled record does not confirm the caller's tail block.
    bool is_tail_block_actual = false;
    std::vector<std::string> added_txs;
    std::vector<std::string> deleted_txs_ids;
    std::string status;
  };
};
inline void serialize(COMMAND_RPC_GET_POOL_CHANGES::request& v, ISerializer& s) {
  s(v.tail_block_id, "tail_block_id");
  s(v.known_txs_ids, "known_txs_ids");
}
inline void serialize(COMMAND_RPC_GET_POOL_CHANGES::response& v, ISerializer& s) {
  s(v.is_tail_block_actual, "is_tail_block_actual");
  s(v.added_txs, "added_txs");
  s(v.deleted_txs_ids, "deleted_txs_ids");
  s(v.status, "status");
}

struct COMMAND_RPC_GET_TX_GLOBAL_OUTPUTS_INDEXES {
  struct request {
    std::string txid;
  };
  struct response {
    std::vector<uint64_t> o_indexes;
    std::string status;
  };
};
inline void serialize(COMMAND_RPC_GET_TX_GLOBAL_OUTPUTS_INDEXES::request& v, ISerializer& s) {
  s(v.txid, "txid");
}
inline void serialize(COMMAND_RPC_GET_TX_GLOBAL_OUTPUTS_INDEXES::response& v, ISerializer& s) {
  s(v.o_indexes, "o_indexes");
  s(v.status, "status");
}

// Random outputs per amount, for ring members; key and global index per output.
struct random_out_entry_json {
  // Carries no amount of its own: read it together with the amount of the enclosing
  // random_outs_for_amount_json.
  uint64_t global_amount_index = 0;
  std::string out_key;
};
inline void serialize(random_out_entry_json& v, ISerializer& s) {
  s(v.global_amount_index, "global_amount_index");
  s(v.out_key, "out_key");
}
struct random_outs_for_amount_json {
  uint64_t amount = 0;
  std::vector<random_out_entry_json> outs;
};
inline void serialize(random_outs_for_amount_json& v, ISerializer& s) {
  s(v.amount, "amount");
  s(v.outs, "outs");
}

struct COMMAND_RPC_GET_RANDOM_OUTPUTS {
  struct request {
    std::vector<uint64_t> amounts;
    // One count serves the whole list of amounts: two amounts with a count of 5 ask for five
    // outputs each, ten in all.
    uint64_t outs_count = 0;
  };
  struct response {
    std::vector<random_outs_for_amount_json> outs;
    std::string status;
  };
};
inline void serialize(COMMAND_RPC_GET_RANDOM_OUTPUTS::request& v, ISerializer& s) {
  s(v.amounts, "amounts");
  s(v.outs_count, "outs_count");
}
inline void serialize(COMMAND_RPC_GET_RANDOM_OUTPUTS::response& v, ISerializer& s) {
  // The key outs occurs at two levels: this outer list holds groups by amount, and each group's
  // own outs holds the outputs.
  s(v.outs, "outs");
  s(v.status, "status");
}

struct COMMAND_RPC_GET_TRANSACTIONS {
  struct request {
    std::vector<std::string> txs_hashes;
  };
  struct response {
    std::vector<std::string> txs_as_hex;
    std::vector<std::string> missed_tx;
    std::string status;
  };
};
inline void serialize(COMMAND_RPC_GET_TRANSACTIONS::request& v, ISerializer& s) {
  s(v.txs_hashes, "txs_hashes");
}
// Neither list records positions in txs_hashes, so a client should not pair a returned blob with a
// requested hash by index alone.
inline void serialize(COMMAND_RPC_GET_TRANSACTIONS::response& v, ISerializer& s) {
  s(v.txs_as_hex, "txs_as_hex");
  s(v.missed_tx, "missed_tx");
  s(v.status, "status");
}

}  // namespace Quorvel
