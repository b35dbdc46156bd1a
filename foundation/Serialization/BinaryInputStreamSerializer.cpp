/*
 * Decodes values strictly in the order the caller asks for them, since neither names nor type tags
 * guide the reading. Integers, counts and string lengths are varints, while booleans and
 * fixed-size blobs are raw bytes taken through checkedRead. Object boundaries and array ends
 * consume nothing, so the caller must repeat the writer's sequence of calls exactly.
 */
#include "Serialization/BinaryInputStreamSerializer.h"

#include <stdexcept>

#include "Common/StreamTools.h"

namespace Quorvel {

namespace {

// Reads a signed value through the unsigned type of its own width, matching the writer's bit
// pattern: for int16_t, a wire value of 65535 becomes -1.
template <typename Wire, typename T>
void readNarrowed(Common::IInputStream& stream, T& value) {
  Wire wire;
  Common::readVarint(stream, wire);
  value = static_cast<T>(wire);
}

}  // namespace

ISerializer::SerializerMode BinaryInputStreamSerializer::type() const {
  return ISerializer::Reading;
}

bool BinaryInputStreamSerializer::beginObject(Common::StringView) {
  return true;
}

void BinaryInputStreamSerializer::endObject() {}

bool BinaryInputStreamSerializer::beginArray(size_t& size, Common::StringView) {
  uint64_t count;
  Common::readVarint(stream, count);
  // The count is handed back even when refused, as callers may report it.
  size = static_cast<size_t>(count);
  // Tests the 64-bit count, not size: where size_t has 32 bits, 4294967297 would already have
  // shrunk to 1 and passed. The limit itself, 104857600, is accepted.
  if (count > MAX_SIZE) {
    throw std::runtime_error("array size is too big");
  }
  return true;
}

void BinaryInputStreamSerializer::endArray() {}

bool BinaryInputStreamSerializer::operator()(uint8_t& value, Common::StringView) {
  Common::readVarint(stream, value);
  return true;
}

bool BinaryInputStreamSerializer::operator()(int16_t& value, Common::StringView) {
  readNarrowed<uint16_t>(stream, value);
  return true;
}

bool BinaryInputStreamSerializer::operator()(uint16_t& value, Common::StringView) {
  Common::readVarint(stream, value);
  return true;
}

bool BinaryInputStreamSerializer::operator()(int32_t& value, Common::StringView) {
  readNarrowed<uint32_t>(stream, value);
  return true;
}

bool BinaryInputStreamSerializer::operator()(uint32_t& value, Common::StringView) {
  Common::readVarint(stream, value);
  return true;
}

bool BinaryInputStreamSerializer::operator()(int64_t& value, Common::StringView) {
  readNarrowed<uint64_t>(stream, value);
  return true;
}

bool BinaryInputStreamSerializer::operator()(uint64_t& value, Common::StringView) {
  Common::readVarint(stream, value);
  return true;
}

bool BinaryInputStreamSerializer::operator()(double&, Common::StringView) {
  throw std::runtime_error("double serialization is not supported in BinaryInputStreamSerializer");
}

bool BinaryInputStreamSerializer::operator()(bool& value, Common::StringView) {
  char byte;
  checkedRead(&byte, 1);
  // Any nonzero byte counts as true, though the writer emits only 0 or 1.
  value = byte != 0;
  return true;
}

bool BinaryInputStreamSerializer::operator()(std::string& value, Common::StringView) {
  uint64_t size;
  Common::readVarint(stream, size);
  if (size > MAX_SIZE) {
    throw std::runtime_error("string size is too big");
  }
  // An empty string still replaces the old contents, with no further read from the stream.
  if (size == 0) {
    value.clear();
    return true;
  }
  // Reads in bounded pieces and assigns at the end: memory follows the bytes present.
  Common::read(stream, value, static_cast<size_t>(size));
  return true;
}

// No length is stored for this form, so size must equal the one used in writing; a different size
// would shift every later field.
bool BinaryInputStreamSerializer::binary(void* value, size_t size, Common::StringView) {
  checkedRead(static_cast<char*>(value), size);
  return true;
}

bool BinaryInputStreamSerializer::binary(std::string& value, Common::StringView name) {
  return (*this)(value, name);
}

void BinaryInputStreamSerializer::checkedRead(char* buf, size_t size) {
  Common::read(stream, buf, size);
}

}  // namespace Quorvel
