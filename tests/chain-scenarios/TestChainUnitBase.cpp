/*
 * Maps callback names to functions and runs the one a scenario's event asks for, passing its
 * verdict back.
 */
#include "chain-scenarios/TestChainUnitBase.h"

#include <utility>

#include "chain-scenarios/FailureLines.h"

// The builder takes m_logger, so that member has to be initialised first.
test_chain_unit_base::test_chain_unit_base()
    : m_logger(Logging::DEBUGGING), m_currency(Quorvel::CurrencyBuilder(m_logger).currency()) {}

void test_chain_unit_base::register_callback(const std::string& name, chain_callback callback) {
  // Registering a name again replaces its earlier callback.
  m_callbacks[name] = std::move(callback);
}

bool test_chain_unit_base::verify(const std::string& name, Quorvel::core& c, size_t eventIndex,
                                  const std::vector<chain_event>& events) {
  auto it = m_callbacks.find(name);
  if (it == m_callbacks.end()) {
    ScenarioChecks::printFailureLine("Failed to find callback " + name);
    return false;
  }
  return it->second(c, eventIndex, events);
}
