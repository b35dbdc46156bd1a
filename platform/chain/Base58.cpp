/*
 * Converts bytes to base58 text and back in independent blocks, and wraps that in an address
 * format with a prefix and a checksum. Each block is treated as one big-endian number, so sizes
 * follow from a small table and no arithmetic spans blocks. encodeAddress joins prefix, data and
 * checksum before encoding; decodeAddress undoes the steps in reverse and checks the checksum
 * before it reads the prefix. Decoders write their outputs only on success.
 */
#include "chain/Base58.h"

#include <cstring>

#include "crypto/FastHash.h"

namespace Quorvel {
namespace Base58 {
namespace {

const char ALPHABET[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr size_t ALPHABET_SIZE = sizeof(ALPHABET) - 1;
constexpr size_t FULL_BLOCK_SIZE = 8;
constexpr size_t FULL_ENCODED_BLOCK_SIZE = 11;
constexpr size_t CHECKSUM_SIZE = 4;

// Characters needed for a block of i bytes.
const size_t ENCODED_BLOCK_SIZES[] = {0, 2, 3, 5, 6, 7, 9, 10, 11};

// Looks the length up backwards: 3 characters mean 2 bytes, while 1, 4 and 8 appear nowhere in the
// table and give -1. Length 0 gives 0, which decode needs for texts made of full blocks only.
int decodedBlockSize(size_t encodedSize) {
  for (size_t i = 0; i <= FULL_BLOCK_SIZE; ++i) {
    if (ENCODED_BLOCK_SIZES[i] == encodedSize) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

int8_t reverseAlphabet(char c) {
  const char* p = std::strchr(ALPHABET, c);
  // strchr also matches the terminating zero, so without the first test a '\0' would come back as
  // digit 58.
  if (c == '\0' || p == nullptr) {
    return -1;
  }
  return static_cast<int8_t>(p - ALPHABET);
}

uint64_t readBigEndian(const uint8_t* data, size_t size) {
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) {
    value = (value << 8) | data[i];
  }
  return value;
}

// Writes digits from the right and fills the whole width, so small values get leading '1'
// characters. The single byte 255 is 4 * 58 + 23 and becomes "5Q".
void encodeBlock(const uint8_t* block, size_t size, char* out) {
  uint64_t value = readBigEndian(block, size);
  size_t i = ENCODED_BLOCK_SIZES[size];
  while (i > 0) {
    --i;
    out[i] = ALPHABET[value % ALPHABET_SIZE];
    value /= ALPHABET_SIZE;
  }
}

bool decodeBlock(const char* block, size_t size, uint8_t* out) {
  const int outSize = decodedBlockSize(size);
  if (outSize <= 0) {
    return false;
  }

  // Eleven digits reach 58^11, which is above 2^64, so a 64-bit sum could wrap and slip past the
  // range checks below.
  unsigned __int128 value = 0;
  for (size_t i = 0; i < size; ++i) {
    const int8_t digit = reverseAlphabet(block[i]);
    if (digit < 0) {
      return false;
    }
    value = value * ALPHABET_SIZE + static_cast<uint8_t>(digit);
  }

  // A block must decode to no more than its byte count can hold; otherwise two texts
  // would stand for one value.
  if (outSize < 8 && value >= (static_cast<unsigned __int128>(1) << (8 * outSize))) {
    // For example, "5R" is 4 * 58 + 24 = 256, one more than a single byte can hold.
    return false;
  }
  // Covers the full 8-byte block, which the check above leaves out.
  if (value > UINT64_MAX) {
    return false;
  }

  uint64_t v = static_cast<uint64_t>(value);
  for (int i = outSize - 1; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(v & 0xff);
    v >>= 8;
  }
  return true;
}

// Writes seven bits per byte, lowest first, with the high bit set on all but the last: 300 becomes
// 0xAC 0x02.
std::string varint(uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

// Reads a canonical varint from the front of data; returns bytes used or 0.
size_t readVarint(const std::string& data, uint64_t& value) {
  value = 0;
  for (size_t i = 0; i < data.size() && i < 10; ++i) {
    const uint8_t byte = static_cast<uint8_t>(data[i]);
    // Nine bytes supply 63 bits, so the tenth may add only the top one; a larger byte would
    // overflow or ask for an eleventh.
    if (i == 9 && byte > 1) {
      return 0;
    }
    value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      // A final zero byte adds nothing: 0x80 0x00 would be a second spelling of 0, so it is
      // refused.
      if (byte == 0 && i != 0) {
        return 0;
      }
      return i + 1;
    }
  }
  return 0;
}

std::string checksum(const std::string& data) {
  const Crypto::Hash hash = Crypto::fastHash(data.data(), data.size());
  return std::string(reinterpret_cast<const char*>(hash.data), CHECKSUM_SIZE);
}

}  // namespace

std::string encode(const std::string& data) {
  const size_t fullBlocks = data.size() / FULL_BLOCK_SIZE;
  const size_t lastSize = data.size() % FULL_BLOCK_SIZE;
  // Ten bytes, for example, need 11 characters for the full block and 3 for the remaining two, 14
  // in all.
  std::string text(fullBlocks * FULL_ENCODED_BLOCK_SIZE + ENCODED_BLOCK_SIZES[lastSize], ALPHABET[0]);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data.data());
  for (size_t i = 0; i < fullBlocks; ++i) {
    encodeBlock(bytes + i * FULL_BLOCK_SIZE, FULL_BLOCK_SIZE, &text[i * FULL_ENCODED_BLOCK_SIZE]);
  }
  if (lastSize > 0) {
    encodeBlock(bytes + fullBlocks * FULL_BLOCK_SIZE, lastSize, &text[fullBlocks * FULL_ENCODED_BLOCK_SIZE]);
  }
  return text;
}

bool decode(const std::string& text, std::string& data) {
  const size_t fullBlocks = text.size() / FULL_ENCODED_BLOCK_SIZE;
  const size_t lastEncodedSize = text.size() % FULL_ENCODED_BLOCK_SIZE;
  const int lastSize = decodedBlockSize(lastEncodedSize);
  // A 12-character text leaves a remainder of 1, which no byte count produces, so it fails before
  // any decoding.
  if (lastSize < 0) {
    return false;
  }

  std::string out(fullBlocks * FULL_BLOCK_SIZE + static_cast<size_t>(lastSize), '\0');
  uint8_t* bytes = reinterpret_cast<uint8_t*>(&out[0]);
  for (size_t i = 0; i < fullBlocks; ++i) {
    if (!decodeBlock(text.data() + i * FULL_ENCODED_BLOCK_SIZE, FULL_ENCODED_BLOCK_SIZE,
                     bytes + i * FULL_BLOCK_SIZE)) {
      return false;
    }
  }
  if (lastEncodedSize > 0 && !decodeBlock(text.data() + fullBlocks * FULL_ENCODED_BLOCK_SIZE, lastEncodedSize,
                                          bytes + fullBlocks * FULL_BLOCK_SIZE)) {
    return false;
  }

  data.swap(out);
  return true;
}

std::string encodeAddress(uint64_t prefix, const std::string& data) {
  // The checksum covers the prefix too, so altering either part makes the text fail to decode.
  std::string buffer = varint(prefix) + data;
  buffer += checksum(buffer);
  return encode(buffer);
}

bool decodeAddress(const std::string& text, uint64_t& prefix, std::string& data) {
  std::string buffer;
  // At least one byte must remain in front of the checksum, because even the smallest prefix takes
  // one.
  if (!decode(text, buffer) || buffer.size() <= CHECKSUM_SIZE) {
    return false;
  }

  const std::string body = buffer.substr(0, buffer.size() - CHECKSUM_SIZE);
  if (checksum(body) != buffer.substr(buffer.size() - CHECKSUM_SIZE)) {
    return false;
  }

  uint64_t tag = 0;
  const size_t used = readVarint(body, tag);
  if (used == 0) {
    return false;
  }

  prefix = tag;
  data = body.substr(used);
  return true;
}

}  // namespace Base58
}  // namespace Quorvel
