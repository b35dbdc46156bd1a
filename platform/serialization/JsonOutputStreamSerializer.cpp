/*
 * Builds a JSON tree from the same kind of calls that the reading serializer answers, so one
 * record description can serve both directions. Each value passes through add, which puts it in
 * the innermost open container; begin calls also push the new container's address, and end calls
 * pop it. The finished tree can be taken with getValue or streamed as text.
 */
#include "serialization/JsonOutputStreamSerializer.h"

#include <algorithm>
#include <ostream>
#include <stdexcept>

#include "serialization/HexText.h"

namespace Quorvel {

using Common::JsonValue;

// The root object is open from the start and stays open, so add has a container to write to at any
// time.
JsonOutputStreamSerializer::JsonOutputStreamSerializer() : root_(JsonValue::OBJECT) {
  chain_.push_back(&root_);
}

JsonOutputStreamSerializer::~JsonOutputStreamSerializer() {}

SerializerMode JsonOutputStreamSerializer::type() const {
  return ISerializer::Writing;
}

// Returns the value as stored inside its parent, not the argument. The begin calls depend on this,
// because they keep its address in chain_ and later writes go through it.
JsonValue& JsonOutputStreamSerializer::add(Common::StringView name, JsonValue&& value) {
  JsonValue& top = *chain_.back();
  if (top.isArray()) {
    return top.pushBack(std::move(value));
  }
  return top.set(name, std::move(value));
}

bool JsonOutputStreamSerializer::beginObject(Common::StringView name) {
  chain_.push_back(&add(name, JsonValue(JsonValue::OBJECT)));
  return true;
}

void JsonOutputStreamSerializer::endObject() {
  // The size test keeps the root from being closed; the kind test catches an endObject that would
  // close an array.
  if (chain_.size() < 2 || !chain_.back()->isObject()) {
    throw std::logic_error("JsonOutputStreamSerializer: endObject without beginObject");
  }
  chain_.pop_back();
}

bool JsonOutputStreamSerializer::beginArray(size_t& size, Common::StringView name) {
  JsonValue array(JsonValue::ARRAY);
  // A size of 5000 reserves room for 1024 elements, and the rest is added as it is written.
  array.getArray().reserve(std::min<size_t>(size, 1024));  // a hint, never trusted for a large reservation
  // The array is moved into its parent before its address is taken; a pointer to the local
  // variable would dangle on return.
  chain_.push_back(&add(name, std::move(array)));
  return true;
}

void JsonOutputStreamSerializer::endArray() {
  if (chain_.size() < 2 || !chain_.back()->isArray()) {
    throw std::logic_error("JsonOutputStreamSerializer: endArray without beginArray");
  }
  chain_.pop_back();
}

bool JsonOutputStreamSerializer::operator()(uint8_t& value, Common::StringView name) {
  add(name, JsonValue(value));
  return true;
}
bool JsonOutputStreamSerializer::operator()(int16_t& value, Common::StringView name) {
  add(name, JsonValue(value));
  return true;
}
bool JsonOutputStreamSerializer::operator()(uint16_t& value, Common::StringView name) {
  add(name, JsonValue(value));
  return true;
}
bool JsonOutputStreamSerializer::operator()(int32_t& value, Common::StringView name) {
  add(name, JsonValue(value));
  return true;
}
bool JsonOutputStreamSerializer::operator()(uint32_t& value, Common::StringView name) {
  add(name, JsonValue(value));
  return true;
}
bool JsonOutputStreamSerializer::operator()(int64_t& value, Common::StringView name) {
  add(name, JsonValue(value));
  return true;
}
bool JsonOutputStreamSerializer::operator()(uint64_t& value, Common::StringView name) {
  add(name, JsonValue(value));
  return true;
}
bool JsonOutputStreamSerializer::operator()(double& value, Common::StringView name) {
  add(name, JsonValue(value));
  return true;
}
bool JsonOutputStreamSerializer::operator()(bool& value, Common::StringView name) {
  add(name, JsonValue(value));
  return true;
}
bool JsonOutputStreamSerializer::operator()(std::string& value, Common::StringView name) {
  add(name, JsonValue(value));
  return true;
}

bool JsonOutputStreamSerializer::binary(void* value, size_t size, Common::StringView name) {
  // The blob is stored as an ordinary string with two digits a byte, the form that the reading
  // side's binary expects.
  add(name, JsonValue(Detail::toHexText(value, size)));
  return true;
}

bool JsonOutputStreamSerializer::binary(std::string& value, Common::StringView name) {
  add(name, JsonValue(Detail::toHexText(value.data(), value.size())));
  return true;
}

std::ostream& operator<<(std::ostream& out, const JsonOutputStreamSerializer& serializer) {
  return out << serializer.getValue();
}

}  // namespace Quorvel
