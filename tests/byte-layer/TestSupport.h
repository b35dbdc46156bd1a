#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace ByteLayerTests {

// "ff 01" -> {0xff, 0x01}; spaces are ignored.
inline std::vector<uint8_t> bytes(const std::string& hex) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Runs `f` and expects a std::runtime_error whose text is exactly `text`.
inline void expectRuntimeError(const std::function<void()>& f, const std::string& text) {
  try {
    f();
    ADD_FAILURE() << "expected std::runtime_error \"" << text << "\"";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(text, e.what());
  }
}

}  // namespace ByteLayerTests
