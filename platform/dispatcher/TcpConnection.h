#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "System/Ipv4Address.h"
#include "dispatcher/PolledSocket.h"

namespace System {

class Dispatcher;

// A connected TCP socket driven by one dispatcher. Default-made it owns nothing. Made from a
// dispatcher and a connected non-blocking socket it adopts the socket and closes it when destroyed
// (or when another connection is assigned to it). Move-only. One read and one write may wait at
// the same time (from two contexts). All calls on the dispatcher's thread.
class TcpConnection {
public:
  TcpConnection();
  // Takes ownership of `socket` (close-on-exec, non-blocking, connected).
  TcpConnection(Dispatcher& dispatcher, int socket);
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection(TcpConnection&& other) noexcept;
  // REQUIRES: no context waits in read or write.
  ~TcpConnection();
  TcpConnection& operator=(const TcpConnection&) = delete;
  TcpConnection& operator=(TcpConnection&& other) noexcept;

  // Reads 1 to `size` bytes, waiting until some arrive; 0 once the peer has closed its side.
  // Throws InterruptedException when the caller is interrupted before or while it waits (the
  // connection stays usable), std::runtime_error on a socket error or when this connection owns
  // no socket (default-made, moved from or closed by assignment).
  std::size_t read(uint8_t* data, std::size_t size);
  // Writes 1 to `size` bytes (0 for size 0), waiting until the socket takes some. Never raises
  // SIGPIPE. Throws as read does.
  std::size_t write(const uint8_t* data, std::size_t size);
  // Of the bytes written so far, those the peer has acknowledged; the rest still waits in the
  // kernel. A write returns as soon as the kernel takes its bytes, so this, not the write, tells
  // how fast they leave: with large socket buffers a slow peer takes seconds to make room for the
  // next write while its bytes keep arriving. 0 when no socket is owned.
  std::uint64_t acknowledgedBytes() const;
  // Bytes the kernel has taken from write since the connection was made.
  std::uint64_t writtenBytes() const { return written; }
  // The peer's address and port; throws std::runtime_error when the socket has none.
  std::pair<Ipv4Address, uint16_t> getPeerAddressAndPort() const;

private:
  PolledSocket socket;
  std::uint64_t written = 0;  // bytes the kernel has taken from write
};

}  // namespace System
