#pragma once

#include "Common/IOutputStream.h"
#include "Serialization/ISerializer.h"

namespace Quorvel {

// Writes the compact binary encoding: every integer as an unsigned LEB128 varint of its
// bit pattern (no zig-zag), counts and string lengths as varints, booleans as one byte,
// fixed-size blobs as bare bytes. Field names are ignored. Holds a reference to the
// caller's stream, which must outlive it; owns nothing. Not thread-safe.
class BinaryOutputStreamSerializer : public ISerializer {
public:
  explicit BinaryOutputStreamSerializer(Common::IOutputStream& strm) : stream(strm) {}
  ~BinaryOutputStreamSerializer() override {}

  SerializerMode type() const override;

  bool beginObject(Common::StringView name) override;
  void endObject() override;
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

  // Writes exactly `size` raw bytes.
  void checkedWrite(const char* buf, size_t size);

private:
  Common::IOutputStream& stream;
};

}  // namespace Quorvel
