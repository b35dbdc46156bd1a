#pragma once

#include <functional>
#include <future>
#include <thread>

#include "dispatcher/Dispatcher.h"
#include "dispatcher/Event.h"

namespace TestSupport {

// Runs `setUp` on a fresh dispatcher in its own thread, keeps the dispatcher running until the
// object is destroyed, then runs `tearDown` there. setUp's exception is rethrown by the
// constructor.
class DispatcherThread {
public:
  DispatcherThread(std::function<void(System::Dispatcher&)> setUp, std::function<void()> tearDown)
      : tearDown(std::move(tearDown)) {
    std::promise<void> started;
    auto future = started.get_future();
    thread = std::thread([this, setUp, &started] {
      System::Dispatcher dispatcher;
      System::Event stop(dispatcher);
      stopEvent = &stop;
      this->dispatcher = &dispatcher;
      try {
        setUp(dispatcher);
      } catch (...) {
        started.set_exception(std::current_exception());
        return;
      }
      started.set_value();
      stop.wait();
      this->tearDown();
    });
    try {
      future.get();
    } catch (...) {
      thread.join();
      throw;
    }
  }

  ~DispatcherThread() {
    System::Event* event = stopEvent;
    dispatcher->remoteSpawn([event] { event->set(); });
    thread.join();
  }

  // Runs `procedure` on the thread's dispatcher and waits for it.
  template <typename F>
  auto call(F procedure) -> decltype(procedure()) {
    std::packaged_task<decltype(procedure())()> task(procedure);
    auto future = task.get_future();
    dispatcher->remoteSpawn([&task] { task(); });
    return future.get();
  }

private:
  std::function<void()> tearDown;
  System::Dispatcher* dispatcher = nullptr;
  System::Event* stopEvent = nullptr;
  std::thread thread;
};

}  // namespace TestSupport
