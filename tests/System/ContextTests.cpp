// System::Context: results and exceptions handed back by get(), the destructor's interrupt and
// wait, and interrupts of a waiting caller forwarded to the awaited context.
#include <gtest/gtest.h>

#include <string>

#include "System/Context.h"
#include "System/InterruptedException.h"
#include "dispatcher/Dispatcher.h"
#include "dispatcher/Event.h"

using namespace System;

TEST(ContextTests, getReturnsResult) {
  Dispatcher dispatcher;
  Context<int> context(dispatcher, [&] { return 2; });
  ASSERT_EQ(2, context.get());
}

TEST(ContextTests, getRethrowsException) {
  Dispatcher dispatcher;
  Context<> context(dispatcher, [&] { throw std::string("Hi there!"); });
  ASSERT_THROW(context.get(), std::string);
}

TEST(ContextTests, destructorIgnoresException) {
  Dispatcher dispatcher;
  ASSERT_NO_THROW(Context<>(dispatcher, [&] { throw std::string("Hi there!"); }));
}

TEST(ContextTests, interruptIsInterrupting) {
  Dispatcher dispatcher;
  Context<> context(dispatcher, [&] {
    if (dispatcher.interrupted()) {
      throw InterruptedException();
    }
  });

  context.interrupt();
  ASSERT_THROW(context.get(), InterruptedException);
}

// context2 is interrupted before it runs; the wait inside its get() hands the interrupt on to
// context, which finds its flag set once the event lets it go on.
TEST(ContextTests, getChecksInterruption) {
  Dispatcher dispatcher;
  Event event(dispatcher);
  Context<int> context(dispatcher, [&] {
    event.wait();
    return dispatcher.interrupted() ? 11 : 10;
  });

  Context<int> context2(dispatcher, [&] {
    event.set();
    return context.get();
  });

  context2.interrupt();
  ASSERT_EQ(11, context2.get());
}

// context2 is interrupted while it blocks in get(); it must run before context (FIFO), forward the
// interrupt, and so make context return 11.
TEST(ContextTests, getIsInterruptible) {
  Dispatcher dispatcher;
  Event event1(dispatcher);
  Event event2(dispatcher);
  Context<int> context(dispatcher, [&] {
    event2.wait();
    return dispatcher.interrupted() ? 11 : 10;
  });

  Context<int> context2(dispatcher, [&] {
    event1.set();
    return context.get();
  });

  event1.wait();
  context2.interrupt();
  event2.set();
  ASSERT_EQ(11, context2.get());
}

TEST(ContextTests, destructorInterrupts) {
  Dispatcher dispatcher;
  bool interrupted = false;
  {
    Context<> context(dispatcher, [&] {
      if (dispatcher.interrupted()) {
        interrupted = true;
      }
    });
  }

  ASSERT_TRUE(interrupted);
}
