// Feeds arbitrary bytes to the key-value binary storage reader. Malformed input must end
// in std::runtime_error; anything else (a crash, a sanitizer report, another exception,
// an over-allocation) is a finding. Storages that read are then queried field by field.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/MemoryInputStream.h"
#include "KeyValueSerialization/KVBinaryInputStreamSerializer.h"

namespace {

// Queries that cover every value operation, descending into whatever is there. Every
// query may find a value of another kind, which is a runtime_error too.
void query(Quorvel::ISerializer& s, int depth) {
  const char* names[] = {"", "a", "b", "s", "v"};
  for (const char* name : names) {
    try {
      uint8_t u8;
      int16_t i16;
      uint16_t u16;
      int32_t i32;
      uint32_t u32;
      int64_t i64;
      uint64_t u64;
      double d;
      bool b;
      std::string str;
      uint8_t blob[32];
      s(u8, name);
      s(i16, name);
      s(u16, name);
      s(i32, name);
      s(u32, name);
      s(i64, name);
      s(u64, name);
      s(d, name);
      s(b, name);
      s(str, name);
      s.binary(blob, sizeof(blob), name);
      s.binary(str, name);
    } catch (const std::runtime_error&) {
    }
    if (depth < 4) {
      try {
        if (s.beginObject(name)) {
          query(s, depth + 1);
          s.endObject();
        }
      } catch (const std::runtime_error&) {
      }
      try {
        size_t size = 0;
        if (s.beginArray(size, name)) {
          for (size_t i = 0; i < size && i < 4; ++i) query(s, depth + 1);
          s.endArray();
        }
      } catch (const std::runtime_error&) {
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An odd first byte puts a valid header in front of the rest, so that short runs get
  // past the signature into the sections; an even one feeds the bytes as they are.
  std::string input;
  if (size > 0 && (data[0] & 1)) {
    input.assign("\x01\x11\x01\x01\x01\x01\x02\x01\x01", 9);
    input.append(reinterpret_cast<const char*>(data) + 1, size - 1);
  } else {
    input.assign(reinterpret_cast<const char*>(data), size);
  }
  size = input.size();
  Common::MemoryInputStream stream(input.data(), input.size());
  try {
    Quorvel::KVBinaryInputStreamSerializer reader(stream);
    if (stream.getPosition() > size) __builtin_trap();
    query(reader, 0);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
