#pragma once

#include <cstddef>
#include <cstdint>

// The key-value binary storage, shared by its writer (here) and its reader
// (foundation/KeyValueSerialization). Layout, all integers little-endian:
//   uint32 signature A, uint32 signature B, uint8 version, then the root section.
//   section := packed entry count, then entries;
//   entry   := uint8 name length, name bytes, uint8 type, value;
//   type    := a tag below, with bit 7 set for an array (packed element count, then the
//              elements without type bytes).
//   packed size := the low 2 bits of the first byte give the width (1, 2, 4, 8 bytes);
//              the little-endian integer of that width shifted right by 2 is the value.
namespace Quorvel {
namespace KVBinary {

const uint32_t SIGNATURE_A = 0x01011101;
const uint32_t SIGNATURE_B = 0x01020101;
const uint8_t FORMAT_VERSION = 1;
const size_t HEADER_SIZE = 9;

enum Tag : uint8_t {
  TAG_INT64 = 1,
  TAG_INT32 = 2,
  TAG_INT16 = 3,
  TAG_INT8 = 4,
  TAG_UINT64 = 5,
  TAG_UINT32 = 6,
  TAG_UINT16 = 7,
  TAG_UINT8 = 8,
  TAG_DOUBLE = 9,
  TAG_STRING = 10,
  TAG_BOOL = 11,
  TAG_OBJECT = 12,
  TAG_ARRAY = 13,
};

const uint8_t ARRAY_FLAG = 0x80;
const uint8_t MAX_TAG = TAG_ARRAY;

// Counts and lengths read from outside data are capped here.
const uint64_t MAX_COUNT = 104857600;  // 100 * 2^20
// Deepest nesting of sections and arrays the reader accepts (the root section is 1);
// real payloads nest a handful of levels.
const size_t MAX_DEPTH = 100;

// Largest value a packed size can carry.
const uint64_t MAX_PACKED_SIZE = (uint64_t(1) << 62) - 1;

}  // namespace KVBinary
}  // namespace Quorvel
