/*
 * Hands out one logger group, shared by all callers and set up once, so later changes to the
 * variable have no effect.
 */
#include <cstdlib>

#include "scenario-driver/ScenarioEntries.h"

namespace ScenarioDriver {

Logging::ILogger& coreLogger() {
  // The driver is single-threaded; the first call decides.
  static Logging::LoggerGroup group(Logging::TRACE);
  static bool configured = false;
  if (!configured) {
    configured = true;
    const char* level = std::getenv("QUORVEL_SCENARIO_CORE_LOG");
    // A second character, as in "10", leaves the group silent.
    if (level != nullptr && level[0] >= '0' && level[0] <= '5' && level[1] == '\0') {
      static Logging::ConsoleLogger console(static_cast<Logging::Level>(level[0] - '0'));
      group.addLogger(console);
    }
  }
  return group;
}

}  // namespace ScenarioDriver
