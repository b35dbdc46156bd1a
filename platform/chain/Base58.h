#pragma once

#include <cstdint>
#include <string>

namespace Quorvel {
namespace Base58 {

// Block base58: every full 8-byte block becomes 11 characters, a final partial block
// of n bytes the fewest characters that can hold 256^n values. Lengths are therefore
// fixed by the data length, and each character position is significant.
std::string encode(const std::string& data);
// False for a character outside the alphabet, an impossible text length, or a block
// whose value does not fit its byte count (so every accepted text is canonical).
bool decode(const std::string& text, std::string& data);

// Address texts: varint(prefix) || data || first 4 bytes of the fast hash of both.
std::string encodeAddress(uint64_t prefix, const std::string& data);
// False when the text does not decode, is too short, or its checksum does not match.
bool decodeAddress(const std::string& text, uint64_t& prefix, std::string& data);

}  // namespace Base58
}  // namespace Quorvel
