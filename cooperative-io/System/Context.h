#pragma once

#include <exception>
#include <functional>
#include <type_traits>

#include "System/InterruptedException.h"
#include "dispatcher/Dispatcher.h"
#include "dispatcher/Event.h"

namespace System {

// Runs one procedure in a context of its own and hands back its result or exception. The
// procedure starts when the creator next blocks or yields. The destructor interrupts the context,
// waits for it and gives it back to the dispatcher; it never throws (a stored exception is
// dropped). Not copyable or movable. All calls on the dispatcher's thread.
template <typename ResultType = void>
class Context {
public:
  Context(Dispatcher& dispatcher, std::function<ResultType()>&& target)
      : dispatcher(dispatcher), target(std::move(target)), ready(dispatcher) {
    context = dispatcher.getReusableContext();
    context->interruptPending = false;
    context->ownerGroup = nullptr;
    context->previousInGroup = nullptr;
    context->nextInGroup = nullptr;
    context->entryProcedure = [this] {
      try {
        assign(std::is_void<ResultType>());
      } catch (...) {
        exceptionPointer = std::current_exception();
      }
      ready.set();
    };
    dispatcher.pushContext(context);
  }

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  ~Context() {
    interrupt();
    wait();
    dispatcher.pushReusableContext(context);
  }

  // Waits for the procedure, then rethrows its exception or returns its result.
  typename std::add_lvalue_reference<ResultType>::type get() {
    wait();
    if (exceptionPointer) {
      std::rethrow_exception(exceptionPointer);
    }
    return result(std::is_void<ResultType>());
  }

  void interrupt() { dispatcher.interrupt(context); }

  // Waits for the procedure to end. Never throws: an interruption of the waiter is handed on to
  // the awaited context and the wait goes on.
  void wait() {
    for (;;) {
      try {
        ready.wait();
        break;
      } catch (const InterruptedException&) {
        interrupt();
      }
    }
  }

private:
  struct Empty {};
  using Storage = typename std::conditional<std::is_void<ResultType>::value, Empty, ResultType>::type;

  void assign(std::true_type) { target(); }
  void assign(std::false_type) { resultStorage = target(); }
  void result(std::true_type) {}
  typename std::add_lvalue_reference<ResultType>::type result(std::false_type) { return resultStorage; }

  Storage resultStorage{};
  Dispatcher& dispatcher;
  std::function<ResultType()> target;
  Event ready;
  NativeContext* context;
  std::exception_ptr exceptionPointer;
};

}  // namespace System
