#pragma once

#include <cstdint>
#include <memory>

namespace System {

class Dispatcher;
struct IoWaiterPair;

// The socket of a TcpConnection or TcpListener (internal to those two classes). Owns the
// descriptor and closes it when destroyed or assigned over. The first wait registers the socket
// with the dispatcher's epoll, edge-triggered, for the socket's lifetime. Move-only; all calls on
// the dispatcher's thread; moving or destroying it while a context waits on it is not allowed.
class PolledSocket {
public:
  PolledSocket();
  // Takes ownership of `socket` (close-on-exec, non-blocking).
  PolledSocket(Dispatcher& dispatcher, int socket);
  PolledSocket(const PolledSocket&) = delete;
  PolledSocket(PolledSocket&& other) noexcept;
  ~PolledSocket();
  PolledSocket& operator=(const PolledSocket&) = delete;
  PolledSocket& operator=(PolledSocket&& other) noexcept;

  // -1 when no socket is owned (default-made or moved from).
  int get() const { return socket; }
  // REQUIRES: made from a dispatcher (and not moved from).
  Dispatcher& getDispatcher() const { return *dispatcher; }

  // Clears the current context's pending interrupt and throws InterruptedException if there was
  // one. REQUIRES: made from a dispatcher.
  void takePendingInterrupt() const;
  // Suspends the current context until the socket is readable (`reading`) or writable. The first
  // wait registers `interest` (EPOLLIN and the like; edge-triggering is added here). Throws
  // InterruptedException when the context is interrupted while it waits, std::runtime_error
  // "<operation>, epoll_ctl failed, ..." when the registration fails.
  void wait(bool reading, uint32_t interest, const char* operation);

private:
  void close();

  Dispatcher* dispatcher;
  int socket;
  std::unique_ptr<IoWaiterPair> waiters;  // stable address for epoll; made at the first wait
};

}  // namespace System
