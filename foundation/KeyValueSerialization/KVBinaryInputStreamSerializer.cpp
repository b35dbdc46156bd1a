/*
 * Parses a binary key-value storage into a JsonValue tree, from which the base class then answers
 * reads by name. The signature and version are checked first; then sections, arrays and values are
 * read by functions that call each other, with a depth check on entering each container. Along the
 * way the reader adds up an estimate of the memory the tree needs and throws once it passes the
 * caller's limit. An optional flag is polled so that another thread can end a long parse.
 */
#include "KeyValueSerialization/KVBinaryInputStreamSerializer.h"

#include <cstring>
#include <map>
#include <stdexcept>
#include <string>

#include "Common/StreamTools.h"
#include "serialization/KVBinaryFormat.h"

namespace Quorvel {

namespace {

using Common::JsonValue;

// What parts of the tree take, allocator overhead included: a heap block's header and
// rounding (a large block is mapped apart, in whole pages), a map node's links and colour
// beside its member, a string's own heap block.
const uint64_t HEAP_BLOCK = 16;
const uint64_t VALUE_BYTES = sizeof(JsonValue);
const uint64_t MEMBER_BYTES = sizeof(JsonValue::Object::value_type) + 32 + HEAP_BLOCK;
const uint64_t OBJECT_BYTES = sizeof(JsonValue::Object) + HEAP_BLOCK;
const size_t INLINE_STRING = 15;  // a std::string this short keeps its characters in place

// 100 bytes count as 116, while 65536 bytes count as 69632, a whole page being added from 64 KiB
// up.
uint64_t heapBlock(uint64_t bytes) {
  return bytes + (bytes >= 64 * 1024 ? 4096 : HEAP_BLOCK);
}

// The extra byte is the terminating zero: 15 characters cost nothing, 16 cost 17 + 16 = 33 bytes.
uint64_t stringBytes(uint64_t length) {
  return length > INLINE_STRING ? heapBlock(length + 1) : 0;
}

// Builds the value tree. Recursion is bounded by KVBinary::MAX_DEPTH.
class StorageReader {
public:
  StorageReader(Common::IInputStream& stream, uint64_t maxTreeBytes, const std::atomic<bool>* abandon,
                uint64_t& charged)
      : stream_(stream), limit_(maxTreeBytes), abandon_(abandon), charged_(charged) {
    // The total is kept in the variable passed in, so it outlives this reader, which exists only
    // as a temporary. It starts from zero for each parse.
    charged_ = 0;
  }

  JsonValue readStorage() {
    uint32_t signatureA;
    uint32_t signatureB;
    uint8_t version;
    Common::read(stream_, signatureA);
    Common::read(stream_, signatureB);
    if (signatureA != KVBinary::SIGNATURE_A || signatureB != KVBinary::SIGNATURE_B) {
      throw std::runtime_error("Invalid binary storage signature");
    }
    Common::read(stream_, version);
    if (version != KVBinary::FORMAT_VERSION) {
      throw std::runtime_error("Unknown binary storage format version");
    }
    // Pays for the root value itself; readSection charges only for what lies inside it.
    charge(VALUE_BYTES);
    return readSection(1);
  }

private:
  static void checkDepth(size_t depth) {
    if (depth > KVBinary::MAX_DEPTH) {
      throw std::runtime_error("Binary storage nesting is too deep");
    }
  }

  // The low two bits of the first byte give the width: 1, 2, 4 or 8 bytes, lowest byte first. The
  // size is what remains above those bits. Bytes 0x91 0x01 have width 2 and form 0x191 = 401, and
  // 401 >> 2 = 100.
  uint64_t readPackedSize() {
    uint8_t first;
    Common::read(stream_, first);
    size_t width = size_t(1) << (first & 3);
    uint64_t value = first;
    for (size_t i = 1; i < width; ++i) {
      uint8_t byte;
      Common::read(stream_, byte);
      value |= uint64_t(byte) << (8 * i);
    }
    return value >> 2;
  }

  // UINT64_MAX stands for no limit; charges are still added up, but they do not steer how memory
  // is reserved.
  bool bounded() const { return limit_ != UINT64_MAX; }

  // Called before the memory is taken: the bound holds throughout the read.
  void charge(uint64_t bytes) {
    charged_ += bytes;
    if (charged_ > limit_) {
      throw std::runtime_error("Binary storage too costly: its parsed form would exceed " +
                               std::to_string(limit_) + " bytes");
    }
  }

  void checkAbandoned() {
    // Relaxed order is enough, because the flag only asks the parse to stop and no other data is
    // read on the strength of it.
    if (abandon_ != nullptr && abandon_->load(std::memory_order_relaxed)) {
      throw std::runtime_error("Binary storage parse abandoned");
    }
  }

  uint64_t readCount(const char* tooBig) {
    uint64_t count = readPackedSize();
    // Checked with or without a memory limit, before the count is used to size or loop over
    // anything.
    if (count > KVBinary::MAX_COUNT) {
      throw std::runtime_error(tooBig);
    }
    return count;
  }

  JsonValue readSection(size_t depth) {
    checkDepth(depth);
    uint64_t count = readCount("section size is too big");
    JsonValue object(JsonValue::OBJECT);
    std::string name;
    for (uint64_t i = 0; i < count; ++i) {
      uint8_t nameLength;
      Common::read(stream_, nameLength);
      Common::read(stream_, name, nameLength);
      uint8_t type;
      Common::read(stream_, type);
      checkAbandoned();
      // The first member also pays for the object's own storage, so an empty section costs nothing
      // extra. The charge comes before the value is read, since a nested value adds charges of its
      // own.
      charge(MEMBER_BYTES + stringBytes(nameLength) + (object.size() == 0 ? OBJECT_BYTES : 0));
      // The flag bit marks an array, and the remaining bits are the tag shared by all its
      // elements.
      if (type & KVBinary::ARRAY_FLAG) {
        object.insert(Common::StringView(name), readArray(type & ~KVBinary::ARRAY_FLAG, depth + 1));
      } else {
        object.insert(Common::StringView(name), readValue(type, depth + 1));
      }
    }
    return object;
  }

  JsonValue readArray(uint8_t elementType, size_t depth) {
    checkDepth(depth);
    uint64_t count = readCount("array size is too big");
    JsonValue array(JsonValue::ARRAY);
    // Returns ahead of the tag check, so an empty array is accepted whatever element tag it
    // carries.
    if (count == 0) {
      return array;
    }
    if (elementType == 0 || elementType > KVBinary::MAX_TAG) {
      throw std::runtime_error("Unknown data type");
    }
    checkAbandoned();
    // Covers the slots of all elements at once; readValue then charges only for what hangs off
    // them, such as long strings and members.
    charge(heapBlock(count * VALUE_BYTES));
    if (bounded()) {
      // Charged first, so the declared count may size the array.
      array.getArray().reserve(static_cast<size_t>(count));
    }
    // Unbounded, it grows element by element: the declared count reserves nothing.
    for (uint64_t i = 0; i < count; ++i) {
      // Polls at elements 0, 1024, 2048 and so on, which keeps the cost of the check small in long
      // arrays of plain numbers.
      if ((i & 1023) == 0) {
        checkAbandoned();
      }
      array.pushBack(readValue(elementType, depth + 1));
    }
    return array;
  }

  template <typename T>
  JsonValue readInteger() {
    T value;
    Common::read(stream_, value);
    return JsonValue(value);
  }

  // Depth is not checked here, as scalars add no nesting; containers check the depth they are
  // given. The root section is at 1, an array in it at 2, and an object in that array at 3.
  JsonValue readValue(uint8_t type, size_t depth) {
    switch (type) {
      case KVBinary::TAG_INT64:
        return readInteger<int64_t>();
      case KVBinary::TAG_INT32:
        return readInteger<int32_t>();
      case KVBinary::TAG_INT16:
        return readInteger<int16_t>();
      case KVBinary::TAG_INT8:
        return readInteger<int8_t>();
      case KVBinary::TAG_UINT64:
        return readInteger<uint64_t>();
      case KVBinary::TAG_UINT32:
        return readInteger<uint32_t>();
      case KVBinary::TAG_UINT16:
        return readInteger<uint16_t>();
      case KVBinary::TAG_UINT8:
        return readInteger<uint8_t>();
      case KVBinary::TAG_DOUBLE: {
        uint64_t bits;
        Common::read(stream_, bits);
        double value;
        // Copying the bytes reinterprets the stored bits as a double without breaking the aliasing
        // rules.
        std::memcpy(&value, &bits, sizeof(value));
        return JsonValue(value);
      }
      case KVBinary::TAG_STRING: {
        uint64_t length = readCount("string size is too big");
        std::string value;
        charge(stringBytes(length));
        // With a limit, the length is already paid for, so the string is sized once and filled in
        // place.
        if (bounded()) {
          value.resize(static_cast<size_t>(length));
          if (length != 0) {
            Common::read(stream_, &value[0], static_cast<size_t>(length));
          }
        } else {
          Common::read(stream_, value, static_cast<size_t>(length));
        }
        return JsonValue(std::move(value));
      }
      case KVBinary::TAG_BOOL: {
        uint8_t byte;
        Common::read(stream_, byte);
        return JsonValue(byte != 0);
      }
      case KVBinary::TAG_OBJECT:
        return readSection(depth);
      case KVBinary::TAG_ARRAY:
        // An array of arrays: every element is again a tag-13 value.
        return readArray(KVBinary::TAG_ARRAY, depth);
      default:
        throw std::runtime_error("Unknown data type");
    }
  }

  Common::IInputStream& stream_;
  const uint64_t limit_;
  const std::atomic<bool>* const abandon_;
  uint64_t& charged_;
};

}  // namespace

KVBinaryInputStreamSerializer::KVBinaryInputStreamSerializer(Common::IInputStream& stream, uint64_t maxTreeBytes,
                                                             const std::atomic<bool>* abandon)
    : JsonInputValueSerializer(StorageReader(stream, maxTreeBytes, abandon, TreeCharge::treeBytes).readStorage()) {}

KVBinaryInputStreamSerializer::~KVBinaryInputStreamSerializer() {}

// A fixed-size block is stored as a string. The length is compared before anything is copied, so a
// mismatch throws with the caller's buffer unchanged.
bool KVBinaryInputStreamSerializer::binary(void* value, size_t size, Common::StringView name) {
  std::string blob;
  if (!(*this)(blob, name)) {
    return false;
  }
  if (blob.size() != size) {
    throw std::runtime_error("Binary block size mismatch");
  }
  // With size 0 the caller's pointer may be null, which memcpy must not be given.
  if (size != 0) {
    std::memcpy(value, blob.data(), size);
  }
  return true;
}

// Takes the block at whatever length it was stored, so there is no size to compare.
bool KVBinaryInputStreamSerializer::binary(std::string& value, Common::StringView name) {
  return (*this)(value, name);
}

}  // namespace Quorvel
