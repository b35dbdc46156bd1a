#pragma once

#include <cstddef>
#include <string>

namespace Common {

// An upper bound on the values in a JSON text, in one pass and without building any: a value
// other than a container's first follows a comma, and a container opens with a bracket or a brace.
// Stops once over `most`.
inline size_t countJsonElements(const std::string& text, size_t most) {
  size_t count = 1;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    char c = *p++;
    if (c == '"') {
      while (p < end && *p != '"') {
        p += *p == '\\' ? 2 : 1;
      }
      ++p;
    } else if ((c == ',' || c == '[' || c == '{') && ++count > most) {
      break;
    }
  }
  return count;
}

}  // namespace Common
