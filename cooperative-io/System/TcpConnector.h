#pragma once

#include <cstdint>

#include "System/Ipv4Address.h"
#include "dispatcher/TcpConnection.h"

namespace System {

class Dispatcher;

// Opens outgoing TCP connections without blocking the dispatcher's thread. One connect at a time
// per connector; usable again after every outcome. Movable while no connect is in progress.
class TcpConnector {
public:
  TcpConnector();  // unbound
  explicit TcpConnector(Dispatcher& dispatcher);
  TcpConnector(const TcpConnector&) = delete;
  TcpConnector(TcpConnector&& other) noexcept;
  ~TcpConnector();
  TcpConnector& operator=(const TcpConnector&) = delete;
  TcpConnector& operator=(TcpConnector&& other) noexcept;

  // Connects to address:port. Throws InterruptedException when the caller was interrupted before
  // the call (nothing is touched) or while it waits; std::runtime_error beginning
  // "TcpConnector::connect, " on any failure ("TcpConnector::connect, connection failed" when the
  // wait ends in an error or hang-up). The socket is never leaked. The socket is bound to 0.0.0.0
  // with IP_BIND_ADDRESS_NO_PORT, so the kernel picks the local port at connect time and ports in
  // TIME_WAIT towards other destinations remain usable.
  TcpConnection connect(const Ipv4Address& address, uint16_t port);

  struct ConnectorContext;

private:
  ConnectorContext* context;  // the connect in progress, null when none
  Dispatcher* dispatcher;
};

}  // namespace System
