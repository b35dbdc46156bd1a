#pragma once

#include <chrono>
#include <string>

namespace Logging {

// A duration as log lines say it: whole seconds, then milliseconds without trailing zeros, and
// " s" ("60 s", "2.5 s", "0.125 s").
inline std::string durationText(std::chrono::nanoseconds duration) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  return text + " s";
}

}  // namespace Logging
