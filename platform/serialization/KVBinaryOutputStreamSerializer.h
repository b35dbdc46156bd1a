#pragma once

#include <string>
#include <vector>

#include "Common/IOutputStream.h"
#include "Serialization/ISerializer.h"

namespace Quorvel {

// Writes records as a key-value binary storage (see serialization/KVBinaryFormat.h).
// Values are gathered in memory as they are written; `dump` writes the header and the
// root section. Integers keep their width in the type tag (uint32 -> tag 6, int16 ->
// tag 3, ...); blobs are strings. Arrays hold elements of one kind: scalars, objects,
// or arrays whose elements are arrays again. Not thread-safe.
//
// Misuse (unbalanced begin/end, mixed element kinds, a name over 255 bytes, dump with
// open objects) throws std::runtime_error.
class KVBinaryOutputStreamSerializer : public ISerializer {
public:
  KVBinaryOutputStreamSerializer();
  ~KVBinaryOutputStreamSerializer() override;

  KVBinaryOutputStreamSerializer(const KVBinaryOutputStreamSerializer&) = delete;
  KVBinaryOutputStreamSerializer& operator=(const KVBinaryOutputStreamSerializer&) = delete;

  // Writes the whole storage to `target`; the serializer stays as it was.
  void dump(Common::IOutputStream& target);

  SerializerMode type() const override;

  bool beginObject(Common::StringView name) override;
  void endObject() override;
  // The array holds what is written before endArray; `size` is not relied on.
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

  // Both store the bytes as a string; the std::string form goes through the virtual
  // std::string operation.
  bool binary(void* value, size_t size, Common::StringView name) override;
  bool binary(std::string& value, Common::StringView name) override;

  using ISerializer::operator();

private:
  // An open object (its entries, already encoded) or an open array (its elements,
  // encoded without type bytes, and their common tag, 0 until the first element).
  struct Level {
    bool isArray;
    std::string name;  // under which it goes into its parent
    uint8_t elementTag;
    uint64_t count;
    std::string bytes;
  };

  void writeValue(Common::StringView name, uint8_t tag, const void* data, size_t size);
  void writeString(Common::StringView name, const void* data, size_t size);
  void appendEntryHead(Level& level, Common::StringView name, uint8_t tag);
  void appendElementTag(Level& level, uint8_t tag);
  void closeLevel();

  std::vector<Level> levels_;  // the root object first
};

}  // namespace Quorvel
