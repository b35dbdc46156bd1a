// System::OperationTimeout over a Timer. Registered disabled, so a plain run skips all three; with
// --gtest_also_run_disabled_tests they run, and pass (the time-out interrupts the guarded timer's
// sleep when it runs out and leaves a shorter one alone).
#include <gtest/gtest.h>

#include <chrono>

#include "System/ContextGroup.h"
#include "System/InterruptedException.h"
#include "System/OperationTimeout.h"
#include "dispatcher/Dispatcher.h"
#include "dispatcher/Timer.h"

using namespace System;

class OperationTimeoutTest : public testing::Test {
public:
  OperationTimeoutTest() : contextGroup(dispatcher), timer(dispatcher) {}

protected:
  Dispatcher dispatcher;
  ContextGroup contextGroup;
  Timer timer;
};

TEST_F(OperationTimeoutTest, DISABLED_timeoutHappens) {
  OperationTimeout<Timer> op(dispatcher, timer, std::chrono::milliseconds(100));
  contextGroup.spawn(
      [&] { EXPECT_THROW(timer.sleep(std::chrono::milliseconds(200)), InterruptedException); });
  contextGroup.wait();
}

TEST_F(OperationTimeoutTest, DISABLED_timeoutSkipped) {
  OperationTimeout<Timer> op(dispatcher, timer, std::chrono::milliseconds(200));
  contextGroup.spawn([&] { EXPECT_NO_THROW(timer.sleep(std::chrono::milliseconds(100))); });
  contextGroup.wait();
}

TEST_F(OperationTimeoutTest, DISABLED_noOperation) {
  OperationTimeout<Timer> op(dispatcher, timer, std::chrono::milliseconds(100));
}
