#pragma once

#include <cstdint>

namespace Common {
namespace Console {

// Terminal colours; values index the ANSI sequence table (0 resets to the default).
enum class Color : uint8_t {
  Default = 0,
  Blue,
  Green,
  Red,
  Yellow,
  White,
  Cyan,
  Magenta,
  BrightBlue,
  BrightGreen,
  BrightRed,
  BrightYellow,
  BrightWhite,
  BrightCyan,
  BrightMagenta
};

// Whether standard output is a terminal. Decided once per process, on first use.
bool isConsoleTty();

// Writes the colour's ANSI sequence to std::cout (no flush) when standard output is a
// terminal; otherwise writes nothing. Values past the table write the reset sequence.
// Takes no lock: callers that share std::cout between threads order their own output.
void setTextColor(Color color);

}  // namespace Console
}  // namespace Common
