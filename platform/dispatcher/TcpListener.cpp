#include "dispatcher/TcpListener.h"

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

TcpListener::TcpListener() : dispatcher(nullptr), listener(-1) {}

TcpListener::TcpListener(Dispatcher& dispatcher, const Ipv4Address& address, uint16_t port)
    : dispatcher(&dispatcher), listener(-1) {
  int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (socket == -1) {
    throw std::runtime_error("TcpListener::TcpListener, socket failed, " + lastErrorMessage());
  }
  const char* failed = nullptr;
  int one = 1;
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(port);
  bound.sin_addr.s_addr = htonl(address.getValue());
  if (::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == -1) {
    failed = "setsockopt";
  } else if (::bind(socket, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) == -1) {
    failed = "bind";
  } else if (::listen(socket, SOMAXCONN) == -1) {
    failed = "listen";
  }
  if (failed != nullptr) {
    std::string message =
        std::string("TcpListener::TcpListener, ") + failed + " failed, " + lastErrorMessage();
    ::close(socket);
    throw std::runtime_error(message);
  }
  listener = socket;
}

TcpListener::TcpListener(TcpListener&& other) noexcept
    : dispatcher(other.dispatcher), listener(other.listener), waiters(std::move(other.waiters)) {
  other.dispatcher = nullptr;
  other.listener = -1;
}

TcpListener::~TcpListener() {
  close();
}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    close();
    dispatcher = other.dispatcher;
    listener = other.listener;
    waiters = std::move(other.waiters);
    other.dispatcher = nullptr;
    other.listener = -1;
  }
  return *this;
}

void TcpListener::close() {
  if (listener == -1) {
    return;
  }
  if (waiters != nullptr) {
    ::epoll_ctl(dispatcher->getEpoll(), EPOLL_CTL_DEL, listener, nullptr);  // see TcpConnection::close
  }
  ::close(listener);
  listener = -1;
  waiters.reset();
}

uint16_t TcpListener::getPort() const {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == -1) {
    throw std::runtime_error("TcpListener::getPort, getsockname failed, " + lastErrorMessage());
  }
  return ntohs(address.sin_port);
}

TcpConnection TcpListener::accept() {
  NativeContext* context = dispatcher->getCurrentContext();
  if (context->interruptPending) {
    context->interruptPending = false;
    throw InterruptedException();
  }
  for (;;) {
    int connection = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (connection != -1) {
      return TcpConnection(*dispatcher, connection);
    }
    // Errors of the pending connection itself (reset before we took it) are not the listener's.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      throw std::runtime_error("TcpListener::accept, accept failed, " + lastErrorMessage());
    }
    if (waiters == nullptr) {
      auto pair = std::make_unique<IoWaiterPair>(IoWaiterPair{nullptr, nullptr});
      epoll_event event{};
      event.events = EPOLLIN | EPOLLET;
      event.data.ptr = pair.get();
      if (::epoll_ctl(dispatcher->getEpoll(), EPOLL_CTL_ADD, listener, &event) == -1) {
        throw std::runtime_error("TcpListener::accept, epoll_ctl failed, " + lastErrorMessage());
      }
      waiters = std::move(pair);
    }
    struct Wait {
      IoWaiter waiter;
      TcpListener* listener;
    } wait{{context, false, 0}, this};
    waiters->reader = &wait.waiter;
    context->interruptProcedure = [](void* argument) {
      auto* wait = static_cast<Wait*>(argument);
      IoWaiterPair* pair = wait->listener->waiters.get();
      if (pair->reader == &wait->waiter) {  // still waiting: the dispatcher clears it on wake-up
        pair->reader = nullptr;
        wait->waiter.interrupted = true;
        wait->listener->dispatcher->pushContext(wait->waiter.context);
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
}

}  // namespace System
