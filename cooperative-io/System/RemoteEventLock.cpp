#include "System/RemoteEventLock.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "System/InterruptedException.h"

namespace System {

namespace {

// The hand-over between the calling thread and the dispatcher's thread. Shared, so that the
// dispatcher side may outlive the constructor's frame; its destructor releases the caller when
// the procedure never ran (dropped by a dispatcher being destroyed).
struct HandOver {
  std::mutex mutex;
  std::condition_variable condition;
  bool done = false;
  bool locked = false;

  void finish(bool gotLock) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!done) {
      done = true;
      locked = gotLock;
      condition.notify_one();
    }
  }
};

struct HandOverGuard {
  std::shared_ptr<HandOver> state;
  ~HandOverGuard() {
    if (state != nullptr) {
      state->finish(false);
    }
  }
};

}  // namespace

RemoteEventLock::RemoteEventLock(Dispatcher& dispatcher, Event& event)
    : dispatcher(dispatcher), event(event) {
  auto state = std::make_shared<HandOver>();
  auto guard = std::make_shared<HandOverGuard>();
  guard->state = state;
  dispatcher.remoteSpawn([guard, &event] {
    try {
      while (!event.get()) {
        event.wait();
      }
    } catch (const InterruptedException&) {
      guard->state->finish(false);  // the dispatcher is stopping: the caller must not hang
      throw;
    }
    event.clear();
    guard->state->finish(true);
  });
  guard.reset();
  std::unique_lock<std::mutex> lock(state->mutex);
  state->condition.wait(lock, [&] { return state->done; });
  if (!state->locked) {
    throw InterruptedException();
  }
}

RemoteEventLock::~RemoteEventLock() {
  Event* lockEvent = &event;
  dispatcher.remoteSpawn([lockEvent] { lockEvent->set(); });
}

}  // namespace System
