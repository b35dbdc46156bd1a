#pragma once

#include <cstdint>
#include <vector>

#include "crypto/CryptoTypes.h"

// Plain value types of the peer-to-peer protocol. Copying is intended; none of them owns
// anything beyond its own fields.
namespace Quorvel {

using BinaryArray = std::vector<uint8_t>;

// An IPv4 endpoint. `ip` is in network byte order: the first octet of a.b.c.d is the lowest
// byte of the number, so 123.43.12.1 is 0x010c2b7b. `port` is a plain host-order number.
struct NetworkAddress {
  uint32_t ip;
  uint32_t port;
};

// Ordered by ip, then port, both compared as unsigned numbers.
inline bool operator<(const NetworkAddress& a, const NetworkAddress& b) {
  return a.ip < b.ip || (a.ip == b.ip && a.port < b.port);
}

inline bool operator==(const NetworkAddress& a, const NetworkAddress& b) {
  return a.ip == b.ip && a.port == b.port;
}

inline bool operator!=(const NetworkAddress& a, const NetworkAddress& b) {
  return !(a == b);
}

// What the node knows of one peer: its address, its self-chosen id and when it was last
// seen (seconds since the epoch; 0 means never).
struct PeerlistEntry {
  NetworkAddress adr;
  uint64_t id;
  uint64_t last_seen;
};

// The chain state a node announces in handshakes and timed syncs.
struct CORE_SYNC_DATA {
  uint32_t current_height;
  Crypto::Hash top_id;
};

// One peer-to-peer command: its number and its body (key-value storage bytes, usually).
struct P2pMessage {
  uint32_t command;
  BinaryArray body;
};

}  // namespace Quorvel
