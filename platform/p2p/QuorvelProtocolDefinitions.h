#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "Serialization/ISerializer.h"
#include "core/CoreRecords.h"

// The chain protocol's commands and their key-value layouts. Blobs travel as strings; id lists
// as one string of packed 32-byte ids (a length that is not a multiple of 32 is malformed).
namespace Quorvel {

const uint32_t BC_COMMANDS_POOL_BASE = 2000;
const uint32_t NOTIFY_NEW_BLOCK_ID = BC_COMMANDS_POOL_BASE + 1;
const uint32_t NOTIFY_NEW_TRANSACTIONS_ID = BC_COMMANDS_POOL_BASE + 2;
const uint32_t NOTIFY_REQUEST_GET_OBJECTS_ID = BC_COMMANDS_POOL_BASE + 3;
const uint32_t NOTIFY_RESPONSE_GET_OBJECTS_ID = BC_COMMANDS_POOL_BASE + 4;
const uint32_t NOTIFY_REQUEST_CHAIN_ID = BC_COMMANDS_POOL_BASE + 6;
const uint32_t NOTIFY_RESPONSE_CHAIN_ENTRY_ID = BC_COMMANDS_POOL_BASE + 7;
const uint32_t NOTIFY_REQUEST_TX_POOL_ID = BC_COMMANDS_POOL_BASE + 8;

// A peer asks which of our main-chain ids follow its sparse chain.
struct NOTIFY_REQUEST_CHAIN_request {
  std::vector<Crypto::Hash> block_ids;
};

struct NOTIFY_RESPONSE_CHAIN_ENTRY_request {
  uint32_t start_height = 0;
  uint32_t total_height = 0;
  std::vector<Crypto::Hash> m_block_ids;
};

// A peer tells which pool transactions it has; the answer is a NOTIFY_NEW_TRANSACTIONS with
// the ones it lacks.
struct NOTIFY_REQUEST_TX_POOL_request {
  std::vector<Crypto::Hash> txs;
};

namespace ProtocolSerialization {

inline void hashList(std::vector<Crypto::Hash>& ids, Common::StringView name, ISerializer& s) {
  std::string blob;
  if (s.type() == ISerializer::Writing) {
    blob.resize(ids.size() * sizeof(Crypto::Hash));
    if (!ids.empty()) {
      std::memcpy(&blob[0], ids.data(), blob.size());
    }
    s.binary(blob, name);
    return;
  }
  ids.clear();
  if (!s.binary(blob, name)) {
    return;
  }
  if (blob.size() % sizeof(Crypto::Hash) != 0) {
    throw std::runtime_error("id list length is not a multiple of 32");
  }
  ids.resize(blob.size() / sizeof(Crypto::Hash));
  if (!ids.empty()) {
    std::memcpy(static_cast<void*>(ids.data()), blob.data(), blob.size());
  }
}

inline void blob(BinaryArray& value, Common::StringView name, ISerializer& s) {
  std::string text;
  if (s.type() == ISerializer::Writing) {
    text.assign(value.begin(), value.end());
    s.binary(text, name);
    return;
  }
  value.clear();
  if (s.binary(text, name)) {
    value.assign(text.begin(), text.end());
  }
}

inline void blobList(std::vector<BinaryArray>& values, Common::StringView name, ISerializer& s) {
  std::vector<std::string> texts;
  if (s.type() == ISerializer::Writing) {
    for (const auto& value : values) {
      texts.emplace_back(value.begin(), value.end());
    }
    s(texts, name);
    return;
  }
  values.clear();
  // One blob at a time out of the parsed form, with no second copy of the whole list.
  size_t count = 0;
  if (s.beginArray(count, name)) {
    values.reserve(std::min(count, Detail::RESERVE_LIMIT_BYTES / sizeof(BinaryArray) + 1));
    std::string text;
    for (size_t i = 0; i < count; ++i) {
      s(text, "");
      values.emplace_back(text.begin(), text.end());
    }
  }
  s.endArray();
}

}  // namespace ProtocolSerialization

inline void serialize(block_complete_entry& v, ISerializer& s) {
  ProtocolSerialization::blob(v.block, "block", s);
  ProtocolSerialization::blobList(v.txs, "txs", s);
}

inline void serialize(NOTIFY_NEW_BLOCK_request& v, ISerializer& s) {
  s(v.b, "b");
  s(v.current_blockchain_height, "current_blockchain_height");
  s(v.hop, "hop");
}

inline void serialize(NOTIFY_NEW_TRANSACTIONS_request& v, ISerializer& s) {
  ProtocolSerialization::blobList(v.txs, "txs", s);
}

inline void serialize(NOTIFY_REQUEST_GET_OBJECTS_request& v, ISerializer& s) {
  ProtocolSerialization::hashList(v.txs, "txs", s);
  ProtocolSerialization::hashList(v.blocks, "blocks", s);
}

inline void serialize(NOTIFY_RESPONSE_GET_OBJECTS_request& v, ISerializer& s) {
  ProtocolSerialization::blobList(v.txs, "txs", s);
  s(v.blocks, "blocks");
  ProtocolSerialization::hashList(v.missed_ids, "missed_ids", s);
  s(v.current_blockchain_height, "current_blockchain_height");
}

inline void serialize(NOTIFY_REQUEST_CHAIN_request& v, ISerializer& s) {
  ProtocolSerialization::hashList(v.block_ids, "block_ids", s);
}

inline void serialize(NOTIFY_RESPONSE_CHAIN_ENTRY_request& v, ISerializer& s) {
  s(v.start_height, "start_height");
  s(v.total_height, "total_height");
  ProtocolSerialization::hashList(v.m_block_ids, "m_block_ids", s);
}

inline void serialize(NOTIFY_REQUEST_TX_POOL_request& v, ISerializer& s) {
  ProtocolSerialization::hashList(v.txs, "txs", s);
}

}  // namespace Quorvel
