#pragma once

#include "Serialization/ISerializer.h"
#include "p2p-types/P2pProtocolTypes.h"

// Field layouts of the shared peer-to-peer types for any ISerializer direction.
namespace Quorvel {

inline void serialize(NetworkAddress& address, ISerializer& s) {
  s(address.ip, "ip");
  s(address.port, "port");
}

// "adr" is skipped (left as it was) when the reader finds no such object.
inline void serialize(PeerlistEntry& entry, ISerializer& s) {
  s(entry.adr, "adr");
  s(entry.id, "id");
  s(entry.last_seen, "last_seen");
}

// The hash travels as one raw 32-byte value.
inline void serialize(CORE_SYNC_DATA& data, ISerializer& s) {
  s(data.current_height, "current_height");
  s.binary(data.top_id.data, sizeof(data.top_id.data), "top_id");
}

}  // namespace Quorvel
