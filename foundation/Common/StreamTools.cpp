/*
 * Builds exact-length transfers and integer codings on streams that may move fewer bytes than
 * asked. The raw read and write loops at the centre repeat until the whole size is done or throw
 * when the stream reports 0. The typed overloads choose a width and pass to the templates, which
 * assemble or split bytes with shifts, so the result does not depend on the machine's byte order.
 */
#include "Common/StreamTools.h"

#include <algorithm>
#include <stdexcept>

namespace Common {

namespace {

// Strings of declared length are read in pieces of this size, so a short input that
// declares a huge length fails before memory for the whole length is taken.
const size_t READ_CHUNK = 64 * 1024;

// The first byte is the lowest: 0x34 then 0x12 gives 0x1234. The inner cast widens each byte
// before the shift, without which the upper bytes of a 64-bit value would be lost.
template <typename T>
void readInteger(IInputStream& in, T& value) {
  uint8_t bytes[sizeof(T)];
  read(in, bytes, sizeof(T));
  T result = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    result |= static_cast<T>(static_cast<T>(bytes[i]) << (8 * i));
  }
  value = result;
}

template <typename T>
void writeInteger(IOutputStream& out, T value) {
  uint8_t bytes[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); ++i) {
    bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  }
  write(out, bytes, sizeof(T));
}

// Each byte carries seven bits, lowest group first, and its top bit says that more follow. 0xAC
// 0x02 gives 0x2C + (2 << 7) = 300. For 32 bits the limit applies at shift 28, where four bits
// remain, so a fifth byte of 16 or more throws.
template <typename T>
void readVarintOf(IInputStream& in, T& value) {
  const unsigned width = sizeof(T) * 8;
  T result = 0;
  uint8_t shift = 0;
  for (;;) {
    uint8_t piece;
    read(in, &piece, 1);
    // At the last byte that can still carry bits of the value, the byte must fit in the
    // bits that remain; this also rules out a continuation bit there.
    if (shift >= width - 7 && piece >= (1u << (width - shift))) {
      throw std::runtime_error("readVarint, value overflow");
    }
    result |= static_cast<T>(static_cast<T>(piece & 0x7f) << shift);
    if ((piece & 0x80) == 0) {
      // A final zero byte after others adds nothing, so 0x80 0x00 is refused and zero has the
      // single form 0x00. This keeps one encoding per value.
      if (shift != 0 && piece == 0) {
        throw std::runtime_error("readVarint, invalid value representation");
      }
      break;
    }
    shift = static_cast<uint8_t>(shift + 7);
  }
  value = result;
}

// Emits low groups first while more than seven bits remain: 300 gives 0xAC, then 0x02. The last
// byte is written outside the loop, so zero still produces one byte.
template <typename T>
void writeVarintOf(IOutputStream& out, T value) {
  while (value >= 0x80) {
    uint8_t piece = static_cast<uint8_t>((value & 0x7f) | 0x80);
    write(out, &piece, 1);
    value >>= 7;
  }
  uint8_t last = static_cast<uint8_t>(value);
  write(out, &last, 1);
}

}  // namespace

// A short count from readSome is normal and only moves the cursor; just 0 ends the attempt.
void read(IInputStream& in, void* data, size_t size) {
  uint8_t* cursor = static_cast<uint8_t*>(data);
  while (size > 0) {
    size_t got = in.readSome(cursor, size);
    if (got == 0) {
      throw std::runtime_error("Failed to read from IInputStream");
    }
    cursor += got;
    size -= got;
  }
}

void read(IInputStream& in, int8_t& value) {
  read(in, &value, 1);
}
// Signed values are assembled as unsigned so that the shifts never touch a sign bit, then
// converted: 0xFF 0xFF gives -1.
void read(IInputStream& in, int16_t& value) {
  uint16_t v;
  readInteger(in, v);
  value = static_cast<int16_t>(v);
}
void read(IInputStream& in, int32_t& value) {
  uint32_t v;
  readInteger(in, v);
  value = static_cast<int32_t>(v);
}
void read(IInputStream& in, int64_t& value) {
  uint64_t v;
  readInteger(in, v);
  value = static_cast<int64_t>(v);
}
void read(IInputStream& in, uint8_t& value) {
  read(in, &value, 1);
}
void read(IInputStream& in, uint16_t& value) {
  readInteger(in, value);
}
void read(IInputStream& in, uint32_t& value) {
  readInteger(in, value);
}
void read(IInputStream& in, uint64_t& value) {
  readInteger(in, value);
}

void read(IInputStream& in, std::vector<uint8_t>& data, size_t size) {
  data.resize(size);
  read(in, data.data(), size);
}

// A size of 150000 is read as 65536, 65536 and 18928 bytes. The local buffer replaces data only
// after the last piece, which is what preserves the old content on failure.
void read(IInputStream& in, std::string& data, size_t size) {
  std::string buffer;
  buffer.reserve(std::min(size, READ_CHUNK));
  while (buffer.size() < size) {
    size_t piece = std::min(size - buffer.size(), READ_CHUNK);
    size_t start = buffer.size();
    buffer.resize(start + piece);
    read(in, &buffer[start], piece);
  }
  data = std::move(buffer);
}

void readVarint(IInputStream& in, uint8_t& value) {
  readVarintOf(in, value);
}
void readVarint(IInputStream& in, uint16_t& value) {
  readVarintOf(in, value);
}
void readVarint(IInputStream& in, uint32_t& value) {
  readVarintOf(in, value);
}
void readVarint(IInputStream& in, uint64_t& value) {
  readVarintOf(in, value);
}

// A sink may take part of the block, so the rest is offered again from where it stopped.
void write(IOutputStream& out, const void* data, size_t size) {
  const uint8_t* cursor = static_cast<const uint8_t*>(data);
  while (size > 0) {
    size_t taken = out.writeSome(cursor, size);
    if (taken == 0) {
      throw std::runtime_error("Failed to write to IOutputStream");
    }
    cursor += taken;
    size -= taken;
  }
}

void write(IOutputStream& out, int8_t value) {
  write(out, &value, 1);
}
void write(IOutputStream& out, int16_t value) {
  writeInteger(out, static_cast<uint16_t>(value));
}
void write(IOutputStream& out, int32_t value) {
  writeInteger(out, static_cast<uint32_t>(value));
}
void write(IOutputStream& out, int64_t value) {
  writeInteger(out, static_cast<uint64_t>(value));
}
void write(IOutputStream& out, uint8_t value) {
  write(out, &value, 1);
}
void write(IOutputStream& out, uint16_t value) {
  writeInteger(out, value);
}
void write(IOutputStream& out, uint32_t value) {
  writeInteger(out, value);
}
void write(IOutputStream& out, uint64_t value) {
  writeInteger(out, value);
}

void write(IOutputStream& out, const std::vector<uint8_t>& data) {
  write(out, data.data(), data.size());
}
void write(IOutputStream& out, const std::string& data) {
  write(out, data.data(), data.size());
}

void writeVarint(IOutputStream& out, uint32_t value) {
  writeVarintOf(out, value);
}
void writeVarint(IOutputStream& out, uint64_t value) {
  writeVarintOf(out, value);
}

}  // namespace Common
