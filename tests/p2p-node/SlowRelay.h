#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

namespace TestSupport {

// Accepts connections on 127.0.0.1 and relays each to `target`, each way at most
// `bytesPerSecond`, with small socket buffers of its own.
class SlowRelay {
public:
  SlowRelay(uint16_t target, size_t bytesPerSecond) : target(target), rate(bytesPerSecond) {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    shrink(listener);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener, 4) != 0) {
      throw std::runtime_error("relay: cannot listen");
    }
    socklen_t length = sizeof(address);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    acceptor = std::thread([this] { run(); });
  }

  ~SlowRelay() {
    stopping = true;
    ::shutdown(listener, SHUT_RDWR);
    acceptor.join();
    ::close(listener);
  }

  uint16_t port = 0;
  std::atomic<uint64_t> relayed{0};

private:
  static void shrink(int fd) {
    int size = 16 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  }

  // Copies `from` to `to` at the rate until either side closes or the relay stops.
  void pump(int from, int to) {
    const auto start = std::chrono::steady_clock::now();
    uint64_t sent = 0;
    char buffer[2048];
    while (!stopping) {
      pollfd item{from, POLLIN, 0};
      if (::poll(&item, 1, 100) <= 0) {
        continue;
      }
      const ssize_t got = ::read(from, buffer, sizeof(buffer));
      if (got <= 0) {
        break;
      }
      for (ssize_t done = 0; done < got;) {
        const ssize_t wrote = ::write(to, buffer + done, static_cast<size_t>(got - done));
        if (wrote <= 0) {
          ::shutdown(from, SHUT_RDWR);
          return;
        }
        done += wrote;
      }
      sent += static_cast<uint64_t>(got);
      relayed += static_cast<uint64_t>(got);
      std::this_thread::sleep_until(start + std::chrono::microseconds(sent * 1000000 / rate));
    }
    ::shutdown(to, SHUT_RDWR);
  }

  void run() {
    std::vector<std::thread> pumps;
    std::vector<int> sockets;
    while (!stopping) {
      const int in = ::accept(listener, nullptr, nullptr);
      if (in < 0) {
        break;
      }
      shrink(in);
      const int out = ::socket(AF_INET, SOCK_STREAM, 0);
      shrink(out);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(target);
      if (::connect(out, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(in);
        ::close(out);
        continue;
      }
      sockets.push_back(in);
      sockets.push_back(out);
      pumps.emplace_back([this, in, out] { pump(in, out); });
      pumps.emplace_back([this, in, out] { pump(out, in); });
    }
    for (int fd : sockets) {
      ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& thread : pumps) {
      thread.join();
    }
    for (int fd : sockets) {
      ::close(fd);
    }
  }

  uint16_t target;
  size_t rate;
  int listener = -1;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
};

}  // namespace TestSupport
