#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace TestSupport {

// Accepts connections on 127.0.0.1 and relays each to `target`, each way at most
// `bytesPerSecond` (0: as fast as it can), each byte held `delay` on its way (a long round trip),
// with small socket buffers of its own. It counts the frames of one request command on their way
// to the target and of its answer command on their way back: the most requests that were on their
// way at once.
class SlowRelay {
public:
  SlowRelay(uint16_t target, size_t bytesPerSecond, std::chrono::milliseconds delay = std::chrono::milliseconds(0),
            uint32_t requestCommand = 0, uint32_t answerCommand = 0)
      : target(target), rate(bytesPerSecond), delay(delay), requestCommand(requestCommand), answerCommand(answerCommand) {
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
  std::atomic<uint64_t> requests{0};
  std::atomic<uint64_t> mostRequestsOnTheirWay{0};

private:
  // Finds the Levin frame headers (33 bytes: signature, body length, a flag, the command, ...) in
  // one direction's bytes.
  struct FrameReader {
    unsigned char header[33];
    size_t filled = 0;
    uint64_t bodyLeft = 0;

    template <typename F>
    void feed(const char* data, size_t size, F&& onFrame) {
      while (size != 0) {
        if (bodyLeft != 0) {
          const size_t skip = static_cast<size_t>(std::min<uint64_t>(bodyLeft, size));
          bodyLeft -= skip;
          data += skip;
          size -= skip;
          continue;
        }
        const size_t take = std::min(sizeof(header) - filled, size);
        std::copy(data, data + take, header + filled);
        filled += take;
        data += take;
        size -= take;
        if (filled == sizeof(header)) {
          filled = 0;
          bodyLeft = 0;
          uint32_t command = 0;
          for (int i = 7; i >= 0; --i) {
            bodyLeft = (bodyLeft << 8) | header[8 + i];
          }
          for (int i = 3; i >= 0; --i) {
            command = (command << 8) | header[17 + i];
          }
          onFrame(command);
        }
      }
    }
  };

  // Counts the frames passing on their way to the target (`outbound`) or back.
  void count(FrameReader& frames, bool outbound, const char* data, size_t size, std::atomic<int64_t>& onTheirWay) {
    if (requestCommand == 0) {
      return;
    }
    frames.feed(data, size, [&](uint32_t command) {
      if (outbound && command == requestCommand) {
        ++requests;
        const uint64_t now = static_cast<uint64_t>(std::max<int64_t>(++onTheirWay, 0));
        uint64_t most = mostRequestsOnTheirWay.load();
        while (now > most && !mostRequestsOnTheirWay.compare_exchange_weak(most, now)) {
        }
      } else if (!outbound && command == answerCommand) {
        --onTheirWay;
      }
    });
  }

  static void shrink(int fd) {
    int size = 16 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  }

  // What `from` has within 100 ms, read into `buffer`: its size, 0 when nothing came, -1 once
  // `from` closed.
  static ssize_t readSome(int from, char* buffer, size_t size) {
    pollfd item{from, POLLIN, 0};
    if (::poll(&item, 1, 100) <= 0) {
      return 0;
    }
    const ssize_t got = ::read(from, buffer, size);
    return got <= 0 ? -1 : got;
  }

  // Writes all of `data` to `to`; false once it cannot.
  static bool sendAll(int to, const char* data, size_t size) {
    for (size_t done = 0; done < size;) {
      const ssize_t wrote = ::send(to, data + done, size - done, MSG_NOSIGNAL);
      if (wrote <= 0) {
        return false;
      }
      done += static_cast<size_t>(wrote);
    }
    return true;
  }

  // Copies `from` to `to` at the rate until either side closes or the relay stops.
  void pump(int from, int to, bool outbound, std::atomic<int64_t>& onTheirWay) {
    if (delay.count() != 0) {
      delayedPump(from, to, outbound, onTheirWay);
      return;
    }
    FrameReader frames;
    const auto start = std::chrono::steady_clock::now();
    uint64_t sent = 0;
    char buffer[2048];
    while (!stopping) {
      const ssize_t got = readSome(from, buffer, sizeof(buffer));
      if (got < 0) {
        break;
      }
      if (got == 0) {
        continue;
      }
      count(frames, outbound, buffer, static_cast<size_t>(got), onTheirWay);
      if (!sendAll(to, buffer, static_cast<size_t>(got))) {
        ::shutdown(from, SHUT_RDWR);
        return;
      }
      sent += static_cast<uint64_t>(got);
      relayed += static_cast<uint64_t>(got);
      if (rate != 0) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(sent * 1000000 / rate));
      }
    }
    ::shutdown(to, SHUT_RDWR);
  }

  // As pump, each chunk read leaving `delay` after it came: a reader fills a queue (of at most
  // what a fast link holds on its way), a writer empties it.
  void delayedPump(int from, int to, bool outbound, std::atomic<int64_t>& onTheirWay) {
    struct Chunk {
      std::chrono::steady_clock::time_point due;
      std::vector<char> bytes;
    };
    const size_t mostQueued = 8 * 1024 * 1024;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Chunk> queue;
    size_t queued = 0;
    bool ended = false;
    std::thread writer([&] {
      FrameReader frames;
      const auto start = std::chrono::steady_clock::now();
      uint64_t sent = 0;
      std::unique_lock<std::mutex> lock(mutex);
      for (;;) {
        changed.wait(lock, [&] { return ended || !queue.empty(); });
        if (queue.empty()) {
          break;
        }
        Chunk chunk = std::move(queue.front());
        queue.pop_front();
        queued -= chunk.bytes.size();
        changed.notify_all();
        lock.unlock();
        std::this_thread::sleep_until(chunk.due);
        count(frames, outbound, chunk.bytes.data(), chunk.bytes.size(), onTheirWay);
        const bool failed = !sendAll(to, chunk.bytes.data(), chunk.bytes.size());
        lock.lock();
        if (failed) {
          ended = true;
          ::shutdown(from, SHUT_RDWR);
          break;
        }
        sent += chunk.bytes.size();
        relayed += chunk.bytes.size();
        if (rate != 0) {
          lock.unlock();
          std::this_thread::sleep_until(start + std::chrono::microseconds(sent * 1000000 / rate));
          lock.lock();
        }
      }
    });
    char buffer[16384];
    while (!stopping) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return ended || queued < mostQueued; });
        if (ended) {
          break;
        }
      }
      const ssize_t got = readSome(from, buffer, sizeof(buffer));
      if (got < 0) {
        break;
      }
      if (got == 0) {
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex);
      queue.push_back({std::chrono::steady_clock::now() + delay, std::vector<char>(buffer, buffer + got)});
      queued += static_cast<size_t>(got);
      changed.notify_all();
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      ended = true;
      changed.notify_all();
    }
    writer.join();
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
      auto onTheirWay = std::make_shared<std::atomic<int64_t>>(0);
      pumps.emplace_back([this, in, out, onTheirWay] { pump(in, out, true, *onTheirWay); });
      pumps.emplace_back([this, in, out, onTheirWay] { pump(out, in, false, *onTheirWay); });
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
  std::chrono::milliseconds delay;
  uint32_t requestCommand;
  uint32_t answerCommand;
  int listener = -1;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
};

}  // namespace TestSupport
