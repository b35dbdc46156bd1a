// TCP behaviour under kernel limits: more short connections than local ports, more pending
// connections than the C library's SOMAXCONN. The checks narrow net.ipv4.ip_local_port_range and
// raise net.core.somaxconn, settings of the network namespace, so the program runs only inside the
// namespace that tools/netns-run.sh makes for it (where they touch nothing else).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "System/Ipv4Address.h"
#include "System/TcpConnector.h"
#include "dispatcher/Dispatcher.h"
#include "dispatcher/TcpConnection.h"
#include "dispatcher/TcpListener.h"
#include "netns-runner/NetnsGuard.h"

using namespace System;

namespace {

// Sets a kernel setting of this namespace for the scope; restores the old value afterwards.
class NamespaceSetting {
public:
  NamespaceSetting(std::string path, const std::string& value) : path(std::move(path)) {
    std::ifstream in(this->path);
    std::getline(in, previous);
    written = !previous.empty() && write(value);
  }
  ~NamespaceSetting() {
    if (written) {
      write(previous);
    }
  }
  bool ok() const { return written; }

private:
  bool write(const std::string& value) {
    std::ofstream out(path);
    out << value << '\n';
    out.flush();
    return static_cast<bool>(out);
  }

  std::string path;
  std::string previous;
  bool written = false;
};

const Ipv4Address LOOPBACK("127.0.0.1");

}  // namespace

// 8 local ports, 24 connections to 4 listeners, each closed by the client first (its port then
// sits in TIME_WAIT). A port chosen when the socket is bound must avoid every port in TIME_WAIT and
// runs out after 8; chosen at connect time, it only has to be free towards that destination.
TEST(TcpConnectorPorts, ClientClosedConnectionsBeyondTheLocalPortRangeAllConnect) {
  NamespaceSetting range("/proc/sys/net/ipv4/ip_local_port_range", "40000 40007");
  if (!range.ok()) {
    GTEST_SKIP() << "net.ipv4.ip_local_port_range cannot be set in this namespace";
  }
  Dispatcher dispatcher;
  std::vector<TcpListener> listeners;
  for (uint16_t port = 6001; port <= 6004; ++port) {
    listeners.emplace_back(dispatcher, LOOPBACK, port);
  }
  TcpConnector connector(dispatcher);
  for (int i = 0; i < 24; ++i) {
    TcpListener& listener = listeners[static_cast<std::size_t>(i) % listeners.size()];
    TcpConnection client;
    try {
      client = connector.connect(LOOPBACK, listener.getPort());
    } catch (const std::exception& e) {
      FAIL() << "connection " << i << ": " << e.what();
    }
    TcpConnection server = listener.accept();
    client = TcpConnection();
    uint8_t byte;
    ASSERT_EQ(0u, server.read(&byte, 1)) << "connection " << i;
  }
}

// 5,000 connects while nobody accepts, with the system's maximum raised above the C library's
// SOMAXCONN (4096): the listener's queue takes them all, none waits for a SYN retransmission.
TEST(TcpListenerBacklog, FollowsTheSystemMaximum) {
  NamespaceSetting maximum("/proc/sys/net/core/somaxconn", "8192");
  if (!maximum.ok()) {
    GTEST_SKIP() << "net.core.somaxconn cannot be set in this namespace";
  }
  Dispatcher dispatcher;
  TcpListener listener(dispatcher, LOOPBACK, 6010);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(6010);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int count = 5000;
  std::vector<pollfd> clients;
  for (int i = 0; i < count; ++i) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    ASSERT_NE(-1, s);
    clients.push_back({s, POLLOUT, 0});
    int result = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ASSERT_TRUE(result == 0 || errno == EINPROGRESS) << "connect " << i;
  }
  // Handshakes on loopback take microseconds; a dropped SYN is sent again only after 1 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
  int connected = 0;
  std::vector<bool> done(clients.size(), false);
  while (connected < count && std::chrono::steady_clock::now() < deadline) {
    ::poll(clients.data(), clients.size(), 50);
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (!done[i] && (clients[i].revents & POLLOUT) != 0) {
        int error = 0;
        socklen_t length = sizeof(error);
        ::getsockopt(clients[i].fd, SOL_SOCKET, SO_ERROR, &error, &length);
        EXPECT_EQ(0, error) << "client " << i;
        done[i] = true;
        clients[i].events = 0;
        ++connected;
      }
    }
  }
  for (const pollfd& client : clients) {
    ::close(client.fd);
  }
  EXPECT_EQ(count, connected) << "connections still waiting for the listener's queue after 700 ms";
}

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!GTEST_FLAG_GET(list_tests)) {
    const std::string problem = Tests::netnsIsolationProblem();
    if (!problem.empty()) {
      std::fprintf(stderr, "dispatcher-netns-tests: %s\n", problem.c_str());
      return 2;
    }
  }
  return RUN_ALL_TESTS();
}
