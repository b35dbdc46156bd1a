#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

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

  // An endObject follows only a beginObject that returned true.
  virtual bool beginObject(Common::StringView name) = 0;
  virtual void endObject() = 0;
  // Every beginArray is closed by one endArray, whatever it returned: a false result
  // (the array is absent) opens an empty array. Readers hand out exactly `size` elements.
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

// Containers of the standard library get their forms here, declared before the dispatch
// below: a call from a template is looked up where the template is defined, and for
// std:: types argument-dependent lookup would not search this namespace.
template <typename T, typename A>
bool serialize(std::vector<T, A>& value, Common::StringView name, ISerializer& s);
template <typename K, typename V, typename C, typename A>
bool serialize(std::map<K, V, C, A>& value, Common::StringView name, ISerializer& s);

namespace Detail {
// Chooses the named form `serialize(T&, StringView, ISerializer&)` when one exists,
// otherwise wraps the unnamed form in an object of the given name.
template <typename T>
auto serializeNamed(T& value, Common::StringView name, ISerializer& s, int)
    -> decltype(serialize(value, name, s), bool()) {
  if constexpr (std::is_void<decltype(serialize(value, name, s))>::value) {
    serialize(value, name, s);
    return true;
  } else {
    return serialize(value, name, s);
  }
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

// Readers never reserve more than this many bytes ahead of the elements they have
// actually read, so a forged count cannot make them allocate.
constexpr size_t RESERVE_LIMIT_BYTES = 64 * 1024;
}  // namespace Detail

template <typename T>
bool ISerializer::operator()(T& value, Common::StringView name) {
  return Detail::serializeNamed(value, name, *this, 0);
}

// Arrays: the count, then each element under an empty name. An absent array leaves
// `value` untouched and gives false.
template <typename T, typename A>
bool serialize(std::vector<T, A>& value, Common::StringView name, ISerializer& s) {
  size_t count = value.size();
  if (!s.beginArray(count, name)) {
    s.endArray();
    return false;
  }
  if (s.type() == ISerializer::Reading) {
    value.clear();
    value.reserve(std::min(count, Detail::RESERVE_LIMIT_BYTES / sizeof(T) + 1));
    for (size_t i = 0; i < count; ++i) {
      T item{};
      s(item, "");
      value.push_back(std::move(item));
    }
  } else {
    for (auto& item : value) {
      s(item, "");
    }
  }
  s.endArray();
  return true;
}

// Maps: an array of objects {"key", "value"}, in key order. An absent array leaves
// `value` untouched and gives false.
template <typename K, typename V, typename C, typename A>
bool serialize(std::map<K, V, C, A>& value, Common::StringView name, ISerializer& s) {
  size_t count = value.size();
  if (!s.beginArray(count, name)) {
    s.endArray();
    return false;
  }
  if (s.type() == ISerializer::Reading) {
    value.clear();
    for (size_t i = 0; i < count; ++i) {
      K key{};
      V item{};
      if (s.beginObject("")) {
        s(key, "key");
        s(item, "value");
        s.endObject();
      }
      value.emplace(std::move(key), std::move(item));
    }
  } else {
    for (auto& entry : value) {
      K key = entry.first;
      if (s.beginObject("")) {
        s(key, "key");
        s(entry.second, "value");
        s.endObject();
      }
    }
  }
  s.endArray();
  return true;
}

}  // namespace Quorvel
