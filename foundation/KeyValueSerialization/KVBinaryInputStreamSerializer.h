#pragma once

#include <atomic>
#include <cstdint>

#include "Common/IInputStream.h"
#include "serialization/JsonInputValueSerializer.h"

namespace Quorvel {

// Reads a whole key-value binary storage (serialization/KVBinaryFormat.h) at
// construction and then answers named reads from the value tree it built. The input
// comes from peers, so the reader trusts nothing in it: counts and lengths above
// 104857600 are refused, nesting deeper than KVBinary::MAX_DEPTH is refused, and no
// memory is reserved from a declared count (the tree grows only with bytes actually
// read). Every failure is std::runtime_error and abandons the construction.
//
// The stream is used only during construction; bytes after the root section stay
// unread. Not thread-safe.
//
// With `maxTreeBytes` the tree may take at most that much memory: each value, member,
// string and array is charged what it takes (sizeof the value, a map node, the heap block)
// before it is made, and the read fails ("... its parsed form would exceed N bytes") at
// the first charge beyond the bound, so the bound holds at every moment of the read. Such a
// reader then sizes an array or a string from its declared count once that is charged.
// With `abandon` the read fails ("parse abandoned") soon after the flag is set, from any
// thread.
namespace KVBinaryDetail {
// Holds the tree's charge; a base made before the value serializer, which the read fills.
struct TreeCharge {
  uint64_t treeBytes = 0;
};
}  // namespace KVBinaryDetail

class KVBinaryInputStreamSerializer : private KVBinaryDetail::TreeCharge, public JsonInputValueSerializer {
public:
  explicit KVBinaryInputStreamSerializer(Common::IInputStream& stream, uint64_t maxTreeBytes = UINT64_MAX,
                                         const std::atomic<bool>* abandon = nullptr);
  ~KVBinaryInputStreamSerializer() override;

  // What the tree was charged.
  uint64_t treeBytes() const { return TreeCharge::treeBytes; }

  // The named string's bytes, which must be exactly `size` long ("Binary block size
  // mismatch" otherwise); false, with `value` untouched, when the name is absent.
  bool binary(void* value, size_t size, Common::StringView name) override;
  // The named string, through the virtual std::string operation.
  bool binary(std::string& value, Common::StringView name) override;

  using JsonInputValueSerializer::operator();
};

}  // namespace Quorvel
