// System::EventLock: an event used as a lock between contexts of one dispatcher.
#include <gtest/gtest.h>

#include "System/Context.h"
#include "System/EventLock.h"
#include "dispatcher/Dispatcher.h"
#include "dispatcher/Event.h"

using namespace System;

// The spawned procedure first runs at a yield, so done is false before it. The event is unset, so
// the lock's constructor holds the procedure through the first yield; after set(), the next yield
// lets it finish.
TEST(EventLockTests, eventLockIsLocking) {
  Dispatcher dispatcher;
  Event event(dispatcher);
  bool done = false;
  Context<> context(dispatcher, [&] {
    EventLock lock(event);
    done = true;
  });

  ASSERT_FALSE(done);
  dispatcher.yield();
  ASSERT_FALSE(done);
  event.set();
  dispatcher.yield();
  ASSERT_TRUE(done);
}

TEST(EventLockTests, eventLockIsNotLocking) {
  Dispatcher dispatcher;
  Event event(dispatcher);
  // An event set beforehand is a free lock, so one yield carries the procedure past the
  // constructor to done.
  event.set();
  bool done = false;
  Context<> context(dispatcher, [&] {
    EventLock lock(event);
    done = true;
  });

  ASSERT_FALSE(done);
  dispatcher.yield();
  ASSERT_TRUE(done);
}

// One release lets exactly one waiter in, in order of arrival: 1, 2, 4, 6.
TEST(EventLockTests, eventLockIsUnlockOnlyOnce) {
  Dispatcher dispatcher;
  Event event(dispatcher);
  int i = 0;
  Context<> context(dispatcher, [&] {
    EventLock lock(event);
    i += 1;
    dispatcher.yield();
    i += 1;
  });

  Context<> contextSecond(dispatcher, [&] {
    EventLock lock(event);
    i += 2;
    dispatcher.yield();
    i += 2;
  });

  event.set();
  // The first context takes the lock and yields while holding it, so the second stays blocked and
  // i is 1. The next yield brings i to 2 and releases the lock, but the second context gets its
  // turn only one yield later.
  dispatcher.yield();
  ASSERT_EQ(i, 1);
  dispatcher.yield();
  ASSERT_EQ(i, 2);
  dispatcher.yield();
  ASSERT_EQ(i, 4);
  dispatcher.yield();
  ASSERT_EQ(i, 6);
}
