/*
 * Serializes named fields into the key-value binary layout, building everything in memory before
 * output. Each open object or array is a level with its own bytes and count, because the packed
 * count comes before the entries and its width depends on its value. Closing a level appends its
 * count and bytes to the parent, so begin and end calls must pair up in nesting order. Fields in
 * an object carry a name and tag; array elements carry neither, and the first one fixes the type
 * for the rest. Once only the root is left open, dump writes the header, root count and root
 * bytes.
 */
#include "serialization/KVBinaryOutputStreamSerializer.h"

#include <cstring>
#include <stdexcept>

#include "serialization/KVBinaryFormat.h"

namespace Quorvel {

namespace {

// Emits the low byte first whatever the host's byte order: 0x0102 with width 2 gives 02 01. Width
// must not exceed 8, as a 64-bit shift would be undefined.
void appendLittleEndian(std::string& out, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) {
    out.push_back(static_cast<char>(value >> (8 * i)));
  }
}

// The platform sits below the foundation's stream helpers, so it moves bytes itself.
void writeAll(Common::IOutputStream& target, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    size_t written = target.writeSome(bytes.data() + done, bytes.size() - done);
    // writeSome may take only part of the data, hence the loop; a zero result is treated as
    // failure, since retrying could go on forever.
    if (written == 0) {
      throw std::runtime_error("Failed to write to IOutputStream");
    }
    done += written;
  }
}

// The two width bits leave 6, 14, 30 or 62 bits for the value, and the narrowest fit is used. 63
// becomes the single byte FC, while 64 becomes 64 * 4 + 1 = 257, written 01 01.
void appendPackedSize(std::string& out, uint64_t value) {
  if (value <= 63) {
    appendLittleEndian(out, value << 2 | 0, 1);
  } else if (value <= 16383) {
    appendLittleEndian(out, value << 2 | 1, 2);
  } else if (value <= (uint64_t(1) << 30) - 1) {
    appendLittleEndian(out, value << 2 | 2, 4);
  } else if (value <= KVBinary::MAX_PACKED_SIZE) {
    appendLittleEndian(out, value << 2 | 3, 8);
  } else {
    // Above 2^62 - 1 the shift by 2 would drop the top bits.
    throw std::runtime_error("KVBinaryOutputStreamSerializer: size too large to pack");
  }
}

}  // namespace

KVBinaryOutputStreamSerializer::KVBinaryOutputStreamSerializer() {
  // The root section is an unnamed object that is never closed, so levels_.back() is valid in
  // every call.
  levels_.push_back(Level{false, std::string(), 0, 0, std::string()});
}

KVBinaryOutputStreamSerializer::~KVBinaryOutputStreamSerializer() {}

SerializerMode KVBinaryOutputStreamSerializer::type() const {
  return ISerializer::Writing;
}

void KVBinaryOutputStreamSerializer::dump(Common::IOutputStream& target) {
  // Checked before any output, because an open child's bytes haven't reached the root yet.
  if (levels_.size() != 1) {
    throw std::runtime_error("KVBinaryOutputStreamSerializer: dump with an object or array still open");
  }
  std::string head;
  appendLittleEndian(head, KVBinary::SIGNATURE_A, 4);
  appendLittleEndian(head, KVBinary::SIGNATURE_B, 4);
  appendLittleEndian(head, KVBinary::FORMAT_VERSION, 1);
  appendPackedSize(head, levels_.front().count);
  writeAll(target, head);
  // The levels aren't cleared, so a second dump repeats these fields along with any added since.
  // If this write fails, the target already has the header.
  writeAll(target, levels_.front().bytes);
}

// Writes what precedes a value in an object: name length, name, tag. The length has one byte,
// hence the limit of 255. For a nested object or array this runs on closing, so a name that is too
// long throws only then.
void KVBinaryOutputStreamSerializer::appendEntryHead(Level& level, Common::StringView name, uint8_t tag) {
  if (name.getSize() > 255) {
    throw std::runtime_error("KVBinaryOutputStreamSerializer: field name longer than 255 bytes");
  }
  level.bytes.push_back(static_cast<char>(name.getSize()));
  level.bytes.append(name.getData(), name.getSize());
  level.bytes.push_back(static_cast<char>(tag));
}

void KVBinaryOutputStreamSerializer::appendElementTag(Level& level, uint8_t tag) {
  // 0 means no element yet; real tags start at 1.
  if (level.elementTag == 0) {
    level.elementTag = tag;
  } else if (level.elementTag != tag) {
    throw std::runtime_error("KVBinaryOutputStreamSerializer: array elements of different types");
  }
}

// Takes a value already encoded as bytes. Inside an array the name is ignored and only the value
// is stored.
void KVBinaryOutputStreamSerializer::writeValue(Common::StringView name, uint8_t tag, const void* data,
                                                size_t size) {
  Level& top = levels_.back();
  if (top.isArray) {
    appendElementTag(top, tag);
  } else {
    appendEntryHead(top, name, tag);
  }
  top.bytes.append(static_cast<const char*>(data), size);
  ++top.count;
}

// Length and content are joined first because writeValue takes one block: "abc" becomes 0C (3 * 4)
// and then its three bytes.
void KVBinaryOutputStreamSerializer::writeString(Common::StringView name, const void* data, size_t size) {
  std::string value;
  appendPackedSize(value, size);
  value.append(static_cast<const char*>(data), size);
  writeValue(name, KVBinary::TAG_STRING, value.data(), value.size());
}

bool KVBinaryOutputStreamSerializer::beginObject(Common::StringView name) {
  Level& top = levels_.back();
  if (top.isArray) {
    // Registering the tag now makes a type mismatch throw before the child is filled. The parent's
    // count grows only when the child closes.
    appendElementTag(top, KVBinary::TAG_OBJECT);
  }
  levels_.push_back(Level{false, name.toString(), 0, 0, std::string()});
  return true;
}

void KVBinaryOutputStreamSerializer::endObject() {
  // The size test protects the root, and the kind test catches an endObject that meets an open
  // array.
  if (levels_.size() < 2 || levels_.back().isArray) {
    throw std::runtime_error("KVBinaryOutputStreamSerializer: endObject without beginObject");
  }
  closeLevel();
}

// The size argument is ignored; the stored count comes from the elements actually written.
bool KVBinaryOutputStreamSerializer::beginArray(size_t& /*size*/, Common::StringView name) {
  Level& top = levels_.back();
  // An array inside an array is a tag-13 element, whose elements are arrays again.
  uint8_t elementTag = 0;
  if (top.isArray) {
    appendElementTag(top, KVBinary::TAG_ARRAY);
    // With the tag preset, appendElementTag refuses anything but arrays as elements of this inner
    // array.
    elementTag = KVBinary::TAG_ARRAY;
  }
  levels_.push_back(Level{true, name.toString(), elementTag, 0, std::string()});
  return true;
}

void KVBinaryOutputStreamSerializer::endArray() {
  if (levels_.size() < 2 || !levels_.back().isArray) {
    throw std::runtime_error("KVBinaryOutputStreamSerializer: endArray without beginArray");
  }
  closeLevel();
}

// Folds the finished level into its parent. Both end calls have already checked that a parent
// exists.
void KVBinaryOutputStreamSerializer::closeLevel() {
  // Moved out first, since pop_back destroys the level.
  Level child = std::move(levels_.back());
  levels_.pop_back();
  Level& parent = levels_.back();

  std::string value;
  // Only now is the count final, and with it the width of its packed form.
  appendPackedSize(value, child.count);
  value += child.bytes;

  if (parent.isArray) {
    // The element tag was set when the child began.
    parent.bytes += value;
  } else {
    uint8_t tag = KVBinary::TAG_OBJECT;
    if (child.isArray) {
      // An empty array may carry any element type; a string tag is as good as any.
      uint8_t elementTag = child.elementTag == 0 ? uint8_t(KVBinary::TAG_STRING) : child.elementTag;
      // An array of uint32 gets 6 | 0x80 = 0x86; an empty one gets 10 | 0x80 = 0x8A.
      tag = elementTag | KVBinary::ARRAY_FLAG;
    }
    appendEntryHead(parent, Common::StringView(child.name), tag);
    parent.bytes += value;
  }
  // A whole child counts as one entry, however much it contains.
  ++parent.count;
}

bool KVBinaryOutputStreamSerializer::operator()(uint8_t& value, Common::StringView name) {
  writeValue(name, KVBinary::TAG_UINT8, &value, 1);
  return true;
}

bool KVBinaryOutputStreamSerializer::operator()(int16_t& value, Common::StringView name) {
  std::string bytes;
  // Negative values are stored in two's complement: -2 becomes 0xFFFE, written FE FF.
  appendLittleEndian(bytes, static_cast<uint16_t>(value), 2);
  writeValue(name, KVBinary::TAG_INT16, bytes.data(), bytes.size());
  return true;
}

bool KVBinaryOutputStreamSerializer::operator()(uint16_t& value, Common::StringView name) {
  std::string bytes;
  appendLittleEndian(bytes, value, 2);
  writeValue(name, KVBinary::TAG_UINT16, bytes.data(), bytes.size());
  return true;
}

bool KVBinaryOutputStreamSerializer::operator()(int32_t& value, Common::StringView name) {
  std::string bytes;
  appendLittleEndian(bytes, static_cast<uint32_t>(value), 4);
  writeValue(name, KVBinary::TAG_INT32, bytes.data(), bytes.size());
  return true;
}

bool KVBinaryOutputStreamSerializer::operator()(uint32_t& value, Common::StringView name) {
  std::string bytes;
  appendLittleEndian(bytes, value, 4);
  writeValue(name, KVBinary::TAG_UINT32, bytes.data(), bytes.size());
  return true;
}

bool KVBinaryOutputStreamSerializer::operator()(int64_t& value, Common::StringView name) {
  std::string bytes;
  appendLittleEndian(bytes, static_cast<uint64_t>(value), 8);
  writeValue(name, KVBinary::TAG_INT64, bytes.data(), bytes.size());
  return true;
}

bool KVBinaryOutputStreamSerializer::operator()(uint64_t& value, Common::StringView name) {
  std::string bytes;
  appendLittleEndian(bytes, value, 8);
  writeValue(name, KVBinary::TAG_UINT64, bytes.data(), bytes.size());
  return true;
}

bool KVBinaryOutputStreamSerializer::operator()(double& value, Common::StringView name) {
  uint64_t bits;
  static_assert(sizeof(bits) == sizeof(value), "IEEE 754 binary64 expected");
  // Copies the bit pattern instead of converting the number: 1.0 is 0x3FF0000000000000, so its
  // last two bytes are F0 3F.
  std::memcpy(&bits, &value, sizeof(bits));
  std::string bytes;
  appendLittleEndian(bytes, bits, 8);
  writeValue(name, KVBinary::TAG_DOUBLE, bytes.data(), bytes.size());
  return true;
}

bool KVBinaryOutputStreamSerializer::operator()(bool& value, Common::StringView name) {
  // Stores exactly 0 or 1, independent of how the compiler represents bool.
  uint8_t byte = value ? 1 : 0;
  writeValue(name, KVBinary::TAG_BOOL, &byte, 1);
  return true;
}

bool KVBinaryOutputStreamSerializer::operator()(std::string& value, Common::StringView name) {
  writeString(name, value.data(), value.size());
  return true;
}

// Raw bytes share the string tag and length prefix, so the output doesn't show which call wrote
// them. Zero bytes inside the data are kept, as the size rules.
bool KVBinaryOutputStreamSerializer::binary(void* value, size_t size, Common::StringView name) {
  writeString(name, value, size);
  return true;
}

bool KVBinaryOutputStreamSerializer::binary(std::string& value, Common::StringView name) {
  return (*this)(value, name);
}

}  // namespace Quorvel
