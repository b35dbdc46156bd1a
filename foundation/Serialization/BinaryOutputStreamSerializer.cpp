/*
 * Writes fields one after another in call order, with no names, type tags or padding, so the order
 * of calls is itself the format. Integers go out through writeVarint and raw bytes through
 * checkedWrite. Array counts and string lengths precede their contents, while object boundaries
 * and array ends leave no trace.
 */
#include "Serialization/BinaryOutputStreamSerializer.h"

#include <stdexcept>

#include "Common/StreamTools.h"

namespace Quorvel {

ISerializer::SerializerMode BinaryOutputStreamSerializer::type() const {
  return ISerializer::Writing;
}

bool BinaryOutputStreamSerializer::beginObject(Common::StringView) {
  return true;
}

void BinaryOutputStreamSerializer::endObject() {}

// The count goes out before any element, so it must be final here; the caller then writes exactly
// that many elements.
bool BinaryOutputStreamSerializer::beginArray(size_t& size, Common::StringView) {
  Common::writeVarint(stream, static_cast<uint64_t>(size));
  return true;
}

void BinaryOutputStreamSerializer::endArray() {}

bool BinaryOutputStreamSerializer::operator()(uint8_t& value, Common::StringView) {
  Common::writeVarint(stream, static_cast<uint64_t>(value));
  return true;
}

// The inner cast stops sign extension: -1 becomes 65535, three varint bytes. Widened directly it
// would become 18446744073709551615, ten bytes and too large for the reader's 16-bit type.
bool BinaryOutputStreamSerializer::operator()(int16_t& value, Common::StringView) {
  Common::writeVarint(stream, static_cast<uint64_t>(static_cast<uint16_t>(value)));
  return true;
}

bool BinaryOutputStreamSerializer::operator()(uint16_t& value, Common::StringView) {
  Common::writeVarint(stream, static_cast<uint64_t>(value));
  return true;
}

bool BinaryOutputStreamSerializer::operator()(int32_t& value, Common::StringView) {
  Common::writeVarint(stream, static_cast<uint64_t>(static_cast<uint32_t>(value)));
  return true;
}

bool BinaryOutputStreamSerializer::operator()(uint32_t& value, Common::StringView) {
  Common::writeVarint(stream, static_cast<uint64_t>(value));
  return true;
}

// Already 64 bits wide, so one cast keeps the bit pattern; any negative value takes ten bytes.
bool BinaryOutputStreamSerializer::operator()(int64_t& value, Common::StringView) {
  Common::writeVarint(stream, static_cast<uint64_t>(value));
  return true;
}

bool BinaryOutputStreamSerializer::operator()(uint64_t& value, Common::StringView) {
  Common::writeVarint(stream, value);
  return true;
}

// Throws before anything is written, so the stream holds no partial field.
bool BinaryOutputStreamSerializer::operator()(double&, Common::StringView) {
  throw std::runtime_error("double serialization is not supported in BinaryOutputStreamSerializer");
}

bool BinaryOutputStreamSerializer::operator()(bool& value, Common::StringView) {
  char byte = value ? 1 : 0;
  checkedWrite(&byte, 1);
  return true;
}

// "abc" becomes the length byte 3 and then its three characters; an empty string is just a zero
// length.
bool BinaryOutputStreamSerializer::operator()(std::string& value, Common::StringView) {
  Common::writeVarint(stream, static_cast<uint64_t>(value.size()));
  checkedWrite(value.data(), value.size());
  return true;
}

// Unlike the string form, stores no length: the reader must already know size.
bool BinaryOutputStreamSerializer::binary(void* value, size_t size, Common::StringView) {
  checkedWrite(static_cast<const char*>(value), size);
  return true;
}

bool BinaryOutputStreamSerializer::binary(std::string& value, Common::StringView name) {
  // Through the virtual table, so a subclass that changes strings changes blobs too.
  return (*this)(value, name);
}

void BinaryOutputStreamSerializer::checkedWrite(const char* buf, size_t size) {
  Common::write(stream, buf, size);
}

}  // namespace Quorvel
