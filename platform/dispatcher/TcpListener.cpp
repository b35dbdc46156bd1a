/*
 * Opens an IPv4 listening socket and hands out its connections one per accept call. The
 * constructor does the whole socket setup before PolledSocket takes the descriptor. accept tries
 * accept4 first, suspends the context only when no connection is queued, and gives each new
 * descriptor to a TcpConnection on the same dispatcher.
 */
#include "dispatcher/TcpListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <stdexcept>
#include <string>

#include "dispatcher/ErrorMessage.h"

namespace System {

namespace {

// A bound, listening, non-blocking socket; throws naming the failed call.
int openListeningSocket(const Ipv4Address& address, uint16_t port) {
  int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (socket == -1) {
    throw std::runtime_error("TcpListener::TcpListener, socket failed, " + lastErrorMessage());
  }
  // Names the first step that failed; the else-if chain runs no further step after it, so errno
  // still belongs to that one.
  const char* failed = nullptr;
  int one = 1;
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(port);
  bound.sin_addr.s_addr = htonl(address.getValue());
  // The largest backlog: the kernel cuts it to the system's maximum (net.core.somaxconn), which
  // the C library's SOMAXCONN may lag behind.
  if (::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == -1) {
    failed = "setsockopt";
  } else if (::bind(socket, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) == -1) {
    failed = "bind";
  } else if (::listen(socket, std::numeric_limits<int>::max()) == -1) {
    failed = "listen";
  }
  if (failed != nullptr) {
    // Built before the close, which may overwrite errno.
    std::string message =
        std::string("TcpListener::TcpListener, ") + failed + " failed, " + lastErrorMessage();
    ::close(socket);
    throw std::runtime_error(message);
  }
  return socket;
}

}  // namespace

TcpListener::TcpListener() = default;

// If opening throws, no PolledSocket exists yet to close the descriptor, which is why the helper
// closes it itself.
TcpListener::TcpListener(Dispatcher& dispatcher, const Ipv4Address& address, uint16_t port)
    : socket(dispatcher, openListeningSocket(address, port)) {}

TcpListener::TcpListener(TcpListener&& other) noexcept = default;

TcpListener::~TcpListener() = default;

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept = default;

// Asks the kernel instead of keeping the constructor's argument, since port 0 is replaced by a
// real one at bind.
uint16_t TcpListener::getPort() const {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) == -1) {
    throw std::runtime_error("TcpListener::getPort, getsockname failed, " + lastErrorMessage());
  }
  return ntohs(address.sin_port);
}

TcpConnection TcpListener::accept() {
  // Requires a listener made with a dispatcher, which this call dereferences.
  socket.takePendingInterrupt();
  for (;;) {
    // On Linux an accepted socket does not inherit the listener's non-blocking flag. Without it
    // here, a read on the connection would block the dispatcher's whole thread.
    int connection = ::accept4(socket.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (connection != -1) {
      return TcpConnection(socket.getDispatcher(), connection);
    }
    // Errors of the pending connection itself (reset before we took it) are not the listener's.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      throw std::runtime_error("TcpListener::accept, accept failed, " + lastErrorMessage());
    }
    // EPOLLIN is enough for the lifetime registration, as a listener has no writing waits.
    socket.wait(true, EPOLLIN, "TcpListener::accept");
  }
}

}  // namespace System
