// System::TcpListener on 127.0.0.1:6666 with connectors as the other end: accept, interrupts
// before and during an accept, and accepting again after an interrupt.
#include <gtest/gtest.h>

#include <chrono>

#include "System/ContextGroup.h"
#include "System/InterruptedException.h"
#include "System/Ipv4Address.h"
#include "System/TcpConnector.h"
#include "dispatcher/Dispatcher.h"
#include "dispatcher/Event.h"
#include "dispatcher/TcpConnection.h"
#include "dispatcher/TcpListener.h"
#include "dispatcher/Timer.h"

using namespace System;

// The group is the last member and is destroyed first, before the listener on which a spawned
// accept may be waiting.
class TcpListenerTests : public testing::Test {
public:
  TcpListenerTests()
      : event(dispatcher), listener(dispatcher, Ipv4Address("127.0.0.1"), 6666), contextGroup(dispatcher) {}

protected:
  Dispatcher dispatcher;
  Event event;
  TcpListener listener;
  ContextGroup contextGroup;

  // Only an interrupt raises the flag; an accepted connection leaves it alone. The flag has to
  // outlive the procedure, which keeps a pointer to it.
  void spawnGuardedAccept(bool& stopped) {
    contextGroup.spawn([this, flag = &stopped] {
      try {
        listener.accept();
      } catch (InterruptedException&) {
        *flag = true;
      }
    });
  }

  void spawnTimer(std::chrono::nanoseconds duration) {
    // The duration is captured by value because the procedure runs after this call has returned.
    contextGroup.spawn([this, duration] {
      Timer(dispatcher).sleep(duration);
      contextGroup.interrupt();
    });
  }
};

TEST_F(TcpListenerTests, tcpListener1) {
  contextGroup.spawn([&] {
    TcpConnector connector(dispatcher);
    connector.connect(Ipv4Address("127.0.0.1"), 6666);
    event.set();
  });

  // The connecting procedure gets its turn while this accept waits. The wait on the event then
  // lets it finish.
  listener.accept();
  event.wait();
}

TEST_F(TcpListenerTests, interruptListener) {
  bool stopped = false;
  spawnGuardedAccept(stopped);
  // The accept has not begun yet, so it meets an interrupt that is already pending.
  contextGroup.interrupt();
  contextGroup.wait();

  ASSERT_TRUE(stopped);
}

TEST_F(TcpListenerTests, acceptAfterInterrupt) {
  bool stopped = false;
  spawnGuardedAccept(stopped);
  contextGroup.interrupt();
  contextGroup.wait();

  ASSERT_TRUE(stopped);
  stopped = false;
  // A limit for the second round: if accept and connect do not meet before the timer ends,
  // whichever is still waiting is interrupted. Both share the flag, so false at the end means that
  // neither was.
  spawnTimer(std::chrono::milliseconds(1));
  contextGroup.spawn([&] {
    try {
      TcpConnector connector(dispatcher);
      connector.connect(Ipv4Address("127.0.0.1"), 6666);
    } catch (InterruptedException&) {
      stopped = true;
    }
  });

  spawnGuardedAccept(stopped);
  contextGroup.wait();

  ASSERT_FALSE(stopped);
}

TEST_F(TcpListenerTests, tcpListener3) {
  bool stopped = false;
  spawnTimer(std::chrono::milliseconds(100));
  // Nobody connects, so the accept is well into its wait when the timer fires after 100 ms.
  spawnGuardedAccept(stopped);
  contextGroup.wait();

  ASSERT_TRUE(stopped);
}
