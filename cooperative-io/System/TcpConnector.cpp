/*
 * Starts a non-blocking connect and, if it cannot finish at once, registers the socket with the
 * dispatcher's epoll and suspends the calling context. The context resumes after a socket event or
 * through the onInterrupt handler, and the waiter's interrupted flag tells the two apart. The
 * socket belongs to connect until a TcpConnection takes it, so failWith and the error branches
 * close it before throwing. The context member is non-null only around the wait, which the asserts
 * rely on.
 */
#include "System/TcpConnector.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <stdexcept>

#include "System/InterruptedException.h"
#include "dispatcher/Dispatcher.h"
#include "dispatcher/ErrorMessage.h"

namespace System {

// Lives on the stack of connect; the interrupt handler reaches the waiter and the descriptor
// through it.
struct TcpConnector::ConnectorContext {
  IoWaiter waiter;
  int connection;
};

namespace {

[[noreturn]] void failWith(int connection, const char* call) {
  // The text is built before close, which could overwrite errno.
  std::string message = std::string("TcpConnector::connect, ") + call + " failed, " + lastErrorMessage();
  if (connection != -1) {
    ::close(connection);
  }
  throw std::runtime_error(message);
}

}  // namespace

TcpConnector::TcpConnector() : context(nullptr), dispatcher(nullptr) {}

TcpConnector::TcpConnector(Dispatcher& dispatcher) : context(nullptr), dispatcher(&dispatcher) {}

TcpConnector::TcpConnector(TcpConnector&& other) noexcept : context(nullptr), dispatcher(other.dispatcher) {
  // The handler of a connect in progress has captured this object's address, so the object must
  // stay in place.
  assert(other.context == nullptr);
  other.dispatcher = nullptr;
}

TcpConnector::~TcpConnector() {}

TcpConnector& TcpConnector::operator=(TcpConnector&& other) noexcept {
  assert(context == nullptr && other.context == nullptr);
  dispatcher = other.dispatcher;
  context = nullptr;
  other.dispatcher = nullptr;
  return *this;
}

TcpConnection TcpConnector::connect(const Ipv4Address& address, uint16_t port) {
  assert(context == nullptr);
  if (dispatcher->interrupted()) {
    throw InterruptedException();
  }
  int connection = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (connection == -1) {
    failWith(-1, "socket");
  }
  // The local port is chosen at connect time, not by the bind: a bind-time choice must avoid
  // every port in TIME_WAIT, so a few hundred short connections a second would exhaust the range,
  // while at connect time a port only has to be unused towards this one destination.
  int one = 1;
  if (::setsockopt(connection, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one)) != 0) {
    failWith(connection, "setsockopt");
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = 0;
  local.sin_addr.s_addr = INADDR_ANY;
  if (::bind(connection, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    failWith(connection, "bind");
  }
  int flags = ::fcntl(connection, F_GETFL, 0);
  if (flags == -1 || ::fcntl(connection, F_SETFL, flags | O_NONBLOCK) == -1) {
    failWith(connection, "fcntl");
  }
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(address.getValue());
  if (::connect(connection, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) == 0) {
    return TcpConnection(*dispatcher, connection);
  }
  // EINPROGRESS means the handshake goes on in the background; other errors end the attempt.
  if (errno != EINPROGRESS) {
    failWith(connection, "connect");
  }

  NativeContext* current = dispatcher->getCurrentContext();
  ConnectorContext record{{current, false, 0}, connection};
  // The pair and the record stay valid while registered because this frame is only suspended
  // during dispatch.
  IoWaiterPair pair{nullptr, &record.waiter};
  epoll_event event{};
  event.events = EPOLLOUT | EPOLLRDHUP | EPOLLERR | EPOLLONESHOT;
  event.data.ptr = &pair;
  if (::epoll_ctl(dispatcher->getEpoll(), EPOLL_CTL_ADD, connection, &event) == -1) {
    failWith(connection, "epoll_ctl");
  }
  context = &record;
  current->onInterrupt = [this, &record, &pair] {
    // A second interruption must not close the descriptor again or queue the context twice.
    if (record.waiter.interrupted) {
      return;
    }
    // Deregister before closing: a forked child holding the socket would keep the registration.
    ::epoll_ctl(dispatcher->getEpoll(), EPOLL_CTL_DEL, record.connection, nullptr);
    pair.writer = nullptr;
    if (::close(record.connection) == -1) {
      throw std::runtime_error("TcpConnector::connect, close failed, " + lastErrorMessage());
    }
    record.waiter.interrupted = true;
    dispatcher->pushContext(record.waiter.context);
  };
  dispatcher->addIoWaiter();
  // Control leaves here until this context is resumed; the handler and context are then reset
  // before any throw below.
  dispatcher->dispatch();
  dispatcher->removeIoWaiter();
  current->onInterrupt = nullptr;
  context = nullptr;
  // The handler has already deregistered and closed the socket, so nothing is left to release.
  if (record.waiter.interrupted) {
    throw InterruptedException();
  }
  // EPOLLONESHOT only disarms the entry; it must still be removed, since its pointer refers to
  // this frame.
  if (::epoll_ctl(dispatcher->getEpoll(), EPOLL_CTL_DEL, connection, nullptr) == -1) {
    failWith(connection, "epoll_ctl");
  }
  if ((record.waiter.events & (EPOLLERR | EPOLLHUP)) != 0) {
    ::close(connection);
    throw std::runtime_error("TcpConnector::connect, connection failed");
  }
  // Writability alone does not prove success; SO_ERROR holds the outcome of the connect.
  int error = 0;
  socklen_t length = sizeof(error);
  if (::getsockopt(connection, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    failWith(connection, "getsockopt");
  }
  if (error != 0) {
    ::close(connection);
    throw std::runtime_error("TcpConnector::connect, connection failed, " + errorMessage(error));
  }
  return TcpConnection(*dispatcher, connection);
}

}  // namespace System
