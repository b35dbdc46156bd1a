#pragma once

#include <iosfwd>
#include <vector>

#include "Serialization/ISerializer.h"
#include "serialization/JsonValue.h"

namespace Quorvel {

// Writes records into a JSON value tree, whose root is an object. Named values become
// members of the current object (inside an array the names are ignored and values are
// appended). Blobs (`binary`) become lower-case hex strings. Not thread-safe.
class JsonOutputStreamSerializer : public ISerializer {
public:
  JsonOutputStreamSerializer();
  ~JsonOutputStreamSerializer() override;

  JsonOutputStreamSerializer(const JsonOutputStreamSerializer&) = delete;
  JsonOutputStreamSerializer& operator=(const JsonOutputStreamSerializer&) = delete;

  SerializerMode type() const override;

  bool beginObject(Common::StringView name) override;
  void endObject() override;
  // `size` is only a hint here: the array holds what is written before endArray.
  bool beginArray(size_t& size, Common::StringView name) override;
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

  bool binary(void* value, size_t size, Common::StringView name) override;
  bool binary(std::string& value, Common::StringView name) override;

  using ISerializer::operator();

  // The tree written so far.
  const Common::JsonValue& getValue() const { return root_; }

  // The tree as compact JSON text.
  friend std::ostream& operator<<(std::ostream& out, const JsonOutputStreamSerializer& serializer);

private:
  Common::JsonValue& add(Common::StringView name, Common::JsonValue&& value);

  Common::JsonValue root_;
  // Open objects and arrays, the root first. Pointers stay valid: a container's own
  // storage is not touched while a child of it is open.
  std::vector<Common::JsonValue*> chain_;
};

}  // namespace Quorvel
