#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

#include "dispatcher/Dispatcher.h"
#include "dispatcher/TcpConnection.h"

namespace P2pTests {

// Two ends of one TCP connection over 127.0.0.1 on an ephemeral port, made with plain
// blocking calls before any context runs (connect to a listening socket completes at once
// on loopback), then handed to the dispatcher as non-blocking sockets. With `smallBuffers`
// both directions buffer only some tens of kilobytes, so a peer that does not read blocks
// its sender soon.
inline std::pair<System::TcpConnection, System::TcpConnection> makeLoopbackPair(
    System::Dispatcher& dispatcher, bool smallBuffers = false) {
  const int bufferSize = 32 * 1024;
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (listener < 0) {
    throw std::runtime_error("socket failed");
  }
  if (smallBuffers) {
    // Accepted sockets inherit it; set before listen so the window is sized from the start.
    ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof(bufferSize));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener);
    throw std::runtime_error("listen failed");
  }
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (client >= 0 && smallBuffers) {
    ::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof(bufferSize));
  }
  if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(listener);
    throw std::runtime_error("connect failed");
  }
  int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  ::close(listener);
  if (server < 0) {
    ::close(client);
    throw std::runtime_error("accept failed");
  }
  int flags = ::fcntl(client, F_GETFL);
  ::fcntl(client, F_SETFL, flags | O_NONBLOCK);
  return {System::TcpConnection(dispatcher, client), System::TcpConnection(dispatcher, server)};
}

}  // namespace P2pTests
