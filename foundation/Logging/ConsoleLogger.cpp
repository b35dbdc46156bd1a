/*
 * Prints a line in one pass over its characters, switching between two states at each colour
 * delimiter. Text outside a delimiter pair goes straight to standard output, while a pair and what
 * it encloses are gathered into a token that selects the colour for the text after it.
 */
#include "Logging/ConsoleLogger.h"

#include <iostream>
#include <unordered_map>

#include "Console/ConsoleTools.h"

namespace Logging {

using Common::Console::Color;

ConsoleLogger::ConsoleLogger(Level level) : CommonLogger(level) {}

void ConsoleLogger::doLogString(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex);
  // Built once, on the first call, and shared by all console loggers; it is only read afterwards.
  // The lookup token keeps both its delimiters, so a key matches only if it contains them too.
  static const std::unordered_map<std::string, Color> colorMapping = {{DEFAULT, Color::Default},
                                                                      {BLUE, Color::Blue},
                                                                      {GREEN, Color::Green},
                                                                      {RED, Color::Red},
                                                                      {YELLOW, Color::Yellow},
                                                                      {WHITE, Color::White},
                                                                      {CYAN, Color::Cyan},
                                                                      {MAGENTA, Color::Magenta},
                                                                      {BRIGHT_BLUE, Color::BrightBlue},
                                                                      {BRIGHT_GREEN, Color::BrightGreen},
                                                                      {BRIGHT_RED, Color::BrightRed},
                                                                      {BRIGHT_YELLOW, Color::BrightYellow},
                                                                      {BRIGHT_WHITE, Color::BrightWhite},
                                                                      {BRIGHT_CYAN, Color::BrightCyan},
                                                                      {BRIGHT_MAGENTA, Color::BrightMagenta}};

  std::string token;
  bool inText = true;
  bool changed = false;
  for (char c : line) {
    // With D as the delimiter, "DxDhi" gathers "DxD", looks it up at the second D, then prints
    // "hi" in that colour. An unclosed token sets no colour and its text is not printed.
    if (c == ILogger::COLOR_DELIMETER) {
      token += c;
      if (inText) {
        inText = false;
      } else {
        auto it = colorMapping.find(token);
        Common::Console::setTextColor(it != colorMapping.end() ? it->second : Color::Default);
        token.clear();
        changed = true;
        inText = true;
      }
    } else if (inText) {
      std::cout.put(c);
    } else {
      token += c;
    }
  }
  // Lines without a complete token leave the terminal colour alone.
  if (changed) {
    Common::Console::setTextColor(Color::Default);
  }
}

}  // namespace Logging
