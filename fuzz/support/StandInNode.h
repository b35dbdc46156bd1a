/*
 * Gives a client under test a server it can talk to over a real socket. The constructor opens the
 * listener on the caller's thread and then starts the worker, which builds the RPC node and takes
 * connections one after the other. serve reads a request, records it, and sends either the next
 * scripted answer or what the RPC node replies, wrapped by httpAnswer. The mutex guards the script
 * and the record of requests, which the worker shares with callers of requests(); an atomic flag
 * ends the worker's loop.
 */
#pragma once

// A stand-in node for node clients: an HTTP listener on 127.0.0.1 (a port the system picks),
// on a thread of its own, answering one request per connection. Each request path has a queue
// of scripted answers; when its queue is empty, a real node's RPC handling over the fuzz chain
// answers (RpcNode), so a client gets past whatever the script leaves out.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RpcNode.h"
#include "dispatcher/Dispatcher.h"

namespace FuzzSupport {

// The paths a node client asks, in the order scripts number them.
inline const std::vector<std::string>& standInPaths() {
  // The position is what scripts refer to, so add new paths at the end: inserting one earlier
  // would hand existing answers to other paths.
  static const std::vector<std::string> paths = {"/getinfo",      "/json_rpc",       "/get_pool_changes",
                                                 "/sendrawtransaction", "/getrandom_outs", "/queryblocks",
                                                 "/get_o_indexes"};
  return paths;
}

inline std::string httpAnswer(unsigned code, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class StandInNode {
public:
  // answers[i]: whole HTTP answers for standInPaths()[i], in order.
  explicit StandInNode(std::vector<std::deque<std::string>> answers) : answers(std::move(answers)) {
    // Gives paths without a script an empty queue, so serve can index answers by path number;
    // surplus queues are dropped. `this->` is needed because the parameter, already moved from,
    // hides the member.
    this->answers.resize(standInPaths().size());
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The port left at zero asks the system for a free one, and getsockname reads it back.
    // Listening starts before the worker does, so a client may connect once the constructor
    // returns and waits in the backlog meanwhile.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      fail("the stand-in node cannot listen on 127.0.0.1");
    }
    port = ntohs(address.sin_port);
    worker = std::thread([this] { run(); });
  }
  ~StandInNode() {
    stopping = true;
    // Join before closing, or the worker could poll a descriptor that is closed or already reused.
    // A request being served is finished first.
    worker.join();
    ::close(listener);
  }
  StandInNode(const StandInNode&) = delete;
  StandInNode& operator=(const StandInNode&) = delete;

  uint16_t getPort() const { return port; }
  // Every request seen, "path body" (the seed generator records them).
  std::vector<std::pair<std::string, std::string>> requests() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }

private:
  void run() {
    // Locals are destroyed in reverse, so the node goes before the logger and dispatcher it refers
    // to.
    System::Dispatcher dispatcher;
    NullLogger logger;
    RpcNode node(dispatcher, logger);
    while (!stopping) {
      pollfd p{listener, POLLIN, 0};
      // The 20 ms limit bounds how long an idle worker takes to notice `stopping`.
      if (::poll(&p, 1, 20) <= 0) {
        continue;
      }
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        continue;
      }
      serve(fd, node);
      ::close(fd);
    }
  }

  void serve(int fd, RpcNode& node) {
    // Five seconds for a single recv or send, not for the whole request.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    std::string in;
    size_t headerEnd = std::string::npos;
    size_t bodyLength = 0;
    char buffer[16384];
    // The 4 is the blank line's "\r\n\r\n": with headerEnd 60 and a body of 20, reading stops at
    // 84 bytes or more.
    while (headerEnd == std::string::npos || in.size() < headerEnd + 4 + bodyLength) {
      ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) {
        // A close, error or timeout drops the request before it is recorded; run still closes the
        // descriptor.
        return;
      }
      in.append(buffer, static_cast<size_t>(n));
      if (headerEnd == std::string::npos && (headerEnd = in.find("\r\n\r\n")) != std::string::npos) {
        std::string lower = in.substr(0, headerEnd);
        for (char& ch : lower) {
          ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        }
        size_t at = lower.find("content-length:");
        if (at != std::string::npos) {
          // 15 is the length of "content-length:", and strtoul skips the space after it. Without
          // the header the length stays 0 and the request ends at the blank line.
          bodyLength = std::strtoul(lower.c_str() + at + 15, nullptr, 10);
        }
      }
    }
    // For "POST /getinfo HTTP/1.1" pathStart is 5 and the next space is at 13, which leaves
    // "/getinfo".
    const size_t pathStart = in.find(' ') + 1;
    const std::string path = in.substr(pathStart, in.find(' ', pathStart) - pathStart);
    const std::string body = in.substr(headerEnd + 4, bodyLength);
    std::string out;
    {
      std::lock_guard<std::mutex> lock(mutex);
      seen.emplace_back(path, body);
      for (size_t i = 0; i < standInPaths().size(); ++i) {
        // The match is exact, so a path with a query string goes to the RPC node.
        if (standInPaths()[i] == path && !answers[i].empty()) {
          out = std::move(answers[i].front());
          answers[i].pop_front();
        }
      }
    }
    // An empty scripted entry also ends here: it is used up, and the RPC node answers that one
    // request.
    if (out.empty()) {
      // The request as the client sent it: method, path, headers and body.
      Quorvel::HttpRequest request;
      request.setMethod(in.substr(0, pathStart - 1));
      request.setUrl(path);
      request.setBody(body);
      for (size_t line = in.find("\r\n") + 2; line < headerEnd;) {
        const size_t end = in.find("\r\n", line);
        const size_t colon = in.find(':', line);
        if (colon != std::string::npos && colon < end) {
          const size_t value = in.find_first_not_of(' ', colon + 1);
          // An empty value makes `value` land on the line's "\r", equal to `end`, so "" is passed
          // instead of text from the next line.
          request.addHeader(in.substr(line, colon - line), value < end ? in.substr(value, end - value) : "");
        }
        line = end + 2;
      }
      Quorvel::HttpResponse response;
      try {
        node.server.answer(request, response);
      } catch (const std::exception&) {
        // An exception leaving the worker thread would terminate the process; the client gets a
        // 500 instead.
        response.setStatus(Quorvel::HttpResponse::STATUS_500);
      }
      out = httpAnswer(Quorvel::HttpResponse::statusCode(response.getStatus()), response.getBody());
    }
    size_t written = 0;
    while (written < out.size()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that hung
      // up into an error return instead of a SIGPIPE.
      ssize_t n = ::send(fd, out.data() + written, out.size() - written, MSG_NOSIGNAL);
      if (n <= 0) {
        return;
      }
      written += static_cast<size_t>(n);
    }
  }

  std::vector<std::deque<std::string>> answers;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> seen;
  int listener = -1;
  uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread worker;
};

}  // namespace FuzzSupport
