#pragma once

#include <cstdint>
#include <string>

#include "Common/StringView.h"

namespace Quorvel {

// The two-way field visitor every record is written and read through. A record's
// `serialize(T&, ISerializer&)` walks its fields in a fixed order; the serializer
// decides whether each value is written (Writing) or filled in (Reading).
// Value operations return true on success; failures are std::runtime_error.
class ISerializer {
public:
  enum SerializerMode { Reading = 0, Writing = 1 };

  virtual ~ISerializer() {}

  virtual SerializerMode type() const = 0;

  virtual bool beginObject(Common::StringView name) = 0;
  virtual void endObject() = 0;
  virtual bool beginArray(size_t& size, Common::StringView name) = 0;
  virtual void endArray() = 0;

  virtual bool operator()(uint8_t& value, Common::StringView name) = 0;
  virtual bool operator()(int16_t& value, Common::StringView name) = 0;
  virtual bool operator()(uint16_t& value, Common::StringView name) = 0;
  virtual bool operator()(int32_t& value, Common::StringView name) = 0;
  virtual bool operator()(uint32_t& value, Common::StringView name) = 0;
  virtual bool operator()(int64_t& value, Common::StringView name) = 0;
  virtual bool operator()(uint64_t& value, Common::StringView name) = 0;
  virtual bool operator()(double& value, Common::StringView name) = 0;
  virtual bool operator()(bool& value, Common::StringView name) = 0;
  virtual bool operator()(std::string& value, Common::StringView name) = 0;

  // Exactly `size` raw bytes (fixed-size blobs such as hashes and keys).
  virtual bool binary(void* value, size_t size, Common::StringView name) = 0;
  // A length-prefixed blob; the stream serializers route it to the std::string operation.
  virtual bool binary(std::string& value, Common::StringView name) = 0;

  // Any other type goes to its free `serialize(T&, ISerializer&)` (or, for types that
  // take a name, `serialize(T&, Common::StringView, ISerializer&)`).
  template <typename T>
  bool operator()(T& value, Common::StringView name);
};

using SerializerMode = ISerializer::SerializerMode;

namespace Detail {
// Chooses the named form `serialize(T&, StringView, ISerializer&)` when one exists,
// otherwise wraps the unnamed form in an object of the given name.
template <typename T>
auto serializeNamed(T& value, Common::StringView name, ISerializer& s, int)
    -> decltype(serialize(value, name, s)) {
  return serialize(value, name, s);
}

template <typename T>
bool serializeNamed(T& value, Common::StringView name, ISerializer& s, long) {
  if (!s.beginObject(name)) {
    return false;
  }
  serialize(value, s);
  s.endObject();
  return true;
}
}

template <typename T>
bool ISerializer::operator()(T& value, Common::StringView name) {
  return Detail::serializeNamed(value, name, *this, 0);
}

}
