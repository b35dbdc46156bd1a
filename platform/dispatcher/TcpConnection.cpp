#include "dispatcher/TcpConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "System/InterruptedException.h"
#include "dispatcher/Dispatcher.h"
#include "dispatcher/ErrorMessage.h"

namespace System {

TcpConnection::TcpConnection() : dispatcher(nullptr), connection(-1) {}

TcpConnection::TcpConnection(Dispatcher& dispatcher, int socket)
    : dispatcher(&dispatcher), connection(socket) {}

TcpConnection::TcpConnection(TcpConnection&& other) noexcept
    : dispatcher(other.dispatcher), connection(other.connection), waiters(std::move(other.waiters)) {
  other.dispatcher = nullptr;
  other.connection = -1;
}

TcpConnection::~TcpConnection() {
  close();
}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
  if (this != &other) {
    close();
    dispatcher = other.dispatcher;
    connection = other.connection;
    waiters = std::move(other.waiters);
    other.dispatcher = nullptr;
    other.connection = -1;
  }
  return *this;
}

void TcpConnection::close() {
  if (connection == -1) {
    return;
  }
  if (waiters != nullptr) {
    // Deregister explicitly: a forked child may still hold the socket, which would keep the
    // registration (and its pointer to our freed record) alive after close.
    ::epoll_ctl(dispatcher->getEpoll(), EPOLL_CTL_DEL, connection, nullptr);
  }
  ::close(connection);
  connection = -1;
  waiters.reset();
}

void TcpConnection::waitFor(bool reading) {
  if (waiters == nullptr) {
    auto pair = std::make_unique<IoWaiterPair>(IoWaiterPair{nullptr, nullptr});
    // Edge-triggered for the connection's lifetime: one registration, no re-arming per wait.
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.ptr = pair.get();
    if (::epoll_ctl(dispatcher->getEpoll(), EPOLL_CTL_ADD, connection, &event) == -1) {
      throw std::runtime_error(std::string(reading ? "TcpConnection::read" : "TcpConnection::write") +
                               ", epoll_ctl failed, " + lastErrorMessage());
    }
    waiters = std::move(pair);
  }
  struct Wait {
    IoWaiter waiter;
    IoWaiter** slot;
    Dispatcher* dispatcher;
  };
  NativeContext* context = dispatcher->getCurrentContext();
  Wait wait{{context, false, 0}, reading ? &waiters->reader : &waiters->writer, dispatcher};
  *wait.slot = &wait.waiter;
  context->interruptProcedure = [](void* argument) {
    auto* wait = static_cast<Wait*>(argument);
    if (*wait->slot == &wait->waiter) {  // still waiting: the dispatcher clears the slot on wake-up
      *wait->slot = nullptr;
      wait->waiter.interrupted = true;
      wait->dispatcher->pushContext(wait->waiter.context);
    }
  };
  context->interruptArgument = &wait;
  dispatcher->addIoWaiter();
  dispatcher->dispatch();
  dispatcher->removeIoWaiter();
  context->interruptProcedure = nullptr;
  if (wait.waiter.interrupted) {
    throw InterruptedException();
  }
}

std::size_t TcpConnection::read(uint8_t* data, std::size_t size) {
  if (connection == -1) {
    throw std::runtime_error("TcpConnection::read, the connection is closed");
  }
  NativeContext* context = dispatcher->getCurrentContext();
  if (context->interruptPending) {
    context->interruptPending = false;
    throw InterruptedException();
  }
  for (;;) {
    ssize_t got = ::recv(connection, data, size, 0);
    if (got >= 0) {
      return static_cast<std::size_t>(got);
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      throw std::runtime_error("TcpConnection::read, recv failed, " + lastErrorMessage());
    }
    waitFor(true);
  }
}

std::size_t TcpConnection::write(const uint8_t* data, std::size_t size) {
  if (connection == -1) {
    throw std::runtime_error("TcpConnection::write, the connection is closed");
  }
  NativeContext* context = dispatcher->getCurrentContext();
  if (context->interruptPending) {
    context->interruptPending = false;
    throw InterruptedException();
  }
  if (size == 0) {
    return 0;
  }
  for (;;) {
    ssize_t sent = ::send(connection, data, size, MSG_NOSIGNAL);
    if (sent >= 0) {
      return static_cast<std::size_t>(sent);
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      throw std::runtime_error("TcpConnection::write, send failed, " + lastErrorMessage());
    }
    waitFor(false);
  }
}

std::pair<Ipv4Address, uint16_t> TcpConnection::getPeerAddressAndPort() const {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (::getpeername(connection, reinterpret_cast<sockaddr*>(&address), &length) == -1) {
    throw std::runtime_error("TcpConnection::getPeerAddressAndPort, getpeername failed, " +
                             lastErrorMessage());
  }
  if (address.sin_family != AF_INET) {
    throw std::runtime_error("TcpConnection::getPeerAddressAndPort, not an IPv4 address");
  }
  return {Ipv4Address(ntohl(address.sin_addr.s_addr)), ntohs(address.sin_port)};
}

}  // namespace System
