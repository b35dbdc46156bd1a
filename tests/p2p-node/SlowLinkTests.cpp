// Nodes syncing through a slow link: a relay on loopback passes bytes at a set rate each way, and
// the namespace's socket buffers are those of a real slow link (a few hundred KiB), so a sender
// cannot hide a long answer in the kernel. Runs inside the private network namespace of
// tools/netns-run.sh, whose socket buffer settings are its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>

#include "core/CoreTestChain.h"
#include "netns-runner/NetnsGuard.h"
#include "p2p-node/ChainNode.h"

using namespace Quorvel;
using TestSupport::ChainNode;

namespace {

// Accepts one connection on 127.0.0.1 and relays it to `target`, each way at most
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

class SlowLinkTest : public testing::Test {
protected:
  SlowLinkTest() : currency(CurrencyBuilder(logger).currency()), chain(currency) {}

  CoreTests::NullLogger logger;
  Currency currency;
  CoreTests::TestChain chain;
};

// An empty node syncs a chain of 18 KB blocks from its peer through a 24 KiB/s link, the slowest
// the node supports: every answer leaves within a timed-sync interval, so neither side drops the
// other, and no block is sent twice over.
TEST_F(SlowLinkTest, anEmptyNodeSyncsAChainOfLargeBlocksThroughTheSlowestLink) {
  const size_t blockBytes = 18000;
  const size_t count = 50;
  std::vector<Block> blocks{chain.first()};
  size_t chainBytes = 0;
  for (size_t i = 0; i < count; ++i) {
    blocks.push_back(chain.next(blocks.back(), {}, 1, 0, blockBytes));
    chainBytes += getObjectBinarySize(blocks.back());
  }
  NodeServer::Limits limits;  // the node's own time-outs
  ChainNode source(currency, blocks, {}, {}, 0, limits);
  const size_t rate = 24 * 1024;
  SlowRelay link(source.port, rate);
  ChainNode fresh(currency, {blocks.front()}, {link.port}, {}, 0, limits);
  // The chain's bytes at the link's rate, half as much again, and a little for the handshake.
  const int seconds = static_cast<int>(chainBytes * 3 / 2 / rate) + 15;
  const bool synced = ChainNode::waitFor([&] { return fresh.tail() == get_block_hash(blocks.back()); }, seconds);
  EXPECT_TRUE(synced) << "at height " << fresh.core.get_current_blockchain_height() << " of " << blocks.size()
                      << " after " << seconds << " s; " << link.relayed << " bytes relayed for a chain of "
                      << chainBytes;
  EXPECT_LT(link.relayed.load(), chainBytes * 3 / 2) << "blocks were sent again";
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) {
    return RUN_ALL_TESTS();  // listing touches no network and no setting
  }
  const std::string problem = Tests::netnsIsolationProblem();
  if (!problem.empty()) {
    std::cerr << "refusing to run outside a private network namespace: " << problem << std::endl;
    return 1;
  }
  // The socket buffers of a slow link (its bandwidth times its delay, plus a queue), not the
  // megabytes loopback grows to: these settings belong to this namespace alone.
  for (const char* name : {"/proc/sys/net/ipv4/tcp_wmem", "/proc/sys/net/ipv4/tcp_rmem"}) {
    std::ofstream setting(name);
    setting << "4096 16384 262144";
    if (!setting.flush()) {
      std::cerr << "cannot set " << name << std::endl;
      return 1;
    }
  }
  return RUN_ALL_TESTS();
}
