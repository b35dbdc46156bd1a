#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rpc/RawSocket.h"

namespace TestSupport {

// Keeps `connections` connections to 127.0.0.1:`port` that send `head` and nothing more, opening
// another each time the server closes one, on a thread of its own until destroyed.
class HeadFlood {
public:
  HeadFlood(uint16_t port, std::string head, size_t connections)
      : thread([this, port, head, connections] { run(port, head, connections); }) {}
  ~HeadFlood() {
    flooding = false;
    thread.join();
  }
  HeadFlood(const HeadFlood&) = delete;
  HeadFlood& operator=(const HeadFlood&) = delete;

  // Connections opened so far.
  std::atomic<size_t> opened{0};

private:
  void run(uint16_t port, const std::string& head, size_t connections) {
    std::vector<std::unique_ptr<RawSocket>> sockets(connections);
    while (flooding) {
      for (auto& socket : sockets) {
        if (socket) {
          // Readable: closed by the server (or answered); open another.
          pollfd p{socket->get(), POLLIN, 0};
          if (::poll(&p, 1, 0) > 0) {
            socket.reset();
          }
        }
        if (!socket) {
          try {
            socket.reset(new RawSocket(port));
            socket->send(head);
            ++opened;
          } catch (const std::runtime_error&) {
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::atomic<bool> flooding{true};
  std::thread thread;
};

}  // namespace TestSupport
