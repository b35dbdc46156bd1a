// System::ContextGroupTimeout against wall-clock bounds: a time-out cuts the group's work, a
// longer one neither cuts it nor delays the end of its scope, an unused one costs nothing.
//
// A sanitizer build slows every context switch and timer wake-up, so there every figure of the
// two timed checks (the durations and the bounds alike, so each bound still tells a right
// outcome from a wrong one) is QUORVEL_TIME_FACTOR times larger; the default build keeps them.
#include <gtest/gtest.h>

#include <chrono>

#include "System/ContextGroup.h"
#include "System/ContextGroupTimeout.h"
#include "System/InterruptedException.h"
#include "dispatcher/Dispatcher.h"
#include "dispatcher/Timer.h"

using namespace System;

class ContextGroupTimeoutTest : public testing::Test {
public:
  ContextGroupTimeoutTest() : contextGroup(dispatcher), timer(dispatcher) {}

protected:
  Dispatcher dispatcher;
  ContextGroup contextGroup;
  Timer timer;
};

#if defined(QUORVEL_TIME_FACTOR) && QUORVEL_TIME_FACTOR > 1
TEST_F(ContextGroupTimeoutTest, timeoutHappens) {
  const int factor = QUORVEL_TIME_FACTOR;
  auto begin = std::chrono::high_resolution_clock::now();
  {
    ContextGroupTimeout op(dispatcher, contextGroup, std::chrono::milliseconds(100 * factor));
    contextGroup.spawn(
        [&] { EXPECT_THROW(Timer(dispatcher).sleep(std::chrono::milliseconds(200 * factor)), InterruptedException); });
    contextGroup.wait();
    // clang-format off
    ASSERT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::high_resolution_clock::now() - begin).count(), 50 * factor);
    // clang-format on
  }

  ASSERT_TRUE((std::chrono::high_resolution_clock::now() - begin) < std::chrono::milliseconds(150 * factor));
}

TEST_F(ContextGroupTimeoutTest, timeoutSkipped) {
  const int factor = QUORVEL_TIME_FACTOR;
  auto begin = std::chrono::high_resolution_clock::now();
  {
    ContextGroupTimeout op(dispatcher, contextGroup, std::chrono::milliseconds(200 * factor));
    contextGroup.spawn([&] { EXPECT_NO_THROW(Timer(dispatcher).sleep(std::chrono::milliseconds(100 * factor))); });
    contextGroup.wait();
  }

  ASSERT_TRUE((std::chrono::high_resolution_clock::now() - begin) > std::chrono::milliseconds(50 * factor));
  ASSERT_TRUE((std::chrono::high_resolution_clock::now() - begin) < std::chrono::milliseconds(150 * factor));
}
#else
TEST_F(ContextGroupTimeoutTest, timeoutHappens) {
  auto begin = std::chrono::high_resolution_clock::now();
  {
    ContextGroupTimeout op(dispatcher, contextGroup, std::chrono::milliseconds(100));
    contextGroup.spawn(
        [&] { EXPECT_THROW(Timer(dispatcher).sleep(std::chrono::milliseconds(200)), InterruptedException); });
    contextGroup.wait();
    // One line, so that a failure names the expression as written.
    // clang-format off
    ASSERT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::high_resolution_clock::now() - begin).count(), 50);
    // clang-format on
  }

  ASSERT_TRUE((std::chrono::high_resolution_clock::now() - begin) < std::chrono::milliseconds(150));
}

TEST_F(ContextGroupTimeoutTest, timeoutSkipped) {
  auto begin = std::chrono::high_resolution_clock::now();
  {
    ContextGroupTimeout op(dispatcher, contextGroup, std::chrono::milliseconds(200));
    contextGroup.spawn([&] { EXPECT_NO_THROW(Timer(dispatcher).sleep(std::chrono::milliseconds(100))); });
    contextGroup.wait();
  }

  ASSERT_TRUE((std::chrono::high_resolution_clock::now() - begin) > std::chrono::milliseconds(50));
  ASSERT_TRUE((std::chrono::high_resolution_clock::now() - begin) < std::chrono::milliseconds(150));
}
#endif

TEST_F(ContextGroupTimeoutTest, noOperation) {
  { ContextGroupTimeout op(dispatcher, contextGroup, std::chrono::milliseconds(100)); }
}
