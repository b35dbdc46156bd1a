#pragma once

#include <chrono>

#include "System/ContextGroup.h"
#include "dispatcher/Timer.h"

namespace System {

// Interrupts a context group once `timeout` has elapsed. Destroying it earlier cancels it (the
// guarded group is then left alone). Not copyable. All calls on the dispatcher's thread.
class ContextGroupTimeout {
public:
  ContextGroupTimeout(Dispatcher& dispatcher, ContextGroup& contextGroup, std::chrono::nanoseconds timeout);
  ContextGroupTimeout(const ContextGroupTimeout&) = delete;
  ContextGroupTimeout& operator=(const ContextGroupTimeout&) = delete;

private:
  Timer timeoutTimer;
  ContextGroup workingContextGroup;  // destroyed first: stops a sleep still in progress
};

}  // namespace System
