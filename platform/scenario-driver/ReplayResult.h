#pragma once

#include <cstddef>
#include <string>

namespace ScenarioDriver {

// The verdict of one scenario run (or one check function).
struct ReplayResult {
  static constexpr size_t NO_EVENT = static_cast<size_t>(-1);

  bool passed = true;
  size_t eventIndex = NO_EVENT;  // the event that ended the replay, when it failed there
  std::string reason;
};

}  // namespace ScenarioDriver
