#pragma once

#include <cstddef>
#include <string>

namespace Quorvel {
namespace Detail {

// Lower-case hex of `size` bytes.
std::string toHexText(const void* data, size_t size);
// Decodes `hex` (even length, either case) into hex.size() / 2 bytes at `out`; throws
// std::runtime_error on a non-hex digit, leaving `out` partly written.
void fromHexText(const std::string& hex, void* out);

}  // namespace Detail
}  // namespace Quorvel
