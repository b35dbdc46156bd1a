/*
 * Colours terminal text with ANSI escape sequences and writes none when standard output is
 * redirected, so files and pipes receive plain text.
 */
#include "Console/ConsoleTools.h"

#include <stdio.h>
#include <unistd.h>

#include <iostream>

namespace Common {
namespace Console {

namespace {

// The order must follow the values of Color: BrightBlue is 8 and takes the ninth entry, the one
// with 1;34. A new colour needs its sequence at the same position.
const char* const colorSequences[] = {"\x1b[0m",    "\x1b[0;34m", "\x1b[0;32m", "\x1b[0;31m", "\x1b[0;33m",
                                      "\x1b[0;37m", "\x1b[0;36m", "\x1b[0;35m", "\x1b[1;34m", "\x1b[1;32m",
                                      "\x1b[1;31m", "\x1b[1;33m", "\x1b[1;37m", "\x1b[1;36m", "\x1b[1;35m"};

constexpr size_t colorCount = sizeof(colorSequences) / sizeof(colorSequences[0]);

}  // namespace

bool isConsoleTty() {
  // A function-local static gives thread-safe one-time evaluation.
  static const bool isTty = isatty(fileno(stdout)) != 0;
  return isTty;
}

void setTextColor(Color color) {
  if (!isConsoleTty()) {
    return;
  }
  auto index = static_cast<size_t>(color);
  const char* sequence = index < colorCount ? colorSequences[index] : colorSequences[0];
  std::cout.write(sequence, std::char_traits<char>::length(sequence));
}

}  // namespace Console
}  // namespace Common
