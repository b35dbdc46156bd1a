/*
 * Supplies a value that tests can write through a serializer, read back and compare. Each struct
 * pairs an operator== with a free serialize function, and a new field must be added to both: left
 * out of the comparison, its loss in a round trip would go unnoticed. extremeRecord fills the
 * fields with edge values.
 */
#pragma once

// A record that uses every kind of value the serializers know, for round trips.
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "Serialization/ISerializer.h"

namespace KvJsonTests {

struct Inner {
  uint32_t id = 0;
  std::string label;
  bool operator==(const Inner& o) const { return id == o.id && label == o.label; }
};

inline void serialize(Inner& v, Quorvel::ISerializer& s) {
  s(v.id, "id");
  s(v.label, "label");
}

struct Record {
  uint8_t u8 = 0;
  int16_t i16 = 0;
  uint16_t u16 = 0;
  int32_t i32 = 0;
  uint32_t u32 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  double real = 0;
  bool flag = false;
  std::string text;
  uint8_t fixedBlob[32] = {};
  std::string blob;
  Inner nested;
  std::vector<uint32_t> numbers;
  std::vector<Inner> items;
  std::vector<std::vector<uint64_t>> empties;  // arrays of (empty) arrays

  // fixedBlob needs memcmp because == on arrays compares addresses. real is compared exactly, so a
  // NaN would make a record unequal to itself.
  bool operator==(const Record& o) const {
    return u8 == o.u8 && i16 == o.i16 && u16 == o.u16 && i32 == o.i32 && u32 == o.u32 && i64 == o.i64 &&
           u64 == o.u64 && real == o.real && flag == o.flag && text == o.text &&
           std::memcmp(fixedBlob, o.fixedBlob, sizeof(fixedBlob)) == 0 && blob == o.blob &&
           nested == o.nested && numbers == o.numbers && items == o.items && empties == o.empties;
  }
};

inline void serialize(Record& v, Quorvel::ISerializer& s) {
  s(v.u8, "u8");
  s(v.i16, "i16");
  s(v.u16, "u16");
  s(v.i32, "i32");
  s(v.u32, "u32");
  s(v.i64, "i64");
  s(v.u64, "u64");
  s(v.real, "real");
  s(v.flag, "flag");
  s(v.text, "text");
  s.binary(v.fixedBlob, sizeof(v.fixedBlob), "fixedBlob");
  s.binary(v.blob, "blob");
  s(v.nested, "nested");
  s(v.numbers, "numbers");
  s(v.items, "items");
  s(v.empties, "empties");
}

// Extremes in every field: the widest values, signs, every byte value in the blobs.
inline Record extremeRecord() {
  Record r;
  r.u8 = 255;
  r.i16 = std::numeric_limits<int16_t>::min();
  r.u16 = 65535;
  r.i32 = -1;
  r.u32 = 4294967295u;
  r.i64 = std::numeric_limits<int64_t>::min();
  r.u64 = std::numeric_limits<uint64_t>::max();
  r.real = -1234.5e-7;
  r.flag = true;
  // The nul is appended as its own string, since a literal converted from const char* would end at
  // it.
  r.text = "quote \" backslash \\ tab \t newline \n nul " + std::string(1, '\0') + " end";
  // The cast wraps past 255: i = 15 gives 0xFF, i = 16 gives 0x00.
  for (int i = 0; i < 32; ++i) r.fixedBlob[i] = static_cast<uint8_t>(0xF0 + i);
  for (int i = 0; i < 256; ++i) r.blob.push_back(static_cast<char>(i));
  r.nested = Inner{7, "seven"};
  // 63/64 and 16383/16384 straddle the limits at which KvBytes::packed goes from 1 to 2 and from 2
  // to 4 bytes.
  r.numbers = {0, 1, 63, 64, 16383, 16384, 4294967295u};
  r.items = {Inner{1, "a"}, Inner{2, ""}, Inner{3, std::string(300, 'x')}};
  r.empties = {{}, {}};
  return r;
}

}  // namespace KvJsonTests
