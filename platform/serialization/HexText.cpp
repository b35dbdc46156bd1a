/*
 * Turns raw bytes into hex text and back, high half of the byte first; the serializers use it for
 * blobs and check the length beforehand, because decoding cannot see how large its output is.
 */
#include "serialization/HexText.h"

#include <stdexcept>

namespace Quorvel {
namespace Detail {

namespace {
int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string toHexText(const void* data, size_t size) {
  static const char hex[] = "0123456789abcdef";
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(hex[bytes[i] >> 4]);
    out.push_back(hex[bytes[i] & 0xF]);
  }
  return out;
}

void fromHexText(const std::string& hex, void* out) {
  unsigned char* bytes = static_cast<unsigned char*>(out);
  // An empty string writes nothing. "1f" gives 1 << 4 | 15, so the byte 31.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int high = digit(hex[i]);
    int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) {
      throw std::runtime_error("Invalid hex string");
    }
    bytes[i / 2] = static_cast<unsigned char>(high << 4 | low);
  }
}

}  // namespace Detail
}  // namespace Quorvel
