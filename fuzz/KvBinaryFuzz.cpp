// Feeds arbitrary bytes to the key-value binary storage reader. Malformed input must end
// in std::runtime_error; anything else (a crash, a sanitizer report, another exception,
// an over-allocation) is a finding. Storages that read are then queried field by field,
// following the reader's rules (every beginArray closed, no element past the count), so a
// std::logic_error is a finding too.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/MemoryInputStream.h"
#include "KeyValueSerialization/KVBinaryInputStreamSerializer.h"

namespace {

constexpr int VALUE_OPERATIONS = 12;
constexpr int OPERATIONS = VALUE_OPERATIONS + 2;  // then an object, then an array
constexpr int MAX_DEPTH = 4;

void queryObject(Quorvel::ISerializer& s, int depth);
void queryArray(Quorvel::ISerializer& s, size_t size, int depth);

// One operation under `name`. A value of another kind is a runtime_error, thrown before
// anything is opened; the nested queries catch their own, so every begin is closed.
void readOne(Quorvel::ISerializer& s, int operation, const char* name, int depth) {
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
    switch (operation) {
      case 0:
        s(u8, name);
        break;
      case 1:
        s(i16, name);
        break;
      case 2:
        s(u16, name);
        break;
      case 3:
        s(i32, name);
        break;
      case 4:
        s(u32, name);
        break;
      case 5:
        s(i64, name);
        break;
      case 6:
        s(u64, name);
        break;
      case 7:
        s(d, name);
        break;
      case 8:
        s(b, name);
        break;
      case 9:
        s(str, name);
        break;
      case 10:
        s.binary(blob, sizeof(blob), name);
        break;
      case 11:
        s.binary(str, name);
        break;
      case 12:
        if (s.beginObject(name)) {
          queryObject(s, depth + 1);
          s.endObject();
        }
        break;
      default: {
        // Closed whether or not it was there: an absent array is an empty one.
        size_t size = 0;
        if (s.beginArray(size, name)) queryArray(s, size, depth + 1);
        s.endArray();
        break;
      }
    }
  } catch (const std::runtime_error&) {
  }
}

// Every operation under a few names, descending into whatever is there.
void queryObject(Quorvel::ISerializer& s, int depth) {
  const char* names[] = {"", "a", "b", "s", "v"};
  for (const char* name : names) {
    for (int operation = 0; operation < (depth < MAX_DEPTH ? OPERATIONS : VALUE_OPERATIONS); ++operation) {
      readOne(s, operation, name, depth);
    }
  }
}

// Each element once, with an operation chosen by its position: an array hands out exactly
// the elements it counted, and any one may be of another kind.
void queryArray(Quorvel::ISerializer& s, size_t size, int depth) {
  const int operations = depth < MAX_DEPTH ? OPERATIONS : VALUE_OPERATIONS;
  for (size_t i = 0; i < size; ++i) {
    readOne(s, static_cast<int>((i + static_cast<size_t>(depth)) % operations), "", depth);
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
    queryObject(reader, 0);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
