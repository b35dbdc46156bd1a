#pragma once

#include <exception>
#include <functional>

#include "System/InterruptedException.h"
#include "dispatcher/Dispatcher.h"
#include "dispatcher/Event.h"

namespace System {

// Hands `work` to another thread through `submit` (which runs the task it is given once, on a
// thread of its choosing) and waits for it on `dispatcher`, whose other contexts run meanwhile.
// The work may use the caller's frame, so the wait is never cut short: an interruption calls
// `onInterrupt` (to ask the work to end early) and is passed on once the work is done. The
// work's exception is rethrown here; an exception of `submit` means the work never ran.
template <typename Submit>
void waitAside(Dispatcher& dispatcher, Submit&& submit, const std::function<void()>& work,
               const std::function<void()>& onInterrupt = nullptr) {
  Event done(dispatcher);
  std::exception_ptr error;
  submit(std::function<void()>([&] {
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
    dispatcher.remoteSpawn([&done] { done.set(); });
  }));
  bool interrupted = false;
  while (!done.get()) {
    try {
      done.wait();
    } catch (const InterruptedException&) {
      interrupted = true;
      if (onInterrupt) {
        onInterrupt();
      }
    }
  }
  if (interrupted) {
    throw InterruptedException();
  }
  if (error) {
    std::rethrow_exception(error);
  }
}

}  // namespace System
