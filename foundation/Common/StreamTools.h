#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Common/IInputStream.h"
#include "Common/IOutputStream.h"

namespace Common {

// Exact-length moves and integer codings over the stream interfaces. Every function
// throws std::runtime_error on failure and keeps no state: bytes already consumed or
// written stay so. Fixed-width integers are little-endian; varints are unsigned LEB128.

// Fills exactly `size` bytes; throws "Failed to read from IInputStream" when the stream
// ends first. A size of 0 never calls the stream.
void read(IInputStream& in, void* data, size_t size);
void read(IInputStream& in, int8_t& value);
void read(IInputStream& in, int16_t& value);
void read(IInputStream& in, int32_t& value);
void read(IInputStream& in, int64_t& value);
void read(IInputStream& in, uint8_t& value);
void read(IInputStream& in, uint16_t& value);
void read(IInputStream& in, uint32_t& value);
void read(IInputStream& in, uint64_t& value);
// Resizes `data` to `size` (new bytes zero), then fills it; on failure it stays resized.
// It allocates `size` bytes up front: callers bound a size taken from outside data (the
// std::string form below does not need that).
void read(IInputStream& in, std::vector<uint8_t>& data, size_t size);
// Reads `size` bytes and then assigns them; on failure `data` keeps its old content.
// Memory grows with the bytes actually read, never with `size` up front.
void read(IInputStream& in, std::string& data, size_t size);

// Reads a varint into the width of `value`; throws "readVarint, value overflow" for a
// value that does not fit and "readVarint, invalid value representation" for a
// non-minimal encoding. `value` is written only on success.
void readVarint(IInputStream& in, uint8_t& value);
void readVarint(IInputStream& in, uint16_t& value);
void readVarint(IInputStream& in, uint32_t& value);
void readVarint(IInputStream& in, uint64_t& value);

// Writes exactly `size` bytes; throws "Failed to write to IOutputStream" when the sink
// fails first. A size of 0 never calls the stream.
void write(IOutputStream& out, const void* data, size_t size);
void write(IOutputStream& out, int8_t value);
void write(IOutputStream& out, int16_t value);
void write(IOutputStream& out, int32_t value);
void write(IOutputStream& out, int64_t value);
void write(IOutputStream& out, uint8_t value);
void write(IOutputStream& out, uint16_t value);
void write(IOutputStream& out, uint32_t value);
void write(IOutputStream& out, uint64_t value);
// The contents only, with no length in front.
void write(IOutputStream& out, const std::vector<uint8_t>& data);
void write(IOutputStream& out, const std::string& data);

void writeVarint(IOutputStream& out, uint32_t value);
void writeVarint(IOutputStream& out, uint64_t value);

}  // namespace Common
