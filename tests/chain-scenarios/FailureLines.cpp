#include "chain-scenarios/FailureLines.h"

#include <iostream>

#include "Console/ConsoleTools.h"

namespace ScenarioChecks {

void printFailureLine(const std::string& text) {
  Common::Console::setTextColor(Common::Console::Color::BrightRed);
  std::cout << text;
  Common::Console::setTextColor(Common::Console::Color::Default);
  std::cout << std::endl;
}

std::string contextOf(const char* prettyFunction) {
  std::string text(prettyFunction);
  // GCC appends template arguments as " [with T = ...]".
  const size_t with = text.find(" [with ");
  if (with != std::string::npos) {
    text.erase(with);
  }
  // The parameter list is the last parenthesised group; the name runs back from it to
  // the first blank outside brackets ("(anonymous namespace)" holds one).
  const size_t close = text.rfind(')');
  if (close == std::string::npos) {
    return text;
  }
  size_t open = close;
  int depth = 0;
  for (;;) {
    if (text[open] == ')') {
      ++depth;
    } else if (text[open] == '(' && --depth == 0) {
      break;
    }
    if (open == 0) {
      return text;
    }
    --open;
  }
  size_t start = open;
  depth = 0;
  while (start > 0) {
    const char ch = text[start - 1];
    if (ch == '>' || ch == ')') {
      ++depth;
    } else if (ch == '<' || ch == '(') {
      --depth;
    } else if (ch == ' ' && depth == 0) {
      break;
    }
    --start;
  }
  return text.substr(start, open - start);
}

std::string conditionLine(const std::string& context, const std::string& condition) {
  return "[" + context + "] failed: \"" + condition + "\"";
}

}  // namespace ScenarioChecks
