// Fuzz target: one client connection's bytes into the node's RPC server (HTTP request reader,
// keep-alive, JSON paths and JSON-RPC) with a node core behind. The server listens on
// 127.0.0.1 (a port the system picks); a client thread writes the input, closes its sending
// side and reads every answer. No handler may throw: the server turns an escaping exception
// into a 500 answer, and none may come back. Only the answers' status lines are looked at: a
// body may echo what the input said, "HTTP/1.1 500" included.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <strings.h>
#include <thread>
#include <vector>

#include "FuzzSupport.h"
#include "dispatcher/Dispatcher.h"
#include "dispatcher/Event.h"
#include "RpcNode.h"

using namespace Quorvel;
using FuzzSupport::fail;

namespace {

FuzzSupport::NullLogger logger;
System::Dispatcher* dispatcher = nullptr;

// Connects to 127.0.0.1:port, sends `bytes`, closes its sending side and reads until the
// server closes (at most 20 s of silence).
std::string exchange(uint16_t port, const std::vector<uint8_t>& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fail("no client socket");
  }
  timeval timeout{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    fail("cannot connect to the RPC server on 127.0.0.1");
  }
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
    if (n <= 0) {
      break;  // the server answered and closed before reading everything
    }
    written += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string received;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      fail("the RPC server neither answered nor closed the connection within 20 s");
    }
    if (n <= 0) {
      break;
    }
    received.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return received;
}

// The status codes of the answers in `received`, one after the other: each one's status line,
// its head, and the body its Content-Length gives (the server always sends one). Stops at
// anything else (an answer cut off by the end of the connection).
std::vector<int> statusCodes(const std::string& received) {
  std::vector<int> codes;
  const std::string version = "HTTP/1.1 ";
  size_t at = 0;
  while (received.compare(at, version.size(), version) == 0) {
    const size_t headEnd = received.find("\r\n\r\n", at);
    if (headEnd == std::string::npos || headEnd < at + version.size() + 3) {
      break;
    }
    codes.push_back(std::atoi(received.substr(at + version.size(), 3).c_str()));
    size_t length = 0;
    for (size_t line = received.find("\r\n", at) + 2; line < headEnd;) {
      const size_t lineEnd = received.find("\r\n", line);
      const std::string field = "content-length:";
      if (::strncasecmp(received.c_str() + line, field.c_str(), field.size()) == 0) {
        length = std::strtoull(received.c_str() + line + field.size(), nullptr, 10);
      }
      line = lineEnd + 2;
    }
    at = headEnd + 4 + length;
    if (at > received.size()) {
      break;
    }
  }
  return codes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzSupport::Chain::get();
  dispatcher = new System::Dispatcher();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::resetRandom(2);
  FuzzSupport::RpcNode node(*dispatcher, logger);
  FuzzSupport::AnsweringRpcServer& server = node.server;
  server.start("127.0.0.1", 0);

  const std::vector<uint8_t> bytes(data, data + size);
  std::string received;
  System::Event done(*dispatcher);
  std::thread client([&] {
    received = exchange(server.getPort(), bytes);
    dispatcher->remoteSpawn([&] { done.set(); });
  });
  done.wait();
  client.join();
  server.stop();
  for (int code : statusCodes(received)) {
    if (code == 500) {
      fail("an RPC handler let an exception escape");
    }
  }
  return 0;
}
