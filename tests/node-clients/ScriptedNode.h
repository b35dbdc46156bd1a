#pragma once

// A stand-in node's RPC on 127.0.0.1 whose every answer is scripted: given at once, held back
// for a while, never given, or sent in slices at a set pace; a body too large to hold is made
// while it is sent. Plain blocking sockets on threads
// of its own, so it keeps its pace whatever the client's dispatcher does. Header-only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace TestSupport {

class ScriptedNode {
public:
  struct Answer {
    std::string body;                       // sent as a 200 JSON answer
    bool never = false;                     // keep the connection open and silent until the end
    std::chrono::milliseconds delay{0};     // silence before the first byte
    size_t sliceBytes = 0;                  // 0: all at once; else slices of this size ...
    std::chrono::milliseconds slicePause{0};  // ... with this pause after each
    // Sent `paddingCount` times at offset `paddingAt` of the body, as it goes out (all at once,
    // no slices).
    std::string padding{};
    size_t paddingCount = 0;
    size_t paddingAt = 0;
  };
  // Called for each request (target, body) on the connection's own thread.
  using Script = std::function<Answer(const std::string& target, const std::string& body)>;

  explicit ScriptedNode(Script script) : script(std::move(script)) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("ScriptedNode: cannot listen on 127.0.0.1");
    }
    port = ntohs(address.sin_port);
    acceptor = std::thread([this] { acceptLoop(); });
  }
  ScriptedNode(const ScriptedNode&) = delete;
  ScriptedNode& operator=(const ScriptedNode&) = delete;
  ~ScriptedNode() { stop(); }

  uint16_t getPort() const { return port; }
  // Bytes of answers the kernel took so far, over every connection.
  uint64_t sentBytes() const { return sent.load(); }

  // Ends every connection (held ones included) and the listener; idempotent.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stopping) {
        return;
      }
      stopping = true;
      for (int fd : connections) {
        ::shutdown(fd, SHUT_RDWR);
      }
    }
    stopped.notify_all();
    ::shutdown(listener, SHUT_RDWR);
    acceptor.join();
    for (auto& thread : threads) {
      thread.join();
    }
    for (int fd : connections) {
      ::close(fd);
    }
    ::close(listener);
  }

private:
  void acceptLoop() {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping) {
          return;
        }
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex);
      if (stopping) {
        ::close(fd);
        return;
      }
      connections.push_back(fd);
      threads.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Waits up to `duration`; false once the node stops.
  bool pause(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(mutex);
    return !stopped.wait_for(lock, duration, [this] { return stopping; });
  }

  bool sendAll(int fd, const char* data, size_t size) {
    while (size != 0) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      data += n;
      size -= static_cast<size_t>(n);
      sent += static_cast<uint64_t>(n);
    }
    return true;
  }

  bool sendPadded(int fd, const std::string& head, const Answer& answer) {
    const std::string first = head + answer.body.substr(0, answer.paddingAt);
    if (!sendAll(fd, first.data(), first.size())) {
      return false;
    }
    const size_t perBlock = std::max<size_t>(1, 65536 / std::max<size_t>(1, answer.padding.size()));
    std::string block;
    for (size_t i = 0; i < perBlock; ++i) {
      block += answer.padding;
    }
    for (size_t left = answer.paddingCount; left != 0;) {
      const size_t units = std::min(left, perBlock);
      if (!sendAll(fd, block.data(), units * answer.padding.size())) {
        return false;
      }
      left -= units;
    }
    const std::string rest = answer.body.substr(answer.paddingAt);
    return sendAll(fd, rest.data(), rest.size());
  }

  void serve(int fd) {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      size_t headEnd;
      while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) {
          return;
        }
        buffer.append(chunk, static_cast<size_t>(n));
      }
      const std::string head = buffer.substr(0, headEnd);
      size_t contentLength = 0;
      std::string lower = head;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      const size_t field = lower.find("content-length:");
      if (field != std::string::npos) {
        contentLength = std::stoul(head.substr(field + 15));
      }
      while (buffer.size() < headEnd + 4 + contentLength) {
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) {
          return;
        }
        buffer.append(chunk, static_cast<size_t>(n));
      }
      const std::string body = buffer.substr(headEnd + 4, contentLength);
      buffer.erase(0, headEnd + 4 + contentLength);
      const size_t targetStart = head.find(' ') + 1;
      const std::string target = head.substr(targetStart, head.find(' ', targetStart) - targetStart);

      const Answer answer = script(target, body);
      if (answer.never) {
        std::unique_lock<std::mutex> lock(mutex);
        stopped.wait(lock, [this] { return stopping; });
        return;
      }
      if (answer.delay.count() != 0 && !pause(answer.delay)) {
        return;
      }
      const size_t bodyBytes = answer.body.size() + answer.padding.size() * answer.paddingCount;
      const std::string answerHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                     std::to_string(bodyBytes) + "\r\n\r\n";
      if (answer.paddingCount != 0) {
        if (!sendPadded(fd, answerHead, answer)) {
          return;
        }
        continue;
      }
      const std::string message = answerHead + answer.body;
      const size_t slice = answer.sliceBytes == 0 ? message.size() : answer.sliceBytes;
      for (size_t offset = 0; offset < message.size(); offset += slice) {
        if (!sendAll(fd, message.data() + offset, std::min(slice, message.size() - offset))) {
          return;
        }
        if (answer.sliceBytes != 0 && offset + slice < message.size() && !pause(answer.slicePause)) {
          return;
        }
      }
    }
  }

  Script script;
  int listener = -1;
  uint16_t port = 0;
  std::thread acceptor;
  std::mutex mutex;
  std::condition_variable stopped;
  bool stopping = false;
  std::atomic<uint64_t> sent{0};
  std::vector<int> connections;  // closed once their threads are gone
  std::vector<std::thread> threads;
};

}  // namespace TestSupport
