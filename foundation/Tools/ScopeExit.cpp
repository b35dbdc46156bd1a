#include "Tools/ScopeExit.h"

namespace Tools {

ScopeExit::ScopeExit(std::function<void()>&& handler) : m_handler(std::move(handler)), m_cancelled(false) {}

ScopeExit::~ScopeExit() {
  // Calling an empty std::function throws bad_function_call, which would end the program
  // from this destructor; an empty handler simply has nothing to do.
  if (!m_cancelled && m_handler) {
    m_handler();
  }
}

void ScopeExit::cancel() {
  m_cancelled = true;
}

}  // namespace Tools
