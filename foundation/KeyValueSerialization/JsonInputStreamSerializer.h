#pragma once

#include <istream>

#include "serialization/JsonInputValueSerializer.h"

namespace Quorvel {

// Reads one JSON value from a std::istream at construction (nesting bounded by
// Common::JsonValue::MAX_DEPTH) and answers named reads from it; the value must be an
// object. Malformed text throws std::runtime_error. The stream is used only during
// construction and is left just after the value. Not thread-safe.
class JsonInputStreamSerializer : public JsonInputValueSerializer {
public:
  explicit JsonInputStreamSerializer(std::istream& stream);
  ~JsonInputStreamSerializer() override;
};

}  // namespace Quorvel
