/*
 * Suspends a dispatcher context until epoll reports its socket ready. The first wait registers a
 * heap-held IoWaiterPair with epoll; each wait then puts a stack record in the pair's reader or
 * writer slot and yields through dispatch(). Callers try their system call first and wait only on
 * EAGAIN, since an edge-triggered registration reports changes, not a lasting state.
 */
#include "dispatcher/PolledSocket.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "System/InterruptedException.h"
#include "dispatcher/Dispatcher.h"
#include "dispatcher/ErrorMessage.h"

namespace System {

PolledSocket::PolledSocket() : dispatcher(nullptr), socket(-1) {}

PolledSocket::PolledSocket(Dispatcher& dispatcher, int socket) : dispatcher(&dispatcher), socket(socket) {}

PolledSocket::PolledSocket(PolledSocket&& other) noexcept
    : dispatcher(other.dispatcher), socket(other.socket), waiters(std::move(other.waiters)) {
  // With socket at -1 the source's destructor closes nothing. The pair itself stays where it was,
  // so the address epoll holds remains valid.
  other.dispatcher = nullptr;
  other.socket = -1;
}

PolledSocket::~PolledSocket() {
  close();
}

PolledSocket& PolledSocket::operator=(PolledSocket&& other) noexcept {
  if (this != &other) {
    // Must come first: deregistering needs the old dispatcher, descriptor and pair together.
    close();
    dispatcher = other.dispatcher;
    socket = other.socket;
    waiters = std::move(other.waiters);
    other.dispatcher = nullptr;
    other.socket = -1;
  }
  return *this;
}

void PolledSocket::close() {
  if (socket == -1) {
    return;
  }
  if (waiters != nullptr) {
    // Deregister explicitly: a forked child may still hold the socket, which would keep the
    // registration (and its pointer to our freed record) alive after close.
    ::epoll_ctl(dispatcher->getEpoll(), EPOLL_CTL_DEL, socket, nullptr);
  }
  ::close(socket);
  socket = -1;
  waiters.reset();
}

void PolledSocket::takePendingInterrupt() const {
  NativeContext* context = dispatcher->getCurrentContext();
  if (context->interruptPending) {
    // Cleared before the throw, so one interrupt is reported once.
    context->interruptPending = false;
    throw InterruptedException();
  }
}

void PolledSocket::wait(bool reading, uint32_t interest, const char* operation) {
  if (waiters == nullptr) {
    auto pair = std::make_unique<IoWaiterPair>(IoWaiterPair{nullptr, nullptr});
    // Edge-triggered for the socket's lifetime: one registration, no re-arming per wait.
    epoll_event event{};
    // Later waits skip this block and their `interest` is ignored, so the first one must name
    // every event the socket will need.
    event.events = interest | EPOLLET;
    event.data.ptr = pair.get();
    if (::epoll_ctl(dispatcher->getEpoll(), EPOLL_CTL_ADD, socket, &event) == -1) {
      throw std::runtime_error(std::string(operation) + ", epoll_ctl failed, " + lastErrorMessage());
    }
    // Stored only after registration succeeded; a failure frees the pair and the next wait tries
    // again.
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
  // The argument points into this stack frame, so the procedure must be gone before the function
  // returns or throws.
  context->interruptProcedure = nullptr;
  if (wait.waiter.interrupted) {
    throw InterruptedException();
  }
}

}  // namespace System
