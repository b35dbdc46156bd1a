#pragma once

#include <cstdint>

#include "System/Ipv4Address.h"
#include "dispatcher/PolledSocket.h"
#include "dispatcher/TcpConnection.h"

namespace System {

class Dispatcher;

// A listening TCP socket on one dispatcher. Listens from construction; closes when destroyed.
// SO_REUSEADDR is set (an address can be bound again right after its listener closed) but not
// SO_REUSEPORT, so a second listener on an address in use fails. The accept backlog is the
// system's maximum (net.core.somaxconn). Move-only; all calls on the dispatcher's thread.
class TcpListener {
public:
  TcpListener();
  // Throws std::runtime_error naming the failed call, e.g. when the address is in use.
  TcpListener(Dispatcher& dispatcher, const Ipv4Address& address, uint16_t port);
  TcpListener(const TcpListener&) = delete;
  TcpListener(TcpListener&& other) noexcept;
  // REQUIRES: no context waits in accept.
  ~TcpListener();
  TcpListener& operator=(const TcpListener&) = delete;
  TcpListener& operator=(TcpListener&& other) noexcept;

  // Waits for the next incoming connection. Throws InterruptedException when the caller is
  // interrupted before or while it waits (the listener stays usable), std::runtime_error on error.
  // REQUIRES: at most one context waits in accept at a time.
  TcpConnection accept();
  // The bound local port (the kernel's choice when constructed with port 0).
  uint16_t getPort() const;

private:
  PolledSocket socket;
};

}  // namespace System
