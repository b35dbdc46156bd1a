#pragma once

#include "Common/IInputStream.h"
#include "Serialization/ISerializer.h"

namespace Quorvel {

// Reads the compact binary encoding (see BinaryOutputStreamSerializer). Integers are
// narrowed by the width-checked varint reader; counts and lengths above MAX_SIZE are refused
// before anything is allocated or read for them. Field names are ignored. Holds a reference to the
// caller's stream, which must outlive it; owns nothing. Not thread-safe.
class BinaryInputStreamSerializer : public ISerializer {
public:
  // The largest array count or string length accepted (100 MiB).
  static const uint64_t MAX_SIZE = 104857600;

  explicit BinaryInputStreamSerializer(Common::IInputStream& strm) : stream(strm) {}
  ~BinaryInputStreamSerializer() override {}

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

  // Reads exactly `size` raw bytes.
  void checkedRead(char* buf, size_t size);

private:
  Common::IInputStream& stream;
};

}  // namespace Quorvel
