#pragma once

#include <stdexcept>

#include "Common/MemoryInputStream.h"
#include "Common/VectorOutputStream.h"
#include "KeyValueSerialization/KVBinaryInputStreamSerializer.h"
#include "p2p-types/P2pProtocolTypes.h"
#include "serialization/KVBinaryOutputStreamSerializer.h"

// Peer-to-peer message bodies are key-value binary storages. Reading trusts nothing: any
// malformed body throws std::runtime_error (the caller drops the peer).
namespace Quorvel {

template <typename T>
BinaryArray storeToKv(const T& record) {
  KVBinaryOutputStreamSerializer s;
  serialize(const_cast<T&>(record), s);
  BinaryArray out;
  Common::VectorOutputStream stream(out);
  s.dump(stream);
  return out;
}

template <typename T>
void loadFromKv(T& record, const BinaryArray& body) {
  Common::MemoryInputStream stream(body.data(), body.size());
  KVBinaryInputStreamSerializer s(stream);
  serialize(record, s);
}

}  // namespace Quorvel
