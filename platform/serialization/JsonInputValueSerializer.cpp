/*
 * Reads named or positional values out of a JSON tree that it owns, keeping a stack of the
 * containers now open. Each read goes through getValue, which looks at the top of the stack to
 * choose between a lookup by name and the next array element; the typed operators then check the
 * kind before they touch the caller's variable. Begin and end calls must pair up, since they push
 * and pop that stack. An absent member gives false and leaves the target as it was, while a
 * mismatch throws.
 */
#include "serialization/JsonInputValueSerializer.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "serialization/HexText.h"

namespace Quorvel {

using Common::JsonValue;

JsonInputValueSerializer::JsonInputValueSerializer(JsonValue&& value) : root_(std::move(value)) {
  if (!root_.isObject()) {
    throw std::runtime_error("Serializer input is not a JSON object");
  }
  // The stack points into root_, so the tree must stay unmoved and unchanged while the serializer
  // lives. This root level is never popped, which is why chain_.back() needs no emptiness check
  // elsewhere.
  chain_.push_back(Level{&root_, 0});
}

JsonInputValueSerializer::~JsonInputValueSerializer() {}

SerializerMode JsonInputValueSerializer::type() const {
  return ISerializer::Reading;
}

const JsonValue* JsonInputValueSerializer::getValue(Common::StringView name) {
  Level& top = chain_.back();
  if (top.value == nullptr) {
    throw std::logic_error("JsonInputValueSerializer: read inside an absent array");
  }
  if (top.value->isArray()) {
    if (top.next >= top.value->size()) {
      throw std::logic_error("JsonInputValueSerializer: read past the end of an array");
    }
    // Taking an element advances the cursor even when the caller then rejects its kind, so a
    // failed read cannot be retried on the same element. The name is ignored here.
    return &(*top.value)[top.next++];
  }
  return top.value->find(name);
}

bool JsonInputValueSerializer::beginObject(Common::StringView name) {
  const JsonValue* value = getValue(name);
  if (value == nullptr) {
    return false;
  }
  if (!value->isObject()) {
    throw std::runtime_error("Serializer expected an object at \"" + name.toString() + "\"");
  }
  chain_.push_back(Level{value, 0});
  return true;
}

void JsonInputValueSerializer::endObject() {
  const JsonValue* top = chain_.back().value;
  // A size below 2 means that just the root is left. The null test comes before isObject because
  // an absent array has no value to ask.
  if (chain_.size() < 2 || top == nullptr || !top->isObject()) {
    throw std::logic_error("JsonInputValueSerializer: endObject without beginObject");
  }
  chain_.pop_back();
}

bool JsonInputValueSerializer::beginArray(size_t& size, Common::StringView name) {
  const JsonValue* value = getValue(name);
  if (value == nullptr) {
    size = 0;
    // The null level makes endArray valid after a false result and makes getValue throw if the
    // caller reads an element anyway.
    chain_.push_back(Level{nullptr, 0});
    return false;
  }
  if (!value->isArray()) {
    throw std::runtime_error("Serializer expected an array at \"" + name.toString() + "\"");
  }
  size = value->size();
  chain_.push_back(Level{value, 0});
  return true;
}

void JsonInputValueSerializer::endArray() {
  const JsonValue* top = chain_.back().value;
  // Unlike endObject, a null top is accepted: it is the absent array that beginArray opened.
  if (chain_.size() < 2 || (top != nullptr && !top->isArray())) {
    throw std::logic_error("JsonInputValueSerializer: endArray without beginArray");
  }
  chain_.pop_back();
}

template <typename T>
bool JsonInputValueSerializer::readInteger(T& value, Common::StringView name) {
  const JsonValue* v = getValue(name);
  if (v == nullptr) {
    return false;
  }
  if (!v->isInteger()) {
    throw std::runtime_error("Serializer expected an integer at \"" + name.toString() + "\"");
  }
  // The two signs are checked apart because getInteger returns a signed 64-bit value even for
  // numbers above 2^63 - 1, whose bits then look negative. For uint8_t, 300 fails as 300 > 255 and
  // -1 fails because the type is unsigned; for int16_t, -32768 still passes.
  bool inRange;
  if (v->isNegativeInteger()) {
    inRange =
        std::is_signed<T>::value && v->getInteger() >= static_cast<int64_t>(std::numeric_limits<T>::min());
  } else {
    inRange = static_cast<uint64_t>(v->getInteger()) <= static_cast<uint64_t>(std::numeric_limits<T>::max());
  }
  if (!inRange) {
    throw std::runtime_error("Serializer integer out of range at \"" + name.toString() + "\"");
  }
  value = static_cast<T>(v->getInteger());
  return true;
}

bool JsonInputValueSerializer::operator()(uint8_t& value, Common::StringView name) {
  return readInteger(value, name);
}
bool JsonInputValueSerializer::operator()(int16_t& value, Common::StringView name) {
  return readInteger(value, name);
}
bool JsonInputValueSerializer::operator()(uint16_t& value, Common::StringView name) {
  return readInteger(value, name);
}
bool JsonInputValueSerializer::operator()(int32_t& value, Common::StringView name) {
  return readInteger(value, name);
}
bool JsonInputValueSerializer::operator()(uint32_t& value, Common::StringView name) {
  return readInteger(value, name);
}
bool JsonInputValueSerializer::operator()(int64_t& value, Common::StringView name) {
  return readInteger(value, name);
}
bool JsonInputValueSerializer::operator()(uint64_t& value, Common::StringView name) {
  return readInteger(value, name);
}

bool JsonInputValueSerializer::operator()(double& value, Common::StringView name) {
  const JsonValue* v = getValue(name);
  if (v == nullptr) {
    return false;
  }
  if (v->isReal()) {
    value = v->getReal();
  } else if (v->isInteger()) {
    // A large unsigned integer must go back through uint64_t first: 2^64 - 1 would otherwise
    // become -1.0. Integers beyond 2^53 may be rounded.
    value = v->isNegativeInteger() ? static_cast<double>(v->getInteger())
                                   : static_cast<double>(static_cast<uint64_t>(v->getInteger()));
  } else {
    throw std::runtime_error("Serializer expected a number at \"" + name.toString() + "\"");
  }
  return true;
}

bool JsonInputValueSerializer::operator()(bool& value, Common::StringView name) {
  const JsonValue* v = getValue(name);
  if (v == nullptr) {
    return false;
  }
  if (!v->isBool()) {
    throw std::runtime_error("Serializer expected a bool at \"" + name.toString() + "\"");
  }
  value = v->getBool();
  return true;
}

bool JsonInputValueSerializer::operator()(std::string& value, Common::StringView name) {
  const JsonValue* v = getValue(name);
  if (v == nullptr) {
    return false;
  }
  if (!v->isString()) {
    throw std::runtime_error("Serializer expected a string at \"" + name.toString() + "\"");
  }
  value = v->getString();
  return true;
}

bool JsonInputValueSerializer::binary(void* value, size_t size, Common::StringView name) {
  std::string hex;
  // Reads through the string operator, so an absent member gives false and a value that is not a
  // string throws there.
  if (!(*this)(hex, name)) {
    return false;
  }
  if (hex.size() != size * 2) {
    throw std::runtime_error("Binary block size mismatch");
  }
  std::string bytes(size, '\0');
  Detail::fromHexText(hex, bytes.data());  // decoded aside, so a bad digit leaves `value` alone
  std::copy(bytes.begin(), bytes.end(), static_cast<char*>(value));
  return true;
}

bool JsonInputValueSerializer::binary(std::string& value, Common::StringView name) {
  std::string hex;
  if (!(*this)(hex, name)) {
    return false;
  }
  if (hex.size() % 2 != 0) {
    throw std::runtime_error("Serializer expected a hex string at \"" + name.toString() + "\"");
  }
  // Decoding into a separate buffer keeps `value` unchanged if a digit is bad; an empty hex string
  // yields an empty blob.
  std::string bytes(hex.size() / 2, '\0');
  Detail::fromHexText(hex, bytes.data());
  value = std::move(bytes);
  return true;
}

}  // namespace Quorvel
