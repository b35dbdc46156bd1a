#pragma once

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
class KVBinaryInputStreamSerializer : public JsonInputValueSerializer {
public:
  explicit KVBinaryInputStreamSerializer(Common::IInputStream& stream);
  ~KVBinaryInputStreamSerializer() override;

  // The named string's bytes, which must be exactly `size` long ("Binary block size
  // mismatch" otherwise); false, with `value` untouched, when the name is absent.
  bool binary(void* value, size_t size, Common::StringView name) override;
  // The named string, through the virtual std::string operation.
  bool binary(std::string& value, Common::StringView name) override;

  using JsonInputValueSerializer::operator();
};

}  // namespace Quorvel
