#pragma once

#include <vector>

#include "Serialization/ISerializer.h"
#include "serialization/JsonValue.h"

namespace Quorvel {

// Reads records out of a JSON value tree: each value operation looks its name up in the
// current object (or takes the next element inside an array) and returns false when it
// is absent. The serializer owns the tree. Not thread-safe.
//
// A present value of the wrong kind, an integer outside the target's range or a real
// where an integer is wanted throws std::runtime_error: a mismatch is malformed input,
// never a silent conversion. Blobs (`binary`) are hex strings; the key-value reader
// overrides that, since its blobs are raw strings.
//
// Arrays, one rule for every caller: each beginArray is closed by exactly one endArray,
// whatever it returned. A false beginArray (the member is absent) opens an empty array,
// so the next call must be its endArray. An array hands out exactly the `size` elements
// its beginArray counted. A call that breaks either rule throws std::logic_error at
// once, so a caller's mistake can never shift later reads onto the wrong level.
class JsonInputValueSerializer : public ISerializer {
public:
  // REQUIRES: `value` is an object (else std::runtime_error).
  explicit JsonInputValueSerializer(Common::JsonValue&& value);
  ~JsonInputValueSerializer() override;

  JsonInputValueSerializer(const JsonInputValueSerializer&) = delete;
  JsonInputValueSerializer& operator=(const JsonInputValueSerializer&) = delete;

  SerializerMode type() const override;

  // Descend into the named member; false (and no descent) when it is absent.
  bool beginObject(Common::StringView name) override;
  void endObject() override;
  // `size` becomes the element count, or 0 when the member is absent (result false).
  // Either way an endArray must follow.
  bool beginArray(size_t& size, Common::StringView name) override;
  // Closes the innermost array, present or absent; std::logic_error when there is none.
  void endArray() override;

  bool operator()(uint8_t& value, Common::StringView name) override;
  bool operator()(int16_t& value, Common::StringView name) override;
  bool operator()(uint16_t& value, Common::StringView name) override;
  bool operator()(int32_t& value, Common::StringView name) override;
  bool operator()(uint32_t& value, Common::StringView name) override;
  bool operator()(int64_t& value, Common::StringView name) override;
  bool operator()(uint64_t& value, Common::StringView name) override;
  bool operator()(double& value, Common::StringView name) override;
  bool operator()(bool& value, Common::StringView name) override;
  bool operator()(std::string& value, Common::StringView name) override;

  // A hex string of exactly 2 * size digits ("Binary block size mismatch" otherwise).
  bool binary(void* value, size_t size, Common::StringView name) override;
  // A hex string of any even length.
  bool binary(std::string& value, Common::StringView name) override;

  using ISerializer::operator();

protected:
  // The named member of the current object (nullptr when absent), or the next element
  // of the current array. std::logic_error inside an absent array or past the last
  // element of a present one.
  const Common::JsonValue* getValue(Common::StringView name);

private:
  template <typename T>
  bool readInteger(T& value, Common::StringView name);

  struct Level {
    const Common::JsonValue* value;  // nullptr: an absent array, open until its endArray
    size_t next;                     // next element to hand out, for arrays
  };

  Common::JsonValue root_;
  std::vector<Level> chain_;
};

}  // namespace Quorvel
