/*
 * Defines the records the peers exchange and how each becomes key-value fields. One serialize
 * overload per record serves both directions: the ISerializer passed in decides whether fields are
 * read or written, so sender and receiver share one list of keys. Handshake records nest the
 * node's data and its chain state, while timed sync carries the chain state without the node
 * record.
 */
#pragma once

#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <string>

#include "Serialization/ISerializer.h"
#include "p2p-types/P2pTypesSerialization.h"

// The peer-to-peer server's own commands: handshake, timed sync and ping. Bodies are
// key-value storages of these records.
namespace Quorvel {

const uint32_t P2P_COMMANDS_POOL_BASE = 1000;
const uint32_t P2P_COMMAND_HANDSHAKE = P2P_COMMANDS_POOL_BASE + 1;
// P2P_COMMAND_TIMED_SYNC (1002) is declared with the peer context.
const uint32_t P2P_COMMAND_PING = P2P_COMMANDS_POOL_BASE + 3;
const uint8_t P2P_PROTOCOL_VERSION = 1;

struct basic_node_data {
  boost::uuids::uuid network_id{};
  uint8_t version = 0;
  uint64_t local_time = 0;
  uint32_t my_port = 0;
  uint64_t peer_id = 0;
};

// The quoted names are the keys peers look up, so changing one breaks the exchange, while renaming
// a member does not. The network id travels as its 16 raw bytes.
inline void serialize(basic_node_data& data, ISerializer& s) {
  s.binary(data.network_id.data, sizeof(data.network_id.data), "network_id");
  s(data.version, "version");
  s(data.peer_id, "peer_id");
  s(data.local_time, "local_time");
  s(data.my_port, "my_port");
}

struct COMMAND_HANDSHAKE_request {
  basic_node_data node_data;
  CORE_SYNC_DATA payload_data{};
};

struct COMMAND_HANDSHAKE_response {
  basic_node_data node_data;
  CORE_SYNC_DATA payload_data{};
  std::string local_peerlist;  // packed PeerlistEntry records
};

// The protocol handler fills current_height with its top height plus one: a top at height 99 is
// sent as 100.
struct COMMAND_TIMED_SYNC_request {
  CORE_SYNC_DATA payload_data{};
};

struct COMMAND_TIMED_SYNC_response {
  uint64_t local_time = 0;
  CORE_SYNC_DATA payload_data{};
  std::string local_peerlist;
};

struct COMMAND_PING_response {
  std::string status;
  uint64_t peer_id = 0;
};

inline void serialize(COMMAND_HANDSHAKE_request& v, ISerializer& s) {
  s(v.node_data, "node_data");
  s(v.payload_data, "payload_data");
}
// The peer list goes as one binary value, so packing and unpacking its entries is left to the code
// that fills or reads the string.
inline void serialize(COMMAND_HANDSHAKE_response& v, ISerializer& s) {
  s(v.node_data, "node_data");
  s(v.payload_data, "payload_data");
  s.binary(v.local_peerlist, "local_peerlist");
}
inline void serialize(COMMAND_TIMED_SYNC_request& v, ISerializer& s) {
  s(v.payload_data, "payload_data");
}
inline void serialize(COMMAND_TIMED_SYNC_response& v, ISerializer& s) {
  s(v.local_time, "local_time");
  s(v.payload_data, "payload_data");
  s.binary(v.local_peerlist, "local_peerlist");
}
inline void serialize(COMMAND_PING_response& v, ISerializer& s) {
  s(v.status, "status");
  s(v.peer_id, "peer_id");
}

}  // namespace Quorvel
