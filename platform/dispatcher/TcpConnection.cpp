/*
 * Reads and writes a non-blocking TCP socket so that a call holds up only its own context. Each
 * transfer consumes a pending interrupt, then loops: try the system call, retry on EINTR, and on
 * EAGAIN suspend in PolledSocket::wait before trying again. Writes also add to a running total,
 * from which acknowledgedBytes works out how much has reached the peer.
 */
#include "dispatcher/TcpConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>

#include "dispatcher/ErrorMessage.h"

namespace System {

namespace {
// Covers both directions because whichever of read or write waits first makes the only
// registration; with EPOLLIN alone, a later waiting write would not be woken.
constexpr uint32_t CONNECTION_EVENTS = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
}

TcpConnection::TcpConnection() = default;

TcpConnection::TcpConnection(Dispatcher& dispatcher, int socket) : socket(dispatcher, socket) {}

// The byte total is carried over with the socket, so acknowledgedBytes goes on from the same base.
TcpConnection::TcpConnection(TcpConnection&& other) noexcept = default;

TcpConnection::~TcpConnection() = default;

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept = default;

std::size_t TcpConnection::read(uint8_t* data, std::size_t size) {
  if (socket.get() == -1) {
    throw std::runtime_error("TcpConnection::read, the connection is closed");
  }
  socket.takePendingInterrupt();
  for (;;) {
    ssize_t got = ::recv(socket.get(), data, size, 0);
    // 0 is the peer's end of stream, a result and not a reason to wait.
    if (got >= 0) {
      return static_cast<std::size_t>(got);
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      throw std::runtime_error("TcpConnection::read, recv failed, " + lastErrorMessage());
    }
    socket.wait(true, CONNECTION_EVENTS, "TcpConnection::read");
  }
}

std::size_t TcpConnection::write(const uint8_t* data, std::size_t size) {
  if (socket.get() == -1) {
    throw std::runtime_error("TcpConnection::write, the connection is closed");
  }
  socket.takePendingInterrupt();
  // Comes after the interrupt check, so even an empty write reports a pending interrupt.
  if (size == 0) {
    return 0;
  }
  for (;;) {
    ssize_t sent = ::send(socket.get(), data, size, MSG_NOSIGNAL);
    if (sent >= 0) {
      // The kernel may take only part: with 4000 of 10000 bytes sent, 4000 is counted and
      // returned, and the caller must offer the rest again.
      written += static_cast<std::uint64_t>(sent);
      return static_cast<std::size_t>(sent);
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      throw std::runtime_error("TcpConnection::write, send failed, " + lastErrorMessage());
    }
    socket.wait(false, CONNECTION_EVENTS, "TcpConnection::write");
  }
}

std::uint64_t TcpConnection::acknowledgedBytes() const {
  if (socket.get() == -1) {
    return 0;
  }
  int unacknowledged = 0;
  if (::ioctl(socket.get(), SIOCOUTQ, &unacknowledged) != 0 || unacknowledged < 0) {
    // No count from the kernel: judged as if nothing had left, never as more than did.
    return 0;
  }
  const std::uint64_t held = static_cast<std::uint64_t>(unacknowledged);
  // With 5000 written and 1200 still held, 3800 are acknowledged. The comparison keeps the
  // unsigned subtraction from wrapping.
  return held < written ? written - held : 0;
}

std::pair<Ipv4Address, uint16_t> TcpConnection::getPeerAddressAndPort() const {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (::getpeername(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) == -1) {
    throw std::runtime_error("TcpConnection::getPeerAddressAndPort, getpeername failed, " +
                             lastErrorMessage());
  }
  if (address.sin_family != AF_INET) {
    throw std::runtime_error("TcpConnection::getPeerAddressAndPort, not an IPv4 address");
  }
  return {Ipv4Address(ntohl(address.sin_addr.s_addr)), ntohs(address.sin_port)};
}

}  // namespace System
