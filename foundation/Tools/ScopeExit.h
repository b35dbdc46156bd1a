#pragma once

#include <functional>

namespace Tools {

// Runs a handler when the guard goes out of scope, unless cancelled. Not copyable.
class ScopeExit {
public:
  // REQUIRES: the handler does not throw (it runs inside a destructor). An empty handler
  // is allowed and does nothing.
  explicit ScopeExit(std::function<void()>&& handler);
  ~ScopeExit();

  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

  // The handler will not run.
  void cancel();

private:
  std::function<void()> m_handler;
  bool m_cancelled;
};

}  // namespace Tools
