/*
 * Sleeps in a private one-context group; when that sleep is interrupted, the exception skips the
 * call that would interrupt the guarded group.
 */
#include "System/ContextGroupTimeout.h"

#include "System/InterruptedException.h"

namespace System {

ContextGroupTimeout::ContextGroupTimeout(Dispatcher& dispatcher, ContextGroup& contextGroup,
                                         std::chrono::nanoseconds timeout)
    : timeoutTimer(dispatcher), workingContextGroup(dispatcher) {
  // The guarded group is captured by reference, so it must outlive this object.
  workingContextGroup.spawn([this, timeout, &contextGroup] {
    try {
      timeoutTimer.sleep(timeout);
      contextGroup.interrupt();
    } catch (const InterruptedException&) {
      // Cancelled by our destructor.
    }
  });
}

}  // namespace System
