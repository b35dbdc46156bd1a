#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "Logging/ConsoleLogger.h"
#include "P2p/LevinProtocol.h"
#include "P2p/P2pNodeConfig.h"
#include "p2p/KvMessage.h"
#include "p2p/NodeServer.h"
#include "p2p/P2pMessages.h"
#include "rpc/DispatcherThread.h"
#include "rpc/RawSocket.h"

using namespace Quorvel;
using TestSupport::DispatcherThread;
using TestSupport::RawSocket;

namespace {

const uint32_t TEST_NOTIFY = 2001;
const uint32_t TEST_MALFORMED = 2999;

// Counts opened connections and collects test notifications; a TEST_MALFORMED message is a
// malformed body.
class FakeProtocol : public IPeerProtocol {
public:
  CORE_SYNC_DATA getSyncData() override { return CORE_SYNC_DATA{7, Crypto::Hash()}; }
  bool processSyncData(const CORE_SYNC_DATA& data, QuorvelConnectionContext&, bool) override {
    lastHeight = data.current_height;
    return true;
  }
  int handleCommand(bool isNotify, uint32_t command, const BinaryArray& in, BinaryArray& out,
                    QuorvelConnectionContext&, bool& handled) override {
    handled = command == TEST_NOTIFY || command == TEST_MALFORMED;
    if (command == TEST_MALFORMED) {
      throw std::runtime_error("malformed body");
    }
    if (handled && isNotify) {
      received.emplace_back(in.begin(), in.end());
    }
    out = in;
    return 0;
  }
  void onConnectionOpened(QuorvelConnectionContext&) override { ++opened; }
  void onConnectionClosed(QuorvelConnectionContext&) override { ++closed; }

  uint32_t lastHeight = 0;
  int opened = 0;
  int closed = 0;
  std::vector<std::string> received;
};

// One node server with a fake protocol running on its own thread.
struct ServerNode {
  explicit ServerNode(std::vector<NetworkAddress> exclusive = {}, uint16_t bindPort = 0,
                      NodeServer::Limits limits = fastLimits()) {
    thread.reset(new DispatcherThread(
        [this, exclusive, limits, bindPort](System::Dispatcher& dispatcher) {
          server.reset(new NodeServer(dispatcher, protocol, logger));
          server->setLimits(limits);
          NetNodeConfig config;
          config.setBindIp("127.0.0.1");
          config.setBindPort(bindPort);
          config.setTestnet(true);
          config.setExclusiveNodes(exclusive);
          if (!server->init(config)) {
            throw std::runtime_error("init failed");
          }
          port = server->getPort();
          runner.reset(new System::ContextGroup(dispatcher));
          runner->spawn([this] { server->run(); });
        },
        [this] {
          server->sendStopSignal();
          runner->wait();
          runner.reset();
          server->deinit();
          server.reset();
        }));
  }

  static NodeServer::Limits fastLimits() {
    NodeServer::Limits limits;
    limits.timedSyncInterval = std::chrono::milliseconds(300);
    limits.handshakeTimeout = std::chrono::milliseconds(500);
    limits.connectRetry = std::chrono::milliseconds(100);
    limits.maxIncoming = 4;
    return limits;
  }

  template <typename F>
  auto call(F f) -> decltype(f()) {
    return thread->call(f);
  }

  // Polls `condition` on the server's thread every 20 ms, up to 5 s.
  template <typename F>
  bool waitFor(F condition) {
    for (int i = 0; i < 250; ++i) {
      if (call(condition)) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  NetworkAddress address() const { return NetworkAddress{0x0100007f, port}; }

  Logging::ConsoleLogger logger{Logging::ERROR};
  FakeProtocol protocol;
  std::unique_ptr<NodeServer> server;
  std::unique_ptr<System::ContextGroup> runner;
  std::unique_ptr<DispatcherThread> thread;
  uint16_t port = 0;
};

std::string frame(uint32_t command, const BinaryArray& body, bool request,
                  uint64_t declaredLength = UINT64_MAX, uint64_t signature = LevinProtocol::SIGNATURE) {
  std::string out(33, '\0');
  auto put = [&out](size_t offset, uint64_t value, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      out[offset + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
  };
  put(0, signature, 8);
  put(8, declaredLength == UINT64_MAX ? body.size() : declaredLength, 8);
  out[16] = request ? 1 : 0;
  put(17, command, 4);
  put(21, 0, 4);
  put(25, 1, 4);
  put(29, 1, 4);
  out.append(body.begin(), body.end());
  return out;
}

std::string goodHandshake(uint64_t peerId) {
  P2pNodeConfig config;
  config.setTestnet(true);
  COMMAND_HANDSHAKE_request request;
  request.node_data.network_id = config.getNetworkId();
  request.node_data.version = 1;
  request.node_data.peer_id = peerId;
  request.payload_data.current_height = 3;
  return frame(P2P_COMMAND_HANDSHAKE, storeToKv(request), true);
}

TEST(NodeServerTest, connectsToExclusivePeerAndRelays) {
  ServerNode a;
  ServerNode b({a.address()});
  ASSERT_TRUE(b.waitFor([&] { return b.server->getOutgoingConnectionsCount() == 1; }));
  ASSERT_TRUE(a.waitFor([&] { return a.server->getIncomingConnectionsCount() == 1; }));
  EXPECT_EQ(7u, a.call([&] { return a.protocol.lastHeight; }));

  b.call([&] {
    b.server->relayNotifyToAll(TEST_NOTIFY, BinaryArray{'h', 'i'}, nullptr);
    return 0;
  });
  ASSERT_TRUE(a.waitFor([&] { return a.protocol.received.size() == 1; }));
  EXPECT_EQ("hi", a.call([&] { return a.protocol.received[0]; }));

  // Timed syncs keep an idle connection alive well past the idle limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(1u, b.call([&] { return b.server->getOutgoingConnectionsCount(); }));
  EXPECT_EQ(1, a.call([&] { return a.protocol.opened; }));
}

TEST(NodeServerTest, reconnectsAfterPeerRestart) {
  auto a = std::make_unique<ServerNode>();
  uint16_t port = a->port;
  ServerNode b({a->address()});
  ASSERT_TRUE(b.waitFor([&] { return b.server->getOutgoingConnectionsCount() == 1; }));
  a.reset();
  ASSERT_TRUE(b.waitFor([&] { return b.server->getOutgoingConnectionsCount() == 0; }));
  a.reset(new ServerNode({}, port));
  ASSERT_TRUE(b.waitFor([&] { return b.server->getOutgoingConnectionsCount() == 1; }))
      << "no reconnection to a restarted peer";
}

TEST(NodeServerTest, dropsSelfAndDuplicateConnections) {
  uint16_t port = ServerNode().port;
  // A server that lists itself never keeps a connection.
  ServerNode self({NetworkAddress{0x0100007f, port}}, port);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(0, self.call([&] { return self.protocol.opened; }));
  EXPECT_EQ(0u, self.call([&] { return self.server->getConnectionsCount(); }));
  // Two servers listing each other keep exactly one connection between them.
  ServerNode x;
  ServerNode y({x.address()});
  ASSERT_TRUE(y.waitFor([&] { return y.server->getOutgoingConnectionsCount() == 1; }));
  RawSocket duplicate(x.port);
  duplicate.send(goodHandshake(y.call([&] { return y.server->getPeerId(); })));
  bool closed = false;
  duplicate.readUntilClosed(std::chrono::milliseconds(5000), closed);
  EXPECT_TRUE(closed) << "a second connection claiming a connected peer's id stayed open";
  EXPECT_EQ(1u, x.call([&] { return x.server->getIncomingConnectionsCount(); }));

  RawSocket mirror(x.port);
  mirror.send(goodHandshake(x.call([&] { return x.server->getPeerId(); })));
  mirror.readUntilClosed(std::chrono::milliseconds(5000), closed);
  EXPECT_TRUE(closed) << "a connection claiming the server's own id stayed open";
}

TEST(NodeServerTest, hostilePeersAreDroppedAndBannedWhileOthersAreServed) {
  ServerNode a;
  struct Case {
    const char* name;
    std::string bytes;
    bool ban;
  };
  P2pNodeConfig mainnet;
  COMMAND_HANDSHAKE_request otherNetwork;
  otherNetwork.node_data.network_id = mainnet.getNetworkId();
  otherNetwork.node_data.peer_id = 99;
  const std::vector<Case> cases = {
      {"bad signature", frame(P2P_COMMAND_HANDSHAKE, BinaryArray(10, 1), true, UINT64_MAX, 0x1234), true},
      {"body above the frame limit", frame(P2P_COMMAND_HANDSHAKE, {}, true, 100000001), true},
      {"first command not a handshake", frame(TEST_NOTIFY, BinaryArray{}, false), true},
      {"handshake body not a storage", frame(P2P_COMMAND_HANDSHAKE, BinaryArray(40, 0xff), true), true},
      {"handshake as a notification", frame(P2P_COMMAND_HANDSHAKE, BinaryArray{}, false), true},
      {"other network", frame(P2P_COMMAND_HANDSHAKE, storeToKv(otherNetwork), true), false},
      {"unknown command after handshake", goodHandshake(1001) + frame(4242, BinaryArray{}, false), true},
      {"malformed message after handshake", goodHandshake(1002) + frame(TEST_MALFORMED, BinaryArray{}, false),
       true},
      {"second handshake", goodHandshake(1003) + goodHandshake(1004), true},
      {"timed sync body not a storage",
       goodHandshake(1005) + frame(P2P_COMMAND_TIMED_SYNC, BinaryArray(3, 9), true), true},
  };
  int source = 2;
  for (const auto& c : cases) {
    std::string address = "127.0.0." + std::to_string(source++);
    {
      RawSocket hostile(a.port, address.c_str());
      hostile.send(c.bytes);
      bool closed = false;
      hostile.readUntilClosed(std::chrono::milliseconds(5000), closed);
      EXPECT_TRUE(closed) << c.name << ": connection stayed open";
    }
    RawSocket again(a.port, address.c_str());
    bool closed = false;
    again.send(goodHandshake(5000 + source));
    std::string answer = again.readUntilClosed(std::chrono::milliseconds(c.ban ? 2000 : 300), closed);
    EXPECT_EQ(c.ban, closed && answer.empty()) << c.name << ": ban expected " << c.ban;
  }
  // A well-behaved peer on another address is still served.
  RawSocket good(a.port, "127.0.0.1");
  good.send(goodHandshake(77));
  std::string answer = good.readUntil("payload_data", std::chrono::milliseconds(5000));
  EXPECT_NE(std::string::npos, answer.find("payload_data"));
  EXPECT_TRUE(a.waitFor([&] { return a.server->getIncomingConnectionsCount() >= 1; }));
}

TEST(NodeServerTest, stalledPeersAreDroppedByTimeout) {
  ServerNode a;
  // Stops mid-frame before the handshake.
  RawSocket silentHandshake(a.port, "127.0.0.20");
  silentHandshake.send(goodHandshake(1).substr(0, 20));
  // Completes the handshake, then stops mid-frame.
  RawSocket silentLater(a.port, "127.0.0.21");
  silentLater.send(goodHandshake(2) + frame(TEST_NOTIFY, BinaryArray(100, 1), false).substr(0, 50));
  bool closed = false;
  silentHandshake.readUntilClosed(std::chrono::milliseconds(5000), closed);
  EXPECT_TRUE(closed) << "a peer stalled in its handshake was kept";
  auto started = std::chrono::steady_clock::now();
  silentLater.readUntilClosed(std::chrono::milliseconds(8000), closed);
  EXPECT_TRUE(closed) << "a peer stalled mid-frame was kept";
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(8000));
}

TEST(NodeServerTest, connectionsBeyondTheCapAreRefused) {
  ServerNode a;
  std::vector<std::unique_ptr<RawSocket>> peers;
  for (int i = 0; i < 4; ++i) {
    peers.emplace_back(new RawSocket(a.port, "127.0.0.30"));
    peers.back()->send(goodHandshake(300 + i));
  }
  ASSERT_TRUE(a.waitFor([&] { return a.server->getIncomingConnectionsCount() == 4; }));
  for (int i = 0; i < 10; ++i) {
    RawSocket extra(a.port, "127.0.0.31");
    bool closed = false;
    extra.readUntilClosed(std::chrono::milliseconds(5000), closed);
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(4u, a.call([&] { return a.server->getIncomingConnectionsCount(); }));
}

TEST(NodeServerTest, largeBodyIsReadWithinTheLimitAndThePeerSurvives) {
  // Made before connecting: in an unoptimised build making 8 MiB takes longer than the peer's idle
  // limit, which counts from the handshake.
  const std::string body(8 * 1024 * 1024, 'z');
  const auto bigFrame = frame(TEST_NOTIFY, BinaryArray(body.begin(), body.end()), false);
  ServerNode a;
  RawSocket big(a.port, "127.0.0.40");
  big.send(goodHandshake(400));
  ASSERT_TRUE(big.send(bigFrame));
  ASSERT_TRUE(a.waitFor([&] { return a.protocol.received.size() == 1; }));
  EXPECT_EQ(body.size(), a.call([&] { return a.protocol.received[0].size(); }));
}

}  // namespace

namespace {

TEST(NodeServerTest, peerThatDoesNotReadIsDroppedAtTheQueueCap) {
  NodeServer::Limits limits = ServerNode::fastLimits();
  limits.maxQueuedBytesPerPeer = 2 * 1024 * 1024;
  limits.timedSyncInterval = std::chrono::seconds(30);  // only the byte cap may drop it here
  ServerNode a({}, 0, limits);
  RawSocket lazy(a.port, "127.0.0.50");
  int small = 4096;
  ::setsockopt(lazy.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  lazy.send(goodHandshake(500));
  ASSERT_TRUE(a.waitFor([&] { return a.server->getIncomingConnectionsCount() == 1; }));
  const BinaryArray chunk(256 * 1024, 7);
  bool dropped = a.waitFor([&] {
    a.server->relayNotifyToAll(TEST_NOTIFY, chunk, nullptr);
    return a.server->getIncomingConnectionsCount() == 0;
  });
  EXPECT_TRUE(dropped) << "a peer that reads nothing kept its growing queue";
}

}  // namespace
