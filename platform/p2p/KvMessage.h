#pragma once

#include <atomic>
#include <stdexcept>

#include "Common/MemoryInputStream.h"
#include "Common/VectorOutputStream.h"
#include "KeyValueSerialization/KVBinaryInputStreamSerializer.h"
#include "p2p-types/P2pProtocolTypes.h"
#include "serialization/KVBinaryOutputStreamSerializer.h"

// Peer-to-peer message bodies are key-value binary storages. Reading trusts nothing: any
// malformed body throws std::runtime_error (the caller drops the peer).
namespace Quorvel {

// A body's parsed form may take at most twice the body and this much more. What honest nodes
// send parses into about its own size: blobs (blocks, transactions of a hundred bytes and more)
// and id lists packed in one string, with a few names and small fields beside them (a block
// answer's 200 entries take some 100 KB of those). A body of tiny items would take dozens of
// times its size (a one-byte integer becomes a 40-byte value) and is refused as soon as its
// parse would pass the bound, before that memory is taken.
const uint64_t PARSED_BYTES_PER_BODY_BYTE = 2;
const uint64_t PARSED_BYTES_BEYOND_BODY = 1024 * 1024;

inline uint64_t maxParsedBytes(size_t bodyBytes) {
  return PARSED_BYTES_PER_BODY_BYTE * static_cast<uint64_t>(bodyBytes) + PARSED_BYTES_BEYOND_BODY;
}

template <typename T>
BinaryArray storeToKv(const T& record) {
  KVBinaryOutputStreamSerializer s;
  serialize(const_cast<T&>(record), s);
  BinaryArray out;
  Common::VectorOutputStream stream(out);
  s.dump(stream);
  return out;
}

// Within maxParsedBytes; `abandon`, when set from another thread, ends the read early.
template <typename T>
void loadFromKv(T& record, const BinaryArray& body, const std::atomic<bool>* abandon = nullptr) {
  Common::MemoryInputStream stream(body.data(), body.size());
  KVBinaryInputStreamSerializer s(stream, maxParsedBytes(body.size()), abandon);
  serialize(record, s);
}

}  // namespace Quorvel
