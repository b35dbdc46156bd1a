#pragma once

// Helpers of the transfers state format: fixed-size values raw, integers and lengths as
// varints, every length checked against a bound before anything is allocated.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/StreamTools.h"

namespace Quorvel {
namespace StateCoding {

constexpr uint64_t MAX_COUNT = 100000000;

template <typename T>
void writePod(Common::IOutputStream& out, const T& value) {
  Common::write(out, &value, sizeof(value));
}

template <typename T>
T readPod(Common::IInputStream& in) {
  T value;
  Common::read(in, &value, sizeof(value));
  return value;
}

inline void writeNumber(Common::IOutputStream& out, uint64_t value) {
  Common::writeVarint(out, value);
}

inline uint64_t readNumber(Common::IInputStream& in) {
  uint64_t value;
  Common::readVarint(in, value);
  return value;
}

inline uint32_t readNumber32(Common::IInputStream& in) {
  uint64_t value = readNumber(in);
  if (value > UINT32_MAX) {
    throw std::runtime_error("transfers state: value out of range");
  }
  return static_cast<uint32_t>(value);
}

inline uint64_t readCount(Common::IInputStream& in) {
  uint64_t count = readNumber(in);
  if (count > MAX_COUNT) {
    throw std::runtime_error("transfers state: count out of range");
  }
  return count;
}

inline void writeBytes(Common::IOutputStream& out, const std::vector<uint8_t>& bytes) {
  writeNumber(out, bytes.size());
  Common::write(out, bytes.data(), bytes.size());
}

inline std::vector<uint8_t> readBytes(Common::IInputStream& in) {
  std::string text;  // read in chunks: a damaged length fails at the stream's end
  Common::read(in, text, static_cast<size_t>(readCount(in)));
  return std::vector<uint8_t>(text.begin(), text.end());
}

inline void writeString(Common::IOutputStream& out, const std::string& text) {
  writeNumber(out, text.size());
  Common::write(out, text.data(), text.size());
}

inline std::string readString(Common::IInputStream& in) {
  std::string text;
  Common::read(in, text, static_cast<size_t>(readCount(in)));
  return text;
}

}  // namespace StateCoding
}  // namespace Quorvel
