// System::TcpConnector against the fixture's listener on 127.0.0.1:6666, and against
// 10.255.255.1:6666, which never answers inside the namespace of tools/netns-run.sh.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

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

// The listener is open for the whole of each test, so a connect to it can succeed without an
// accept. The group comes last so that it is destroyed before the event and listener its
// procedures use.
class TcpConnectorTests : public testing::Test {
public:
  TcpConnectorTests()
      : event(dispatcher), listener(dispatcher, Ipv4Address("127.0.0.1"), 6666), contextGroup(dispatcher) {}

protected:
  Dispatcher dispatcher;
  Event event;
  TcpListener listener;
  ContextGroup contextGroup;
};

TEST_F(TcpConnectorTests, tcpConnector1) {
  contextGroup.spawn([&]() {
    listener.accept();
    event.set();
  });

  TcpConnector connector(dispatcher);
  contextGroup.spawn([&]() { connector.connect(Ipv4Address("127.0.0.1"), 6666); });
  // The event is set after accept() returns, so passing this wait means that the listener has
  // taken the connection.
  event.wait();
  dispatcher.yield();
  // The connecting procedure uses `connector`, which goes when this body returns; one yield
  // normally lets it end, but do not bet the memory on that.
  contextGroup.wait();
}

TEST_F(TcpConnectorTests, tcpConnectorInterruptAfterStart) {
  contextGroup.spawn([&]() {
    ASSERT_THROW(TcpConnector(dispatcher).connect(Ipv4Address("127.0.0.1"), 6666), InterruptedException);
  });
  // The procedure has not had its turn yet, so connect() starts with the interrupt already
  // pending.
  contextGroup.interrupt();
}

TEST_F(TcpConnectorTests, tcpConnectorInterrupt) {
  TcpConnector connector(dispatcher);
  contextGroup.spawn([&]() {
    // By the end of the 10 ms the connect is waiting for an address that does not answer, so the
    // interrupt hits an attempt in progress.
    Timer(dispatcher).sleep(std::chrono::milliseconds(10));
    contextGroup.interrupt();
    event.set();
  });

  contextGroup.spawn(
      [&] { ASSERT_THROW(connector.connect(Ipv4Address("10.255.255.1"), 6666), InterruptedException); });

  contextGroup.wait();
}

TEST_F(TcpConnectorTests, tcpConnectorUseAfterInterrupt) {
  TcpConnector connector(dispatcher);
  contextGroup.spawn([&]() {
    Timer(dispatcher).sleep(std::chrono::milliseconds(10));
    contextGroup.interrupt();
    event.set();
  });

  contextGroup.spawn(
      [&] { ASSERT_THROW(connector.connect(Ipv4Address("10.255.255.1"), 6666), InterruptedException); });

  contextGroup.wait();

  // The same connector object has to work after an interrupted attempt, with nothing of that
  // attempt left in it.
  contextGroup.spawn([&] { ASSERT_NO_THROW(connector.connect(Ipv4Address("127.0.0.1"), 6666)); });
  contextGroup.wait();
}

TEST_F(TcpConnectorTests, bindToTheSameAddressFails) {
  // The fixture's own listener already holds this address and port.
  ASSERT_THROW(TcpListener listener2(dispatcher, Ipv4Address("127.0.0.1"), 6666), std::runtime_error);
}
