#pragma once

#include <chrono>
#include <exception>
#include <type_traits>

#include "System/ContextGroup.h"
#include "dispatcher/Timer.h"

namespace System {

// A timed guard over one object for the duration of an operation on it. When `timeout` elapses
// before the guard is destroyed, the guard calls the object's stop() (when T has one: a Timer's
// sleep then ends with InterruptedException; a peer context stops); destroying the guard earlier
// cancels it. Not copyable. All calls on the dispatcher's thread.
template <typename T>
class OperationTimeout {
public:
  OperationTimeout(Dispatcher& dispatcher, T& object, std::chrono::nanoseconds timeout)
      : object(object), timeoutContext(dispatcher), timeoutTimer(dispatcher) {
    timeoutContext.spawn([this, timeout] {
      try {
        timeoutTimer.sleep(timeout);
        stopObject(this->object, 0);
      } catch (const std::exception&) {
        // Cancelled (InterruptedException) or the object could not be stopped: nothing to do.
      }
    });
  }

  OperationTimeout(const OperationTimeout&) = delete;
  OperationTimeout& operator=(const OperationTimeout&) = delete;

  ~OperationTimeout() {
    timeoutContext.interrupt();
    timeoutContext.wait();
  }

private:
  template <typename U>
  static auto stopObject(U& target, int) -> decltype(target.stop(), void()) {
    target.stop();
  }
  template <typename U>
  static void stopObject(U&, long) {}

  T& object;
  ContextGroup timeoutContext;
  Timer timeoutTimer;
};

}  // namespace System
