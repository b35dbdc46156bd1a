#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <regex>
#include <thread>

#include "Logging/ConsoleLogger.h"
#include "chain/TestLogger.h"
#include "P2p/LevinProtocol.h"
#include "P2p/P2pNodeConfig.h"
#include "p2p/KvMessage.h"
#include "p2p/NodeServer.h"
#include "p2p/P2pMessages.h"
#include "p2p-node/PeerFrames.h"
#include "rpc/DispatcherThread.h"
#include "rpc/RawSocket.h"

using namespace Quorvel;
using TestSupport::DispatcherThread;
using TestSupport::RawSocket;

namespace {

const uint32_t TEST_NOTIFY = 2001;
const uint32_t TEST_TRANSACTION = 2002;
const uint32_t TEST_ANSWER = 2004;
const uint32_t TEST_OUT_OF_MEMORY = 2998;
const uint32_t TEST_MALFORMED = 2999;

// Counts opened connections and collects test notifications (each makes its sender useful, as
// a block for the chain would; a TEST_TRANSACTION as a pool transaction would); a TEST_MALFORMED
// message is a malformed body, a TEST_OUT_OF_MEMORY one runs the node out of memory. A peer that
// claims a longer chain than ours is asked for it at its handshake, and its TEST_ANSWER is the
// answer; an answer nobody asked for is malformed.
class FakeProtocol : public IPeerProtocol {
public:
  CORE_SYNC_DATA getSyncData() override { return CORE_SYNC_DATA{7, Crypto::Hash()}; }
  bool processSyncData(const CORE_SYNC_DATA& data, QuorvelConnectionContext& context, bool initial) override {
    lastHeight = data.current_height;
    if (initial && data.current_height > 7) {
      context.m_awaiting_since_ns = System::Dispatcher::monotonicNow();
    }
    return true;
  }
  bool answersRequest(uint32_t command) const override { return command == TEST_ANSWER; }
  int handleCommand(bool isNotify, uint32_t command, const BinaryArray& in, BinaryArray& out,
                    QuorvelConnectionContext& context, bool& handled) override {
    handled = command == TEST_NOTIFY || command == TEST_TRANSACTION || command == TEST_MALFORMED ||
              command == TEST_ANSWER;
    if (command == TEST_MALFORMED) {
      throw std::runtime_error("malformed body");
    }
    if (command == TEST_OUT_OF_MEMORY) {
      handled = true;
      throw std::bad_alloc();
    }
    if (command == TEST_ANSWER) {
      if (context.m_awaiting_since_ns == 0) {
        throw std::runtime_error("answer not asked for");
      }
      context.m_awaiting_since_ns = 0;
      answers.push_back(in.size());
      return 0;
    }
    if (handled && isNotify) {
      received.emplace_back(in.begin(), in.end());
      (command == TEST_TRANSACTION ? context.m_last_transaction_ns : context.m_last_block_ns) =
          System::Dispatcher::monotonicNow();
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
  std::vector<size_t> answers;  // sizes of the answers received
};

// Shows errors on the console and keeps every line at INFO or above, for tests that check what
// the node says when it drops a peer. Thread-safe.
class RecordingLogger : public Logging::ILogger {
public:
  void operator()(const std::string& category, Logging::Level level, boost::posix_time::ptime time,
                  const std::string& body) override {
    console(category, level, time, body);
    if (level <= Logging::INFO) {
      std::lock_guard<std::mutex> lock(mutex);
      lines.push_back(body);
    }
  }
  // The lines kept that contain every one of `texts`.
  std::vector<std::string> linesWith(std::initializer_list<std::string> texts) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> found;
    for (const auto& line : lines) {
      if (std::all_of(texts.begin(), texts.end(),
                      [&line](const std::string& text) { return line.find(text) != std::string::npos; })) {
        found.push_back(line);
      }
    }
    return found;
  }

private:
  Logging::ConsoleLogger console{Logging::ERROR};
  std::mutex mutex;
  std::vector<std::string> lines;
};

// One node server with a fake protocol running on its own thread.
struct ServerNode {
  // The server logs to `log` when given, otherwise its errors to the console.
  explicit ServerNode(std::vector<NetworkAddress> exclusive = {}, uint16_t bindPort = 0,
                      NodeServer::Limits limits = fastLimits(), Logging::ILogger* log = nullptr) {
    thread.reset(new DispatcherThread(
        [this, exclusive, limits, bindPort, log](System::Dispatcher& dispatcher) {
          server.reset(new NodeServer(dispatcher, protocol, log != nullptr ? *log : logger));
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

  RecordingLogger logger;
  FakeProtocol protocol;
  std::unique_ptr<NodeServer> server;
  std::unique_ptr<System::ContextGroup> runner;
  std::unique_ptr<DispatcherThread> thread;
  uint16_t port = 0;
};

using PeerFrames::frame;

std::string goodHandshake(uint64_t peerId) {
  return PeerFrames::handshake(peerId);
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
      // Our own failure ends the connection but is not held against the peer.
      {"node out of memory handling a message",
       goodHandshake(1006) + frame(TEST_OUT_OF_MEMORY, BinaryArray{}, false), false},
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
  // Their range holds every slot, so newcomers from it take none of them.
  for (int i = 0; i < 10; ++i) {
    RawSocket extra(a.port, "127.0.0.31");
    extra.send(goodHandshake(310 + i));
    bool closed = false;
    std::string answer = extra.readUntilClosed(std::chrono::milliseconds(5000), closed);
    EXPECT_TRUE(closed && answer.empty());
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

namespace {

// Frame limits by the state of the connection: before the handshake a frame is small, so a
// stranger cannot make the node read (and hold) a large body; after it, blocks fit.
TEST(NodeServerTest, framesBeforeTheHandshakeAreSmallAndOversizedOnesBanTheSender) {
  ServerNode a;
  const uint64_t handshakeLimit = NodeServer::Limits().maxHandshakeFrameBytes;
  struct Case {
    const char* name;
    uint64_t declared;
    bool refused;
  };
  const Case cases[] = {
      {"one byte above the handshake limit", handshakeLimit + 1, true},
      {"a block-sized body", 8 * 1024 * 1024, true},
      {"the largest frame of all", LevinProtocol::MAX_BODY_SIZE, true},
  };
  int source = 60;
  for (const auto& c : cases) {
    std::string address = "127.0.0." + std::to_string(source++);
    {
      RawSocket hostile(a.port, address.c_str());
      // The header alone, and a little of the body: the old limit would wait for the rest.
      hostile.send(frame(P2P_COMMAND_HANDSHAKE, BinaryArray(1000, 1), true, c.declared));
      bool closed = false;
      hostile.readUntilClosed(std::chrono::milliseconds(2000), closed);
      EXPECT_EQ(c.refused, closed) << c.name;
    }
    RawSocket again(a.port, address.c_str());
    again.send(goodHandshake(6000 + source));
    bool closed = false;
    std::string answer = again.readUntilClosed(std::chrono::milliseconds(1000), closed);
    EXPECT_TRUE(closed && answer.empty()) << c.name << ": the sender was not banned";
  }
  EXPECT_EQ(0u, a.call([&] { return a.server->getReceivingBytesPeak(); }) > handshakeLimit ? 1u : 0u)
      << "a pre-handshake frame above the limit was admitted";
}

// Frame bodies of all peers together stay within the total; a frame that does not fit waits
// and is served once others are handled.
TEST(NodeServerTest, framesOfAllPeersTogetherStayWithinTheTotal) {
  NodeServer::Limits limits = ServerNode::fastLimits();
  limits.maxReceivingBytesTotal = 4 * 1024 * 1024;
  limits.frameShareBytes = 1024 * 1024;  // the frames below are above a peer's share
  limits.timedSyncInterval = std::chrono::seconds(5);
  ServerNode a({}, 0, limits);
  const size_t bodySize = 3 * 1024 * 1024;
  const std::string body = frame(TEST_NOTIFY, BinaryArray(bodySize, 'q'), false);
  std::vector<std::unique_ptr<RawSocket>> senders;
  for (int i = 0; i < 3; ++i) {
    std::string address = "127.0.0." + std::to_string(70 + i);
    senders.emplace_back(new RawSocket(a.port, address.c_str()));
    senders.back()->send(goodHandshake(700 + i));
  }
  ASSERT_TRUE(a.waitFor([&] { return a.server->getIncomingConnectionsCount() == 3; }));
  // Every sender declares its 3 MiB and sends half of it.
  for (auto& sender : senders) {
    sender->send(body.substr(0, 33 + bodySize / 2));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(a.call([&] { return a.server->getReceivingBytes(); }), limits.maxReceivingBytesTotal);
  for (auto& sender : senders) {
    sender->send(body.substr(33 + bodySize / 2));
  }
  EXPECT_TRUE(a.waitFor([&] { return a.protocol.received.size() == 3; })) << "a waiting frame was never served";
  EXPECT_LE(a.call([&] { return a.server->getReceivingBytesPeak(); }), limits.maxReceivingBytesTotal);
  EXPECT_EQ(3u, a.call([&] { return a.server->getIncomingConnectionsCount(); }));
}

// The incoming limit holds for a burst of connections accepted before any of them has been
// served.
TEST(NodeServerTest, incomingLimitHoldsForABurstOfConnections) {
  ServerNode a;  // at most 4 incoming
  const int burst = 120;
  std::vector<std::unique_ptr<RawSocket>> peers;
  for (int i = 0; i < burst; ++i) {
    std::string address = "127.0." + std::to_string(1 + i / 200) + "." + std::to_string(2 + i % 200);
    peers.emplace_back(new RawSocket(a.port, address.c_str()));
  }
  for (int i = 0; i < burst; ++i) {
    peers[i]->send(goodHandshake(9000 + i));
  }
  int answered = 0;
  for (auto& peer : peers) {
    std::string answer = peer->readUntil("payload_data", std::chrono::milliseconds(20));
    answered += answer.find("payload_data") != std::string::npos ? 1 : 0;
  }
  // Late answers would still come in: give them time, then count again.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (auto& peer : peers) {
    std::string answer = peer->readUntil("payload_data", std::chrono::milliseconds(1));
    answered += answer.find("payload_data") != std::string::npos ? 1 : 0;
  }
  EXPECT_LE(answered, 4) << "handshakes answered beyond the incoming limit";
  EXPECT_LE(a.call([&] { return a.server->getIncomingConnectionsCount(); }), 4u);
}

// Two nodes that list each other end with one connection, the one the lower peer id dialled,
// and stop reconnecting.
TEST(NodeServerTest, nodesListingEachOtherSettleOnOneConnection) {
  uint16_t portX = ServerNode().port;
  uint16_t portY = ServerNode().port;
  ServerNode x({NetworkAddress{0x0100007f, portY}}, portX);
  ServerNode y({NetworkAddress{0x0100007f, portX}}, portY);
  auto settled = [&] {
    return x.call([&] { return x.server->getConnectionsCount(); }) == 1 &&
           y.call([&] { return y.server->getConnectionsCount(); }) == 1;
  };
  bool single = false;
  for (int i = 0; i < 250 && !single; ++i) {
    single = settled();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(single) << "no single connection between the two within 5 s";
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  int openedX = x.call([&] { return x.protocol.opened; });
  int openedY = y.call([&] { return y.protocol.opened; });
  // At a connect retry of 100 ms a flapping pair opens many connections in two seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_EQ(openedX, x.call([&] { return x.protocol.opened; })) << "x kept reconnecting";
  EXPECT_EQ(openedY, y.call([&] { return y.protocol.opened; })) << "y kept reconnecting";
  EXPECT_TRUE(settled());
  // Which of the two dials survives depends on timing (a dial that meets no other connection is
  // simply kept); what must hold is that both sides keep the same one.
  size_t outgoingX = x.call([&] { return x.server->getOutgoingConnectionsCount(); });
  size_t outgoingY = y.call([&] { return y.server->getOutgoingConnectionsCount(); });
  EXPECT_EQ(1u, outgoingX + outgoingY) << "the two nodes kept different connections";
}

// A peer that leaves an outstanding request of the protocol unanswered is dropped, even while it
// keeps the connection busy otherwise.
class AwaitingProtocol : public FakeProtocol {
public:
  bool processSyncData(const CORE_SYNC_DATA& data, QuorvelConnectionContext& context, bool initial) override {
    if (initial) {
      context.m_awaiting_since_ns = System::Dispatcher::monotonicNow();
    }
    return FakeProtocol::processSyncData(data, context, initial);
  }
};

TEST(NodeServerTest, peerThatDoesNotAnswerARequestIsDropped) {
  AwaitingProtocol protocol;
  Logging::ConsoleLogger logger{Logging::ERROR};
  NodeServer::Limits limits = ServerNode::fastLimits();
  limits.timedSyncInterval = std::chrono::seconds(30);
  limits.requestTimeout = std::chrono::milliseconds(500);
  std::unique_ptr<NodeServer> server;
  std::unique_ptr<System::ContextGroup> runner;
  uint16_t port = 0;
  DispatcherThread thread(
      [&](System::Dispatcher& dispatcher) {
        server.reset(new NodeServer(dispatcher, protocol, logger));
        server->setLimits(limits);
        NetNodeConfig config;
        config.setBindIp("127.0.0.1");
        config.setTestnet(true);
        ASSERT_TRUE(server->init(config));
        port = server->getPort();
        runner.reset(new System::ContextGroup(dispatcher));
        runner->spawn([&] { server->run(); });
      },
      [&] {
        server->sendStopSignal();
        runner->wait();
        runner.reset();
        server.reset();
      });
  RawSocket busy(port, "127.0.0.80");
  busy.send(goodHandshake(800));
  bool closed = false;
  // Pings keep it from looking idle; only the unanswered request can end it.
  for (int i = 0; i < 40 && !closed; ++i) {
    if (!busy.send(frame(P2P_COMMAND_PING, BinaryArray{}, true))) {
      closed = true;
      break;
    }
    busy.readUntilClosed(std::chrono::milliseconds(100), closed);
  }
  EXPECT_TRUE(closed) << "a peer that never answered was kept for 4 s";
}

}  // namespace

namespace {

// A listening socket a test accepts from by hand, to play a peer the server dials.
class RawListener {
public:
  RawListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("RawListener: no listening socket");
    }
    port = ntohs(address.sin_port);
  }
  ~RawListener() { ::close(fd); }
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  // The next connection within `limit`, or -1.
  int accept(std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) {
      return -1;
    }
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }

  NetworkAddress address() const { return NetworkAddress{0x0100007f, port}; }

  int fd = -1;
  uint16_t port = 0;
};

NodeServer::Limits slowHandshakeLimits() {
  NodeServer::Limits limits = ServerNode::fastLimits();
  limits.timedSyncInterval = std::chrono::milliseconds(300);
  limits.handshakeTimeout = std::chrono::milliseconds(4000);
  return limits;
}

// Before its handshake is complete a peer gets no request, whichever side dialled: a timed sync
// to a peer still waiting for a slow handshake answer reads as a protocol break there.
TEST(NodeServerTest, noRequestReachesAPeerBeforeItsHandshakeIsComplete) {
  const auto quiet = std::chrono::milliseconds(1200);  // four timed-sync intervals
  {
    ServerNode a({}, 0, slowHandshakeLimits());
    RawSocket slow(a.port, "127.0.0.90");
    PeerFrames::ReceivedFrame received;
    EXPECT_FALSE(PeerFrames::readFrame(slow.get(), received, quiet))
        << "the accepting side sent command " << received.command << " before the handshake";
    ASSERT_TRUE(slow.send(goodHandshake(900)));
    ASSERT_TRUE(PeerFrames::readFrame(slow.get(), received, std::chrono::milliseconds(5000)));
    EXPECT_EQ(P2P_COMMAND_HANDSHAKE, received.command);
    EXPECT_TRUE(received.reply);
  }
  {
    RawListener listener;
    ServerNode b({listener.address()}, 0, slowHandshakeLimits());
    int dialled = listener.accept(std::chrono::milliseconds(5000));
    ASSERT_GE(dialled, 0) << "the server did not dial its exclusive peer";
    PeerFrames::ReceivedFrame received;
    ASSERT_TRUE(PeerFrames::readFrame(dialled, received, std::chrono::milliseconds(5000)));
    EXPECT_EQ(P2P_COMMAND_HANDSHAKE, received.command);
    EXPECT_FALSE(received.reply);
    // A slow answer: nothing but the handshake may have come meanwhile.
    EXPECT_FALSE(PeerFrames::readFrame(dialled, received, quiet))
        << "the dialling side sent command " << received.command << " before the handshake answer";
    COMMAND_HANDSHAKE_response response;
    P2pNodeConfig testnet;
    testnet.setTestnet(true);
    response.node_data.network_id = testnet.getNetworkId();
    response.node_data.version = 1;
    response.node_data.peer_id = 901;
    response.payload_data.current_height = 3;
    Quorvel::BinaryArray body = storeToKv(response);
    std::string answer = frame(P2P_COMMAND_HANDSHAKE, body, false);
    answer[25] = 2;  // a reply
    ASSERT_EQ(static_cast<ssize_t>(answer.size()), ::send(dialled, answer.data(), answer.size(), MSG_NOSIGNAL));
    EXPECT_TRUE(b.waitFor([&] { return b.server->getOutgoingConnectionsCount() == 1; }))
        << "a slow but sound handshake answer was refused";
    ::close(dialled);
  }
}

// A dialled peer that never answers the handshake is dropped at the time-out and dialled again:
// slowness is no reason for a ban.
TEST(NodeServerTest, aHandshakeNotAnsweredInTimeIsDroppedWithoutABan) {
  NodeServer::Limits limits = ServerNode::fastLimits();
  limits.handshakeTimeout = std::chrono::milliseconds(600);
  RawListener listener;
  ServerNode b({listener.address()}, 0, limits);
  int first = listener.accept(std::chrono::milliseconds(5000));
  ASSERT_GE(first, 0) << "the server did not dial its exclusive peer";
  PeerFrames::ReceivedFrame received;
  ASSERT_TRUE(PeerFrames::readUntilCommand(first, P2P_COMMAND_HANDSHAKE, received, std::chrono::milliseconds(5000)));
  // Drained until the server closes its side at the time-out.
  char buffer[4096];
  pollfd p{first, POLLIN, 0};
  bool closedByServer = false;
  for (int i = 0; i < 100 && !closedByServer; ++i) {
    if (::poll(&p, 1, 100) > 0) {
      closedByServer = ::recv(first, buffer, sizeof(buffer), 0) <= 0;
    }
  }
  EXPECT_TRUE(closedByServer) << "an unanswered handshake was kept for 10 s";
  ::close(first);
  int second = listener.accept(std::chrono::milliseconds(10000));
  EXPECT_GE(second, 0) << "the server did not dial the slow peer again (banned?)";
  EXPECT_FALSE(b.call([&] { return b.server->isBanned(0x0100007f); }));
  if (second >= 0) {
    ::close(second);
  }
}

}  // namespace

namespace {

// The frame budget scaled down: 8 MiB in all, 1 MiB of it a peer's own share.
NodeServer::Limits smallBudgetLimits(std::chrono::milliseconds timedSyncInterval) {
  NodeServer::Limits limits = ServerNode::fastLimits();
  limits.maxIncoming = 8;
  limits.maxReceivingBytesTotal = 8 * 1024 * 1024;
  limits.frameShareBytes = 1024 * 1024;
  limits.timedSyncInterval = timedSyncInterval;
  limits.handshakeTimeout = std::chrono::milliseconds(2000);
  return limits;
}

std::string header(uint32_t command, uint64_t declared) {
  return frame(command, BinaryArray{}, false, declared);
}

// Two peers announce bodies that together are the whole budget, and send nothing more: an
// announcement holds nothing, so handshakes, small frames and frames within a peer's share all
// go on at once.
TEST(NodeServerTest, announcedBodiesHoldNothingAndNothingSmallWaitsBehindThem) {
  ServerNode a({}, 0, smallBudgetLimits(std::chrono::seconds(30)));  // no peer goes idle here
  RawSocket honest(a.port, "127.0.0.110");
  ASSERT_TRUE(honest.send(goodHandshake(1100)));
  ASSERT_TRUE(a.waitFor([&] { return a.server->getIncomingConnectionsCount() == 1; }));
  RawSocket stallerA(a.port, "127.0.0.111");
  RawSocket stallerB(a.port, "127.0.0.112");
  ASSERT_TRUE(stallerA.send(goodHandshake(1101) + header(TEST_NOTIFY, 6 * 1024 * 1024)));
  ASSERT_TRUE(stallerB.send(goodHandshake(1102) + header(TEST_NOTIFY, 2 * 1024 * 1024)));
  ASSERT_TRUE(a.waitFor([&] { return a.server->getIncomingConnectionsCount() == 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // both headers are read

  RawSocket newcomer(a.port, "127.0.0.113");
  ASSERT_TRUE(newcomer.send(goodHandshake(1103)));
  EXPECT_NE(std::string::npos, newcomer.readUntil("payload_data", std::chrono::milliseconds(5000)).find("payload_data"))
      << "a handshake waited behind announced bodies";

  ASSERT_TRUE(honest.send(frame(TEST_NOTIFY, BinaryArray(100, 's'), false)));
  ASSERT_TRUE(honest.send(frame(TEST_NOTIFY, BinaryArray(900 * 1024, 'm'), false)));
  EXPECT_TRUE(a.waitFor([&] { return a.protocol.received.size() == 2; }))
      << "frames within a peer's share waited behind announced bodies";
  // What the two announcements hold: at most a slice each, not what they announced.
  EXPECT_LT(a.call([&] { return a.server->getReceivingBytes(); }), 2 * LevinProtocol::BODY_SLICE + 1);
  EXPECT_EQ(4u, a.call([&] { return a.server->getIncomingConnectionsCount(); }));
}

// A body is charged as it arrives, not as announced.
TEST(NodeServerTest, aBodyIsChargedAsItArrives) {
  ServerNode a({}, 0, smallBudgetLimits(std::chrono::seconds(30)));
  const size_t declared = 6 * 1024 * 1024;
  const std::string whole = frame(TEST_NOTIFY, BinaryArray(declared, 'h'), false);
  RawSocket sender(a.port, "127.0.0.115");
  ASSERT_TRUE(sender.send(goodHandshake(1150) + whole.substr(0, 33 + declared / 4)));
  ASSERT_TRUE(a.waitFor([&] { return a.server->getReceivingBytes() >= declared / 4; }));
  EXPECT_LE(a.call([&] { return a.server->getReceivingBytes(); }), declared / 4 + LevinProtocol::BODY_SLICE);
  ASSERT_TRUE(sender.send(whole.substr(33 + declared / 4)));
  ASSERT_TRUE(a.waitFor([&] { return a.protocol.received.size() == 1; }));
  EXPECT_EQ(declared, a.call([&] { return a.protocol.received[0].size(); }));
}

// Peers that announce bodies and do not deliver them are dropped at their deadline, not banned
// (slowness is no protocol break); a peer whose large frame waited behind them meanwhile is not
// judged by the time it waited.
TEST(NodeServerTest, announcingWithoutDeliveringIsPenalisedAndWaitingBehindItIsNot) {
  // Idle limit: two intervals and a second, 7 s; the set-up below must take less, even under a
  // sanitizer on a loaded machine.
  ServerNode a({}, 0, smallBudgetLimits(std::chrono::milliseconds(3000)));
  RawSocket honest(a.port, "127.0.0.120");
  ASSERT_TRUE(honest.send(goodHandshake(1200)));
  ASSERT_TRUE(a.waitFor([&] { return a.server->getIncomingConnectionsCount() == 1; }));
  // The honest peer's wait for its next frame began before the stallers announced theirs.
  {
    RawSocket stallerA(a.port, "127.0.0.121");
    RawSocket stallerB(a.port, "127.0.0.122");
    ASSERT_TRUE(stallerA.send(goodHandshake(1201) + header(TEST_NOTIFY, 6 * 1024 * 1024)));
    ASSERT_TRUE(stallerB.send(goodHandshake(1202) + header(TEST_NOTIFY, 2 * 1024 * 1024)));
    ASSERT_TRUE(a.waitFor([&] { return a.server->getIncomingConnectionsCount() == 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const size_t large = 3 * 1024 * 1024;
    ASSERT_TRUE(honest.send(frame(TEST_NOTIFY, BinaryArray(large, 'l'), false)));
    bool delivered = false;
    for (int i = 0; i < 2500 && !delivered; ++i) {  // up to 50 s
      delivered = a.call([&] { return a.protocol.received.size() == 1; });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(delivered) << "a frame that waited behind announced bodies was never read";
    bool closed = false;
    stallerA.readUntilClosed(std::chrono::milliseconds(30000), closed);
    EXPECT_TRUE(closed) << "a peer that announced a body and stopped was kept";
    stallerB.readUntilClosed(std::chrono::milliseconds(30000), closed);
    EXPECT_TRUE(closed) << "a peer that announced a body and stopped was kept";
  }
  uint64_t againId = 1210;
  for (const char* address : {"127.0.0.121", "127.0.0.122"}) {
    RawSocket again(a.port, address);
    again.send(goodHandshake(againId++));
    EXPECT_NE(std::string::npos,
              again.readUntil("payload_data", std::chrono::milliseconds(5000)).find("payload_data"))
        << address << ": a peer that announced and did not deliver was banned";
  }
}

}  // namespace

namespace {

// When every incoming slot is taken, a newcomer takes the slot of a peer that has given nothing,
// from the most crowded address range; a peer that gave something, and one alone in its range
// while others share one, stay.
TEST(NodeServerTest, fullIncomingSlotsMakeRoomByDroppingTheLeastUsefulPeer) {
  NodeServer::Limits limits = ServerNode::fastLimits();  // 4 incoming
  limits.timedSyncInterval = std::chrono::seconds(30);    // nobody goes idle within the test
  limits.protectRanges = 0;
  limits.protectTransactionSenders = 0;
  limits.protectFastest = 0;
  limits.protectLongest = 0;
  ServerNode a({}, 0, limits);
  RawSocket useful(a.port, "127.0.3.1");
  ASSERT_TRUE(useful.send(goodHandshake(1300) + frame(TEST_NOTIFY, BinaryArray{'u'}, false)));
  RawSocket crowdedA(a.port, "127.0.1.1");
  RawSocket crowdedB(a.port, "127.0.1.2");
  RawSocket lone(a.port, "127.0.2.1");
  ASSERT_TRUE(crowdedA.send(goodHandshake(1301)));
  ASSERT_TRUE(crowdedB.send(goodHandshake(1302)));
  ASSERT_TRUE(lone.send(goodHandshake(1303)));
  ASSERT_TRUE(a.waitFor([&] {
    return a.server->getIncomingConnectionsCount() == 4 && a.protocol.received.size() == 1;
  }));
  for (RawSocket* peer : {&useful, &crowdedA, &crowdedB, &lone}) {
    peer->readUntil("payload_data", std::chrono::milliseconds(2000));  // their handshake answers
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // past the grace

  auto stillOpen = [](RawSocket& peer) {
    bool closed = false;
    peer.readUntilClosed(std::chrono::milliseconds(300), closed);
    return !closed;
  };
  RawSocket newcomer(a.port, "127.0.4.1");
  ASSERT_TRUE(newcomer.send(goodHandshake(1304)));
  EXPECT_NE(std::string::npos, newcomer.readUntil("payload_data", std::chrono::milliseconds(5000)).find("payload_data"))
      << "a newcomer was refused while peers that gave nothing held every slot";
  bool closedA = false;
  bool closedB = false;
  for (int i = 0; i < 25 && !closedA && !closedB; ++i) {
    closedA = !stillOpen(crowdedA);
    closedB = !closedA && !stillOpen(crowdedB);
  }
  EXPECT_TRUE(closedA || closedB) << "no peer of the crowded range made room";
  EXPECT_TRUE(stillOpen(useful)) << "a peer that gave something was dropped";
  EXPECT_TRUE(stillOpen(lone)) << "a peer alone in its range was dropped before a crowded one";
  EXPECT_TRUE(stillOpen(newcomer));
  EXPECT_EQ(4u, a.call([&] { return a.server->getIncomingConnectionsCount(); }));
}

}  // namespace

namespace {

// Sends `data` at about `bytesPerSecond`, in pieces, until it is all sent, `most` passes or the
// server closes the connection (what it sends meanwhile is read and dropped); true when all of
// it went out and the connection was still open.
bool sendAtRate(RawSocket& peer, const std::string& data, size_t bytesPerSecond,
                std::chrono::milliseconds most) {
  const size_t piece = 16 * 1024;
  const auto start = std::chrono::steady_clock::now();
  for (size_t sent = 0; sent < data.size();) {
    bool closed = false;
    peer.readUntilClosed(std::chrono::milliseconds(0), closed);
    if (closed || std::chrono::steady_clock::now() - start > most) {
      return false;
    }
    const size_t size = std::min(piece, data.size() - sent);
    if (!peer.send(data.substr(sent, size))) {
      return false;
    }
    sent += size;
    // Paced from the start, so a late wake-up is made up by the next pieces.
    std::this_thread::sleep_until(start + std::chrono::microseconds(sent * 1000000 / bytesPerSecond));
  }
  bool closed = false;
  peer.readUntilClosed(std::chrono::milliseconds(0), closed);
  return !closed;
}

// True when a peer from `address` gets a handshake answer: its address is not banned.
bool servedFrom(const ServerNode& node, const char* address, uint64_t peerId) {
  RawSocket again(node.port, address);
  again.send(goodHandshake(peerId));
  return again.readUntil("payload_data", std::chrono::milliseconds(5000)).find("payload_data") !=
         std::string::npos;
}

// A frame body is judged by the rate it arrives at, not by a deadline for the whole frame: one
// that keeps arriving at the least rate or faster is read however long it takes; a slower one,
// or one that stops, is dropped, and never banned: slowness is no protocol break.
TEST(NodeServerTest, aFrameIsJudgedByTheRateItArrivesAtAndASlowOneIsDroppedWithoutABan) {
  NodeServer::Limits limits = ServerNode::fastLimits();
  limits.timedSyncInterval = std::chrono::milliseconds(500);  // idle limit 2 s
  limits.minFrameRate = 64 * 1024;
  ServerNode a({}, 0, limits);
  const size_t bodySize = 1024 * 1024;
  const std::string whole = frame(TEST_NOTIFY, BinaryArray(bodySize, 'r'), false);
  struct Case {
    const char* name;
    size_t rate;    // bytes per second
    size_t before;  // frame bytes sent before the sender stops
    bool read;
  };
  const Case cases[] = {
      {"four times the least rate: 4 s, twice the idle limit", 256 * 1024, whole.size(), true},
      {"half the least rate", 32 * 1024, whole.size(), false},
      {"half the body at once, then nothing", 64 * 1024 * 1024, 33 + bodySize / 2, false},
  };
  int source = 130;
  uint64_t peerId = 1300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string address = "127.0.0." + std::to_string(source++);
    const size_t receivedBefore = a.call([&] { return a.protocol.received.size(); });
    {
      RawSocket sender(a.port, address.c_str());
      ASSERT_TRUE(sender.send(goodHandshake(peerId++)));
      ASSERT_NE(std::string::npos,
                sender.readUntil("payload_data", std::chrono::milliseconds(5000)).find("payload_data"));
      bool allSent = sendAtRate(sender, whole.substr(0, c.before), c.rate, std::chrono::seconds(20));
      if (c.read) {
        EXPECT_TRUE(allSent) << "the connection was closed while the body kept arriving at the least rate";
        EXPECT_TRUE(a.waitFor([&] { return a.protocol.received.size() == receivedBefore + 1; }))
            << "a body arriving steadily was not read";
      } else {
        bool closed = false;
        sender.readUntilClosed(std::chrono::milliseconds(15000), closed);
        EXPECT_TRUE(closed) << "a body arriving too slowly was read on for 15 s";
        EXPECT_EQ(receivedBefore, a.call([&] { return a.protocol.received.size(); }));
      }
    }
    EXPECT_TRUE(servedFrom(a, address.c_str(), peerId++)) << "a slow sender was banned";
  }
}

// A handshaken peer that breaks the framing is banned, and the node says why.
TEST(NodeServerTest, aHandshakenPeerBreakingTheFramingIsBannedAndTheNodeSaysWhy) {
  ServerNode a;
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"bad signature", frame(TEST_NOTIFY, BinaryArray(10, 1), false, UINT64_MAX, 0x1234)},
      {"body above what its command can need", frame(TEST_NOTIFY, {}, false, 100000001)},
  };
  int source = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string address = "127.0.0." + std::to_string(source++);
    {
      RawSocket hostile(a.port, address.c_str());
      ASSERT_TRUE(hostile.send(goodHandshake(6000 + source)));
      ASSERT_NE(std::string::npos,
                hostile.readUntil("payload_data", std::chrono::milliseconds(5000)).find("payload_data"));
      hostile.send(c.bytes);
      bool closed = false;
      hostile.readUntilClosed(std::chrono::milliseconds(5000), closed);
      EXPECT_TRUE(closed) << "connection stayed open";
    }
    EXPECT_FALSE(servedFrom(a, address.c_str(), 6100 + source)) << "not banned";
    EXPECT_EQ(1u, a.logger.linesWith({"peer " + address + ":", "broke"}).size()) << "no INFO line said why";
  }
}

// Shrinks the send buffer of the node's end of `peer`'s connection (the node runs in this
// process), so that what the node sends leaves its writes about as fast as the peer reads: a
// real slow link is the same with any buffer once the message outgrows it. False when the node's
// end is not found.
bool shrinkNodeSendBuffer(const RawSocket& peer, int bytes) {
  sockaddr_in own{};
  socklen_t length = sizeof(own);
  if (::getsockname(peer.get(), reinterpret_cast<sockaddr*>(&own), &length) != 0) {
    return false;
  }
  DIR* fds = ::opendir("/proc/self/fd");
  bool found = false;
  while (fds != nullptr && !found) {
    dirent* entry = ::readdir(fds);
    if (entry == nullptr) {
      break;
    }
    const int fd = std::atoi(entry->d_name);
    sockaddr_in remote{};
    socklen_t remoteLength = sizeof(remote);
    if (fd > 2 && fd != peer.get() && ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLength) == 0 &&
        remote.sin_family == AF_INET && remote.sin_addr.s_addr == own.sin_addr.s_addr &&
        remote.sin_port == own.sin_port) {
      found = ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes)) == 0;
    }
  }
  if (fds != nullptr) {
    ::closedir(fds);
  }
  return found;
}

// What a peer reading frames at a given rate saw: a raw reader of its own, so that the node's
// bytes leave only as fast as the peer takes them.
struct PacedReading {
  size_t bytes = 0;                // read from the node
  size_t messages = 0;             // whole frames of the awaited size
  size_t timedSyncsAfter = 0;      // timed-sync requests of the node read after such a frame
  bool closed = false;             // the node closed the connection
  std::vector<std::string> dropLines;  // what the node said of this peer's drop by the end
};

// Reads from `peer` at `rate` bytes per second until `readBefore` bytes, then reads no more;
// sends a timed sync every `syncEvery` throughout, as a live node does. Stops when the node
// closes, when a frame of `messageSize` has come and then `syncsWanted` timed syncs over at least
// `syncsWanted` intervals, or after `most`.
PacedReading readAtRate(RawSocket& peer, size_t rate, size_t readBefore, size_t messageSize, size_t syncsWanted,
                        std::chrono::milliseconds syncEvery, std::chrono::milliseconds most) {
  using Clock = std::chrono::steady_clock;
  COMMAND_TIMED_SYNC_request request;
  request.payload_data.current_height = 7;
  const std::string timedSync = frame(P2P_COMMAND_TIMED_SYNC, storeToKv(request), true);
  PacedReading out;
  std::string buffer;
  const auto start = Clock::now();
  auto nextSync = start;
  Clock::time_point messageAt{};
  while (!out.closed && Clock::now() - start < most &&
         (out.messages == 0 || out.timedSyncsAfter < syncsWanted || Clock::now() < messageAt + syncEvery * syncsWanted)) {
    auto now = Clock::now();
    if (now >= nextSync) {
      out.closed = !peer.send(timedSync);
      nextSync += syncEvery;
      continue;
    }
    auto until = nextSync;
    if (out.bytes < readBefore) {
      // Paced from the start, so a late wake-up is made up by the next reads.
      until = std::min(until, start + std::chrono::microseconds(out.bytes * 1000000 / rate));
    }
    pollfd p{peer.get(), static_cast<short>(POLLRDHUP | (until <= now ? POLLIN : 0)), 0};
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    if (::poll(&p, 1, until <= now ? 50 : static_cast<int>(wait) + 1) <= 0) {
      continue;
    }
    if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 && (p.revents & POLLIN) == 0) {
      out.closed = true;
      break;
    }
    if ((p.revents & POLLIN) == 0) {
      continue;
    }
    char chunk[4096];
    const ssize_t got = ::recv(peer.get(), chunk, std::min(sizeof(chunk), readBefore - out.bytes), 0);
    if (got <= 0) {
      out.closed = true;
      break;
    }
    out.bytes += static_cast<size_t>(got);
    buffer.append(chunk, static_cast<size_t>(got));
    for (;;) {
      if (buffer.size() < 33) {
        break;
      }
      uint64_t length = 0;
      uint32_t command = 0;
      for (size_t i = 0; i < 8; ++i) {
        length |= static_cast<uint64_t>(static_cast<uint8_t>(buffer[8 + i])) << (8 * i);
      }
      for (size_t i = 0; i < 4; ++i) {
        command |= static_cast<uint32_t>(static_cast<uint8_t>(buffer[17 + i])) << (8 * i);
      }
      if (buffer.size() < 33 + length) {
        break;
      }
      if (length == messageSize) {
        ++out.messages;
        messageAt = Clock::now();
      } else if (command == P2P_COMMAND_TIMED_SYNC && buffer[16] == 1 && out.messages != 0) {
        ++out.timedSyncsAfter;
      }
      buffer.erase(0, 33 + length);
    }
  }
  return out;
}

// A message sent to a peer is judged by the rate its bytes leave, not by one deadline for the
// whole message: a peer that reads it at the slowest link the node supports (24 KiB/s), or four
// times the least send rate, gets it whole however long it takes, and stays connected through
// the timed syncs after it; one that stops reading, or reads slower than the least send rate, is
// dropped, never banned, and the node says why. The peers' receive buffers and the node's send
// buffers are small, so the kernel holds little of what the peers have not read.
TEST(NodeServerTest, aMessageIsJudgedByTheRateItsBytesLeaveAndASlowReaderIsDroppedWithoutABan) {
  NodeServer::Limits limits = ServerNode::fastLimits();
  // Idle limit 3 s: a loaded machine that holds a reader thread up for a second cuts nobody.
  limits.timedSyncInterval = std::chrono::milliseconds(1000);
  limits.maxIncoming = 8;
  ASSERT_EQ(16u * 1024, limits.minSendRate);
  ServerNode a({}, 0, limits);
  const size_t messageSize = 512 * 1024;
  const size_t frameSize = 33 + messageSize;
  struct Case {
    const char* name;
    size_t rate;        // bytes per second the peer reads at
    size_t readBefore;  // bytes it reads before it stops
    bool kept;
  };
  const Case cases[] = {
      {"24 KiB/s, the slowest link supported: 21 s, seven idle limits", 24 * 1024, SIZE_MAX, true},
      {"four times the least send rate", 64 * 1024, SIZE_MAX, true},
      {"stops reading at a quarter, still sending its timed syncs", 64 * 1024, frameSize / 4, false},
      {"half the least send rate", 8 * 1024, SIZE_MAX, false},
  };
  const size_t count = sizeof(cases) / sizeof(cases[0]);
  std::vector<std::unique_ptr<RawSocket>> peers;
  std::vector<std::string> addresses;
  for (size_t i = 0; i < count; ++i) {
    addresses.push_back("127.0.0." + std::to_string(150 + i));
    peers.emplace_back(new RawSocket(a.port, addresses.back().c_str()));
    int small = 4096;
    ::setsockopt(peers.back()->get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    ASSERT_TRUE(peers.back()->send(goodHandshake(1500 + i)));
    ASSERT_NE(std::string::npos,
              peers.back()->readUntil("payload_data", std::chrono::milliseconds(5000)).find("payload_data"));
    ASSERT_TRUE(shrinkNodeSendBuffer(*peers.back(), 8192));
  }
  ASSERT_TRUE(a.waitFor([&] { return a.server->getIncomingConnectionsCount() == count; }));
  a.call([&] {
    a.server->relayNotifyToAll(TEST_NOTIFY, BinaryArray(messageSize, 'm'), nullptr);
    return 0;
  });
  // Side by side, so the whole table takes as long as its slowest reader.
  std::vector<PacedReading> readings(count);
  std::vector<std::thread> readers;
  for (size_t i = 0; i < count; ++i) {
    readers.emplace_back([&, i] {
      readings[i] = readAtRate(*peers[i], cases[i].rate, cases[i].readBefore, messageSize, 3,
                               std::chrono::milliseconds(300), std::chrono::seconds(60));
      // Taken now: a peer done reading falls silent and is dropped for that.
      readings[i].dropLines = a.logger.linesWith({"peer " + addresses[i] + ":", "dropped"});
    });
  }
  for (auto& reader : readers) {
    reader.join();
  }
  for (size_t i = 0; i < count; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const PacedReading& r = readings[i];
    const auto& dropLines = r.dropLines;
    if (c.kept) {
      EXPECT_FALSE(r.closed) << "dropped after " << r.bytes << " of the " << frameSize << " bytes: "
                             << (dropLines.empty() ? std::string("no line said why") : dropLines[0]);
      EXPECT_EQ(1u, r.messages) << r.bytes << " of the " << frameSize << " bytes read";
      EXPECT_GE(r.timedSyncsAfter, 3u) << "timed syncs read after the message";
      EXPECT_TRUE(dropLines.empty()) << dropLines[0];
    } else {
      EXPECT_TRUE(r.closed) << "kept while reading " << r.bytes << " bytes";
      EXPECT_EQ(0u, r.messages);
      ASSERT_EQ(1u, dropLines.size()) << "lines on its drop";
      EXPECT_NE(std::string::npos, dropLines[0].find("stalled: took")) << dropLines[0];
      EXPECT_NE(std::string::npos, dropLines[0].find("slower than 16384 bytes/s; dropped")) << dropLines[0];
    }
  }
  peers.clear();
  for (size_t i = 0; i < count; ++i) {
    EXPECT_TRUE(servedFrom(a, addresses[i].c_str(), 1510 + i)) << addresses[i] << " was banned";
  }
}

// The node's own busy time is not its peers': a dispatcher held up for longer than the idle limit
// cuts neither a frame arriving meanwhile nor a peer whose next frame came meanwhile.
TEST(NodeServerTest, theNodesOwnBusyTimeIsNotCountedAgainstItsPeers) {
  NodeServer::Limits limits = ServerNode::fastLimits();  // idle limit 1.6 s
  limits.minFrameRate = 64 * 1024;
  ServerNode a({}, 0, limits);
  const std::string whole = frame(TEST_NOTIFY, BinaryArray(1024 * 1024, 'b'), false);
  RawSocket inFrame(a.port, "127.0.0.140");
  RawSocket between(a.port, "127.0.0.141");
  ASSERT_TRUE(inFrame.send(goodHandshake(1400) + whole.substr(0, 33 + 64 * 1024)));
  ASSERT_TRUE(between.send(goodHandshake(1401)));
  ASSERT_TRUE(a.waitFor([&] { return a.server->getIncomingConnectionsCount() == 2; }));
  std::atomic<bool> busy{false};
  std::thread holder([&] {
    a.call([&] {
      busy = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      return 0;
    });
  });
  while (!busy) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(between.send(frame(TEST_NOTIFY, BinaryArray(100, 'w'), false)));
  // Four times the least rate, 3.75 s: before, while and after the dispatcher is held up.
  const bool allSent =
      sendAtRate(inFrame, whole.substr(33 + 64 * 1024), 256 * 1024, std::chrono::seconds(20));
  holder.join();
  EXPECT_TRUE(allSent) << "a frame arriving steadily was cut while the node was busy";
  EXPECT_TRUE(a.waitFor([&] { return a.protocol.received.size() == 2; }))
      << a.call([&] { return a.protocol.received.size(); }) << " of the 2 frames read";
  EXPECT_FALSE(a.call([&] {
    return a.server->isBanned(inet_addr("127.0.0.140")) || a.server->isBanned(inet_addr("127.0.0.141"));
  }));
}

// A body above a peer's share that the protocol awaits (an answer) is read ahead of bodies nobody
// asked for, however many wait or hold the turn, and its wait is not counted against the request's
// time-out. A body put aside keeps its bytes while they fit beside the answer, and is dropped,
// without a ban, only when the answer needs them; bodies nobody asked for are still dropped when
// they stall.
TEST(NodeServerTest, anAnswerIsReadAheadOfBodiesNobodyAskedFor) {
  NodeServer::Limits limits = smallBudgetLimits(std::chrono::milliseconds(3000));  // idle 7 s, 8 MiB
  limits.requestTimeout = std::chrono::milliseconds(2000);
  struct Case {
    const char* name;
    int announcers;
    size_t declared;  // by each announcer
    size_t sent;      // of it, before it stops
    size_t answer;
    bool firstAnnouncerMakesRoom;
  };
  const Case cases[] = {
      {"three announcers, one holding the turn", 3, 3 * 1024 * 1024, 100 * 1024, 2 * 1024 * 1024, false},
      {"an announcer holding the budget the answer needs", 1, 7 * 1024 * 1024, 6 * 1024 * 1024,
       3 * 1024 * 1024, true},
  };
  int source = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerNode a({}, 0, limits);
    const std::string answer = frame(TEST_ANSWER, BinaryArray(c.answer, 'a'), false);
    const std::string announced = frame(TEST_NOTIFY, BinaryArray(c.sent, 'n'), false, c.declared);
    std::vector<std::unique_ptr<RawSocket>> announcers;
    std::vector<std::string> addresses;
    for (int i = 0; i < c.announcers; ++i) {
      addresses.push_back("127.0.15." + std::to_string(source++));
      announcers.emplace_back(new RawSocket(a.port, addresses.back().c_str()));
      ASSERT_TRUE(announcers.back()->send(goodHandshake(1500 + source) + announced));
    }
    ASSERT_TRUE(a.waitFor([&] {
      return a.server->getIncomingConnectionsCount() == static_cast<size_t>(c.announcers) &&
             a.server->getReceivingBytes() >= c.sent;
    })) << "the announcers' bodies were not read as far as they were sent";

    // A peer with a longer chain is asked for it at its handshake; its answer comes at once.
    RawSocket asked(a.port, "127.0.16.1");
    ASSERT_TRUE(asked.send(PeerFrames::handshake(1600, 20) + answer));
    bool read = false;
    for (int i = 0; i < 500 && !read; ++i) {  // up to 10 s
      read = a.call([&] { return a.protocol.answers.size() == 1; });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(read) << "an answer waited behind bodies nobody asked for";
    bool closed = false;
    asked.readUntilClosed(std::chrono::milliseconds(300), closed);
    EXPECT_FALSE(closed) << "the asked peer was dropped";

    announcers.front()->readUntilClosed(std::chrono::milliseconds(c.firstAnnouncerMakesRoom ? 5000 : 100),
                                        closed);
    EXPECT_EQ(c.firstAnnouncerMakesRoom, closed)
        << (closed ? "a body put aside was dropped though it fit beside the answer"
                   : "a body holding the bytes an answer needed was kept");
    // Stalled, they are dropped all the same.
    announcers.front()->readUntilClosed(std::chrono::milliseconds(15000), closed);
    EXPECT_TRUE(closed) << "an announcer that stalled was kept";
    EXPECT_LE(a.call([&] { return a.server->getReceivingBytesPeak(); }), limits.maxReceivingBytesTotal);
    announcers.clear();
    for (const auto& address : addresses) {
      EXPECT_TRUE(servedFrom(a, address.c_str(), 1700 + source++)) << address << " was banned";
    }
  }
}

}  // namespace

namespace {

// Small incoming slots for the tests of who gets one: no peer goes idle within a test, and every
// protection is off unless a test turns it on.
NodeServer::Limits slotLimits(size_t slots) {
  NodeServer::Limits limits = ServerNode::fastLimits();
  limits.maxIncoming = slots;
  limits.maxPendingIncoming = 4;
  limits.timedSyncInterval = std::chrono::seconds(30);
  limits.handshakeTimeout = std::chrono::milliseconds(500);
  limits.protectRanges = 0;
  limits.protectBlockSenders = 0;
  limits.protectTransactionSenders = 0;
  limits.protectFastest = 0;
  limits.protectLongest = 0;
  return limits;
}

bool answered(RawSocket& peer, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  return peer.readUntil("payload_data", limit).find("payload_data") != std::string::npos;
}

bool stillOpen(RawSocket& peer) {
  bool closed = false;
  peer.readUntilClosed(std::chrono::milliseconds(100), closed);
  return !closed;
}

// Handshaken peers, one per address, each listed before the next connects.
std::vector<std::unique_ptr<RawSocket>> connectHonest(ServerNode& node, const std::vector<std::string>& addresses,
                                                      uint64_t firstId) {
  std::vector<std::unique_ptr<RawSocket>> peers;
  for (const auto& address : addresses) {
    peers.emplace_back(new RawSocket(node.port, address.c_str()));
    EXPECT_TRUE(peers.back()->send(goodHandshake(firstId++)));
    EXPECT_TRUE(answered(*peers.back())) << address << " got no slot";
  }
  return peers;
}

// Connections that never complete a handshake, kept at `open` from one address or each from a
// fresh address range, reopened as the server drops them.
class ConnectionFlood {
public:
  // `ranges` other than 0: from that many ranges in turn, each address of them used in turn.
  ConnectionFlood(uint16_t port, bool oneAddress, bool partialHandshake, size_t open = 16, unsigned ranges = 0)
      : thread([this, port, oneAddress, partialHandshake, open, ranges] {
          std::vector<std::unique_ptr<RawSocket>> sockets(open);
          const std::string start = goodHandshake(1).substr(0, 20);
          unsigned next = 0;
          while (!stopping) {
            for (auto& socket : sockets) {
              if (socket) {
                char byte;
                ssize_t n = ::recv(socket->get(), &byte, 1, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                  socket.reset();
                  ++dropped;
                }
              }
              if (!socket) {
                std::string address =
                    oneAddress    ? std::string("127.9.9.9")
                    : ranges != 0 ? "127.70." + std::to_string(next % ranges) + "." +
                                        std::to_string(1 + (next / ranges) % 250)
                                  : "127." + std::to_string(50 + (next / 250) % 100) + "." +
                                        std::to_string(next % 250) + ".9";
                ++next;
                try {
                  socket.reset(new RawSocket(port, address.c_str()));
                  if (partialHandshake) {
                    socket->send(start);
                  }
                } catch (const std::exception&) {
                }
              }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~ConnectionFlood() {
    stopping = true;
    thread.join();
  }

  std::atomic<bool> stopping{false};
  std::atomic<int> dropped{0};
  std::thread thread;
};

// Connections that never complete their handshake neither cost a handshaken peer its slot nor
// keep an honest newcomer out, from one address or from many ranges; the server keeps dropping
// them.
TEST(NodeServerTest, connectionsWithoutAHandshakeTakeNoSlotAndKeepNoNewcomerOut) {
  struct Case {
    const char* name;
    bool oneAddress;
    bool partialHandshake;
  };
  const std::vector<Case> cases = {
      {"bare, one address", true, false},
      {"bare, a fresh range each", false, false},
      {"stopped inside the handshake, one address", true, true},
      {"stopped inside the handshake, a fresh range each", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One slot free; the peers in the others may all be dropped for a handshaken newcomer.
    ServerNode a({}, 0, slotLimits(5));
    auto honest = connectHonest(a, {"127.1.1.1", "127.1.2.1", "127.1.3.1", "127.1.4.1"}, 1400);
    ASSERT_TRUE(a.waitFor([&] { return a.server->getIncomingConnectionsCount() == 4; }));
    ConnectionFlood flood(a.port, c.oneAddress, c.partialHandshake);
    // The flood is under way: many handshake time-outs of the server have passed.
    for (int i = 0; i < 500 && flood.dropped < 32; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(flood.dropped, 32) << "connections without a handshake were kept";
    // An honest newcomer redials a few times at most, as a node would.
    std::unique_ptr<RawSocket> newcomer;
    bool admitted = false;
    for (int attempt = 0; attempt < 10 && !admitted; ++attempt) {
      newcomer.reset(new RawSocket(a.port, "127.2.0.1"));
      admitted = newcomer->send(goodHandshake(1410)) && answered(*newcomer, std::chrono::milliseconds(2000));
    }
    EXPECT_TRUE(admitted) << "an honest newcomer got no free slot in 10 attempts";
    // Several handshake time-outs later, every handshaken peer is still there.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (size_t i = 0; i < honest.size(); ++i) {
      EXPECT_TRUE(stillOpen(*honest[i])) << "handshaken peer " << i << " lost its slot";
    }
    EXPECT_TRUE(admitted && stillOpen(*newcomer));
    EXPECT_EQ(admitted ? 5u : 4u, a.call([&] { return a.server->getIncomingConnectionsCount(); }));
  }
}

// A handshaken newcomer may replace a peer, but the newcomers of one range replace at most one:
// their range soon holds the most slots, and then they are the ones refused. A newcomer from
// another range still gets in.
TEST(NodeServerTest, handshakenNewcomersOfOneRangeReplaceOnePeerAtMost) {
  ServerNode a({}, 0, slotLimits(4));
  auto honest = connectHonest(a, {"127.1.1.1", "127.1.2.1", "127.1.3.1", "127.1.4.1"}, 1500);
  std::vector<std::unique_ptr<RawSocket>> attackers;
  int admitted = 0;
  for (int i = 0; i < 16; ++i) {
    attackers.emplace_back(new RawSocket(a.port, "127.9.9.9"));
    attackers.back()->send(goodHandshake(1510 + i));
    bool closed = false;
    std::string answer = attackers.back()->readUntilClosed(std::chrono::milliseconds(300), closed);
    admitted += answer.find("payload_data") != std::string::npos ? 1 : 0;
    EXPECT_TRUE(closed || answer.find("payload_data") != std::string::npos) << "attacker " << i << " left waiting";
  }
  EXPECT_LE(admitted, 1) << "one address took several slots";
  int kept = 0;
  for (auto& peer : honest) {
    kept += stillOpen(*peer) ? 1 : 0;
  }
  EXPECT_GE(kept, 3) << "one address cost more than one handshaken peer its slot";

  RawSocket newcomer(a.port, "127.2.0.1");
  newcomer.send(goodHandshake(1530));
  EXPECT_TRUE(answered(newcomer)) << "a newcomer of another range was refused";
  EXPECT_EQ(4u, a.call([&] { return a.server->getIncomingConnectionsCount(); }));
  int attackersLeft = 0;
  for (auto& peer : attackers) {
    attackersLeft += stillOpen(*peer) ? 1 : 0;
  }
  EXPECT_EQ(0, attackersLeft) << "the newest peer, of the crowded range, kept its slot";
  kept = 0;
  for (auto& peer : honest) {
    kept += stillOpen(*peer) ? 1 : 0;
  }
  EXPECT_GE(kept, 3);
}

// Connections waiting for their handshake: a full pool pushes out the oldest of the range with
// the most waiting, so one address pushes out only its own, while many ranges push out the
// oldest of all.
TEST(NodeServerTest, aFullPendingPoolPushesOutTheOldestOfTheMostCrowdedRange) {
  for (bool oneAddress : {true, false}) {
    SCOPED_TRACE(oneAddress ? "one address" : "a fresh range each");
    NodeServer::Limits limits = slotLimits(4);
    limits.handshakeTimeout = std::chrono::seconds(20);  // only the pool's bound ends a wait here
    ServerNode a({}, 0, limits);
    RawSocket slow(a.port, "127.2.0.1");  // accepted first: the listener takes connections in order
    std::vector<std::unique_ptr<RawSocket>> waiting;
    for (int i = 0; i < 12; ++i) {
      std::string address = oneAddress ? std::string("127.9.9.9") : "127.60." + std::to_string(i) + ".9";
      waiting.emplace_back(new RawSocket(a.port, address.c_str()));
    }
    // 13 connections into a pool of 4: nine are pushed out.
    auto isClosed = [](RawSocket& peer) {
      char byte;
      return ::recv(peer.get(), &byte, 1, MSG_DONTWAIT) == 0;
    };
    std::vector<bool> closed(waiting.size(), false);
    int pushedOut = 0;
    for (int i = 0; i < 250 && pushedOut < (oneAddress ? 9 : 8); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      for (size_t j = 0; j < waiting.size(); ++j) {
        if (!closed[j] && isClosed(*waiting[j])) {
          closed[j] = true;
          ++pushedOut;
        }
      }
    }
    if (oneAddress) {
      EXPECT_EQ(9, pushedOut) << "a full pool was not made room in";
      slow.send(goodHandshake(1600));
      EXPECT_TRUE(answered(slow)) << "a waiting connection was pushed out by another range's";
    } else {
      EXPECT_EQ(8, pushedOut) << "a full pool was not made room in";
      bool slowClosed = false;
      slow.readUntilClosed(std::chrono::milliseconds(1000), slowClosed);
      EXPECT_TRUE(slowClosed) << "the oldest waiting connection was kept";
    }
    for (size_t j = oneAddress ? 9 : 8; j < waiting.size(); ++j) {
      EXPECT_FALSE(closed[j] || isClosed(*waiting[j])) << "waiting connection " << j << " was pushed out too";
    }
  }
}

// A range is judged by what it did of late: right after it flooded the pending pool its newcomer
// is refused by a pool of quiet ranges' connections; some half-lives of quiet later it is alike
// again and pushes out the oldest.
TEST(NodeServerTest, aRangeThatFloodedThePendingPoolIsAlikeAgainOnceQuiet) {
  NodeServer::Limits limits = slotLimits(4);
  limits.handshakeTimeout = std::chrono::seconds(20);  // only the pool's bound ends a wait here
  limits.rangeActivityHalfLife = std::chrono::milliseconds(300);
  ServerNode a({}, 0, limits);
  {
    std::vector<std::unique_ptr<RawSocket>> flood;
    for (int i = 0; i < 20; ++i) {
      flood.emplace_back(new RawSocket(a.port, "127.9.9.9"));
    }
  }
  std::vector<std::unique_ptr<RawSocket>> quiet;
  for (int i = 0; i < 4; ++i) {
    quiet.emplace_back(new RawSocket(a.port, ("127.61." + std::to_string(i) + ".9").c_str()));
  }
  auto newcomerOfTheFlood = [&] {
    RawSocket newcomer(a.port, "127.9.9.9");
    newcomer.send(goodHandshake(2100));
    bool closed = false;
    std::string answer = newcomer.readUntilClosed(std::chrono::milliseconds(1000), closed);
    return answer.find("payload_data") != std::string::npos;
  };
  EXPECT_FALSE(newcomerOfTheFlood()) << "a range that just flooded pushed out a quiet one";
  for (size_t i = 0; i < quiet.size(); ++i) {
    EXPECT_TRUE(stillOpen(*quiet[i])) << "quiet connection " << i << " was pushed out";
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));
  EXPECT_TRUE(newcomerOfTheFlood()) << "a range quiet for 13 half-lives was still refused";
  bool closed = false;
  quiet[0]->readUntilClosed(std::chrono::milliseconds(1000), closed);
  EXPECT_TRUE(closed) << "the oldest waiting connection was kept";
}

// Connections without a handshake opened as fast as they go from 12 ranges: the ranges flooding
// the pending pool push out their own, so a newcomer of a quiet range whose handshake comes a
// round trip after its connect gets in every time, and the flood takes no slot.
TEST(NodeServerTest, rangesFloodingThePendingPoolPushOutTheirOwnAndAQuietNewcomerGetsIn) {
  struct Case {
    std::chrono::milliseconds roundTrip;
    int attempts;
  };
  const std::vector<Case> cases = {{std::chrono::milliseconds(200), 20}, {std::chrono::milliseconds(1000), 3}};
  NodeServer::Limits limits = slotLimits(32);
  limits.maxPendingIncoming = 8;
  limits.handshakeTimeout = std::chrono::milliseconds(5000);
  ServerNode a({}, 0, limits);
  auto honest = connectHonest(a, {"127.1.1.1", "127.1.2.1"}, 1900);
  ConnectionFlood flood(a.port, false, false, 64, 12);
  for (int i = 0; i < 1000 && flood.dropped < 500; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(flood.dropped, 500) << "the flood did not get under way";
  std::vector<std::unique_ptr<RawSocket>> newcomers;
  unsigned range = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("round trip " + std::to_string(c.roundTrip.count()) + " ms");
    const int before = flood.dropped;
    const auto start = std::chrono::steady_clock::now();
    int admitted = 0;
    for (int i = 0; i < c.attempts; ++i) {
      const std::string address = "127.2." + std::to_string(range++) + ".1";
      newcomers.emplace_back(new RawSocket(a.port, address.c_str()));
      std::this_thread::sleep_for(c.roundTrip);
      admitted += newcomers.back()->send(goodHandshake(1910 + range)) && answered(*newcomers.back()) ? 1 : 0;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int pushedOut = flood.dropped - before;
    EXPECT_EQ(c.attempts, admitted) << "under " << static_cast<int>(pushedOut / seconds)
                                    << " flood connections dropped a second";
    // The pool turned over many times during each newcomer's wait: the oldest waiting would have gone.
    EXPECT_GE(pushedOut, 8 * c.attempts) << "the flood was too slow to tell";
  }
  for (size_t i = 0; i < honest.size(); ++i) {
    EXPECT_TRUE(stillOpen(*honest[i])) << "handshaken peer " << i << " lost its slot";
  }
  EXPECT_EQ(honest.size() + newcomers.size(), a.call([&] { return a.server->getIncomingConnectionsCount(); }))
      << "a flood connection took a slot or a newcomer lost one";
}

}  // namespace

namespace {

// A handshaken peer played over a raw socket at a short timed-sync interval: it pings the server
// so as not to look idle and, if `answersTimedSyncs`, answers the server's timed syncs at once;
// if `answersUnasked`, it sends two timed-sync answers with every ping.
struct LivePeer {
  LivePeer(uint16_t port, const std::string& address, uint64_t id, bool answersTimedSyncs = false)
      : socket(new RawSocket(port, address.c_str())), address(address), answersTimedSyncs(answersTimedSyncs) {
    socket->send(goodHandshake(id));
  }

  std::unique_ptr<RawSocket> socket;
  std::string address;
  bool answersTimedSyncs;
  bool answersUnasked = false;
  bool admitted = false;  // its handshake was answered
  bool closed = false;
  std::chrono::steady_clock::time_point lastPing{};
};

// Serves the peers for `duration`, or until `done` holds.
void pump(std::vector<LivePeer*> peers, std::chrono::milliseconds duration,
          const std::function<bool()>& done = [] { return false; }) {
  const auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end && !done()) {
    for (LivePeer* peer : peers) {
      if (peer->closed) {
        continue;
      }
      const int fd = peer->socket->get();
      pollfd p{fd, POLLIN, 0};
      while (!peer->closed && ::poll(&p, 1, 0) > 0) {
        PeerFrames::ReceivedFrame received;
        if (!PeerFrames::readFrame(fd, received, std::chrono::milliseconds(2000))) {
          peer->closed = true;
          break;
        }
        if (received.command == P2P_COMMAND_HANDSHAKE && received.reply) {
          peer->admitted = true;
        } else if (received.command == P2P_COMMAND_TIMED_SYNC && !received.reply && peer->answersTimedSyncs) {
          peer->socket->send(PeerFrames::timedSyncAnswer());
        }
      }
      const auto now = std::chrono::steady_clock::now();
      if (!peer->closed && peer->admitted && now - peer->lastPing > std::chrono::milliseconds(50)) {
        peer->lastPing = now;
        peer->socket->send(frame(P2P_COMMAND_PING, BinaryArray{}, true));
        if (peer->answersUnasked) {
          peer->socket->send(PeerFrames::timedSyncAnswer() + PeerFrames::timedSyncAnswer());
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Each kind of peer the protections keep holds its slot when a handshaken newcomer needs one:
// `favoured` would be dropped were it not for its protection (the row without one shows it), and
// another peer goes instead.
TEST(NodeServerTest, eachProtectedKindOfPeerKeepsItsSlot) {
  enum Kind { NONE, NONE_OLDEST_SHARING, BLOCKS, TRANSACTIONS, FASTEST, UNASKED_ANSWERS, LONGEST };
  struct Case {
    const char* name;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"no protection", NONE},
      {"no protection, the two oldest sharing a range", NONE_OLDEST_SHARING},
      {"gave a block most recently", BLOCKS},
      {"gave a transaction most recently", TRANSACTIONS},
      {"shortest round trip", FASTEST},
      {"timed-sync answers sent unasked: no round trip, no protection", UNASKED_ANSWERS},
      {"connected longest", LONGEST},
  };
  uint64_t id = 1700;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeServer::Limits limits = slotLimits(4);
    limits.timedSyncInterval = std::chrono::milliseconds(1000);  // idle after 2 s: ample for a sanitizer
    limits.protectBlockSenders = c.kind == BLOCKS ? 1 : 0;
    limits.protectTransactionSenders = c.kind == TRANSACTIONS ? 1 : 0;
    limits.protectFastest = c.kind == FASTEST || c.kind == UNASKED_ANSWERS ? 1 : 0;
    limits.protectLongest = c.kind == LONGEST ? 2 : 0;
    ServerNode a({}, 0, limits);
    // Without a protection the newest peer of the most crowded range goes: for the longest
    // connected, the two oldest share a range; otherwise every range holds one peer and the
    // favoured one is the newest.
    const std::vector<std::string> addresses =
        c.kind == LONGEST || c.kind == NONE_OLDEST_SHARING ? std::vector<std::string>{"127.3.9.1", "127.3.9.2", "127.3.1.1", "127.3.2.1"}
                          : std::vector<std::string>{"127.3.1.1", "127.3.2.1", "127.3.3.1", "127.3.9.1"};
    std::vector<std::unique_ptr<LivePeer>> owned;
    std::vector<LivePeer*> peers;
    for (const auto& address : addresses) {
      owned.emplace_back(new LivePeer(a.port, address, id++, c.kind == FASTEST && address == "127.3.9.1"));
      owned.back()->answersUnasked = c.kind == UNASKED_ANSWERS && address == "127.3.9.1";
      peers.push_back(owned.back().get());
      pump(peers, std::chrono::milliseconds(5000), [&] { return peers.back()->admitted; });
      ASSERT_TRUE(peers.back()->admitted) << address << " got no slot";
    }
    std::vector<LivePeer*> favoured;
    for (LivePeer* peer : peers) {
      if (peer->address.compare(0, 8, "127.3.9.") == 0) {
        favoured.push_back(peer);
      }
    }
    if (c.kind == BLOCKS || c.kind == TRANSACTIONS) {
      favoured[0]->socket->send(frame(c.kind == BLOCKS ? TEST_NOTIFY : TEST_TRANSACTION, BinaryArray{'x'}, false));
      pump(peers, std::chrono::milliseconds(5000), [&] { return a.call([&] { return a.protocol.received.size(); }) == 1; });
    } else if (c.kind == FASTEST || c.kind == UNASKED_ANSWERS) {
      pump(peers, std::chrono::milliseconds(2500));  // two timed syncs answered
    }

    LivePeer newcomer(a.port, "127.3.5.1", id++);
    peers.push_back(&newcomer);
    auto oneClosed = [&] {
      return std::count_if(peers.begin(), peers.end(), [](const LivePeer* peer) { return peer->closed; }) != 0;
    };
    pump(peers, std::chrono::milliseconds(5000), [&] { return newcomer.admitted && oneClosed(); });
    pump(peers, std::chrono::milliseconds(200));  // nobody else goes
    EXPECT_TRUE(newcomer.admitted && !newcomer.closed) << "the newcomer was refused";
    std::string dropped;
    for (LivePeer* peer : peers) {
      dropped += peer->closed ? peer->address + " " : "";
    }
    if (c.kind == NONE || c.kind == UNASKED_ANSWERS) {
      EXPECT_EQ("127.3.9.1 ", dropped);
    } else if (c.kind == NONE_OLDEST_SHARING) {
      EXPECT_EQ("127.3.9.2 ", dropped);
    } else {
      EXPECT_EQ(1, std::count(dropped.begin(), dropped.end(), ' ')) << "dropped: " << dropped;
      for (LivePeer* peer : favoured) {
        EXPECT_FALSE(peer->closed) << peer->address << " was dropped";
      }
    }
  }
}

// Peers alone in their address range are kept, one per range, for as many ranges as the
// protection covers: a newcomer then finds nobody to replace; one range fewer, and it replaces
// one of them.
TEST(NodeServerTest, peersOfProtectedRangesKeepTheirSlots) {
  for (size_t ranges : {4, 3}) {
    SCOPED_TRACE(std::to_string(ranges) + " ranges kept");
    NodeServer::Limits limits = slotLimits(4);
    limits.protectRanges = ranges;
    ServerNode a({}, 0, limits);
    auto peers = connectHonest(a, {"127.4.1.1", "127.4.2.1", "127.4.3.1", "127.4.4.1"}, 1800);
    RawSocket newcomer(a.port, "127.4.5.1");
    newcomer.send(goodHandshake(1810));
    bool closed = false;
    std::string answer = newcomer.readUntilClosed(std::chrono::milliseconds(ranges == 4 ? 2000 : 500), closed);
    int kept = 0;
    for (auto& peer : peers) {
      kept += stillOpen(*peer) ? 1 : 0;
    }
    if (ranges == 4) {
      EXPECT_TRUE(closed && answer.empty()) << "a newcomer replaced a peer of a protected range";
      EXPECT_EQ(4, kept);
    } else {
      EXPECT_NE(std::string::npos, answer.find("payload_data")) << "the newcomer found nobody to replace";
      EXPECT_EQ(3, kept);
    }
  }
}

}  // namespace

namespace {

// Connections refused or pushed out for their range, as the log tells them: the lines at INFO,
// and the connections they count (a line of its own counts one, a closing line its number).
struct AdmissionLines {
  explicit AdmissionLines(ChainTests::RecordingLogger& log) {
    static const std::regex counted("([0-9]+) more connections of (.*) refused or pushed out");
    for (const auto& entry : log.take()) {
      std::smatch match;
      if (entry.level != Logging::INFO) {
        continue;
      }
      if (std::regex_search(entry.body, match, counted)) {
        closing.push_back(entry.body);
        connections += std::stoull(match[1]);
      } else if (entry.body.find("refused peer") != std::string::npos ||
                 entry.body.find("pending connections full") != std::string::npos) {
        own.push_back(entry.body);
        connections += 1;
      }
    }
  }
  std::vector<std::string> own;      // lines of their own
  std::vector<std::string> closing;  // lines closing an interval with a count
  uint64_t connections = 0;
};

// A newcomer refused because its range holds the most slots, or a connection pushed out of the
// full pending pool, is said at INFO; the range's further ones in the interval are counted into
// one line when it ends.
TEST(NodeServerTest, refusalsAndPushOutsAreLoggedOncePerRangeAndInterval) {
  struct Case {
    const char* name;
    bool handshaken;
    const char* line;   // what the range's line of its own begins with
    const char* range;  // as its closing line names it
  };
  const std::vector<Case> cases = {
      {"refused, its range holding the most slots", true, "refused peer 127.1.1.", "127.1.1.0/24"},
      {"pushed out of the pending pool", false, "pending connections full: dropped 127.9.9.9:", "127.9.9.0/24"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChainTests::RecordingLogger log;
    NodeServer::Limits limits = slotLimits(4);
    limits.handshakeTimeout = std::chrono::seconds(20);  // only the pool's bound ends a wait here
    limits.admissionLogInterval = std::chrono::seconds(3);
    ServerNode a({}, 0, limits, &log);
    auto honest = connectHonest(a, {"127.1.1.1", "127.1.2.1", "127.1.3.1", "127.1.4.1"}, 2000);
    // 12 connections refused or pushed out, each seen closed before the next.
    std::vector<std::unique_ptr<RawSocket>> waiting;
    int gone = 0;
    for (int i = 0; i < (c.handshaken ? 12 : 16); ++i) {
      if (c.handshaken) {
        RawSocket newcomer(a.port, ("127.1.1." + std::to_string(10 + i)).c_str());
        newcomer.send(goodHandshake(2010 + i));
        bool closed = false;
        std::string answer = newcomer.readUntilClosed(std::chrono::milliseconds(5000), closed);
        gone += closed && answer.empty() ? 1 : 0;
      } else {
        waiting.emplace_back(new RawSocket(a.port, "127.9.9.9"));
        if (i >= 4) {
          bool closed = false;
          waiting[i - 4]->readUntilClosed(std::chrono::milliseconds(5000), closed);
          gone += closed ? 1 : 0;
        }
      }
    }
    ASSERT_EQ(12, gone);
    AdmissionLines during(log);
    ASSERT_EQ(1u, during.own.size()) << "lines of their own: " << during.own.size();
    EXPECT_NE(std::string::npos, during.own[0].find(c.line)) << during.own[0];
    EXPECT_TRUE(during.closing.empty());
    // The interval ends: the rest of the range is said in one line.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    ASSERT_TRUE(a.waitFor([&] { return log.contains(" more connections of "); }));
    AdmissionLines after(log);
    EXPECT_TRUE(after.own.empty());
    ASSERT_EQ(1u, after.closing.size());
    EXPECT_NE(std::string::npos, after.closing[0].find(std::string("11 more connections of ") + c.range))
        << after.closing[0];
  }
}

// Under a flood from a fresh range per connection the log stays short: lines of their own for
// the first ranges of an interval, a closing line for each of them and one for all the others,
// and the counts add up to every connection pushed out.
TEST(NodeServerTest, aFloodFromManyRangesLogsAFewLinesPerInterval) {
  ChainTests::RecordingLogger log;
  NodeServer::Limits limits = slotLimits(4);
  limits.handshakeTimeout = std::chrono::seconds(20);  // every connection dropped is pushed out
  limits.admissionLogInterval = std::chrono::milliseconds(500);
  limits.admissionLogRanges = 4;
  ServerNode a({}, 0, limits, &log);
  int dropped = 0;
  const auto start = std::chrono::steady_clock::now();
  {
    ConnectionFlood flood(a.port, false, false, 64);
    for (int i = 0; i < 200 && flood.dropped < 2000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    dropped = flood.dropped;
  }
  // Past the last interval the flood touched.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(a.waitFor([] { return true; }));
  const double intervals = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 0.5 + 1;
  AdmissionLines lines(log);
  EXPECT_GE(dropped, 500) << "the flood did not get under way";
  EXPECT_GE(lines.connections, static_cast<uint64_t>(dropped)) << "connections pushed out without a word";
  EXPECT_LE(static_cast<double>(lines.own.size()), 4 * intervals);
  EXPECT_LE(static_cast<double>(lines.closing.size()), 5 * intervals);
}

// Relays posted from other threads and stop signals that the dispatcher runs after their server
// is gone touch nothing of it: servers destroyed and re-created on one dispatcher while threads
// relay through them. Those posted while a server runs reach its peer.
TEST(NodeServerTest, postedRelaysAndStopSignalsOutliveNoServer) {
  ServerNode a;
  Logging::ConsoleLogger logger{Logging::ERROR};
  FakeProtocol protocol;
  System::Dispatcher* dispatcher = nullptr;
  std::unique_ptr<NodeServer> server;
  std::unique_ptr<System::ContextGroup> runner;
  DispatcherThread thread([&](System::Dispatcher& value) { dispatcher = &value; }, [] {});

  std::mutex mutex;
  NodeServer* relaying = nullptr;  // the server the threads relay through, under `mutex`
  std::atomic<bool> stop{false};
  std::vector<std::thread> relays;
  // However the test ends, the relaying threads end first.
  struct JoinRelays {
    std::atomic<bool>& stop;
    std::vector<std::thread>& relays;
    ~JoinRelays() {
      stop = true;
      for (auto& relay : relays) {
        if (relay.joinable()) {
          relay.join();
        }
      }
    }
  } joinRelays{stop, relays};
  for (int i = 0; i < 2; ++i) {
    relays.emplace_back([&] {
      while (!stop) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          if (relaying != nullptr) {
            relaying->externalRelayNotifyToAll(TEST_NOTIFY, BinaryArray{'r'}, nullptr);
          }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    thread.call([&] {
      server.reset(new NodeServer(*dispatcher, protocol, logger));
      server->setLimits(ServerNode::fastLimits());
      NetNodeConfig config;
      config.setBindIp("127.0.0.1");
      config.setBindPort(0);  // any free port: the default one may be taken on this machine
      config.setTestnet(true);
      config.setExclusiveNodes({a.address()});
      if (!server->init(config)) {
        throw std::runtime_error("init failed");
      }
      runner.reset(new System::ContextGroup(*dispatcher));
      runner->spawn([&] { server->run(); });
    });
    bool connected = false;
    for (int i = 0; i < 250 && !connected; ++i) {
      connected = thread.call([&] { return server->getOutgoingConnectionsCount() == 1; });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(connected);
    const size_t before = a.call([&] { return a.protocol.received.size(); });
    {
      std::lock_guard<std::mutex> lock(mutex);
      relaying = server.get();
    }
    EXPECT_TRUE(a.waitFor([&] { return a.protocol.received.size() > before; })) << "no relay arrived";
    thread.call([&] {
      {
        std::lock_guard<std::mutex> lock(mutex);
        relaying = nullptr;
      }
      server->sendStopSignal();
      runner->wait();
      runner.reset();
      // Posted now, these run once the call is over and the server gone.
      for (int i = 0; i < 3; ++i) {
        server->externalRelayNotifyToAll(TEST_NOTIFY, BinaryArray{'x'}, nullptr);
      }
      server->sendStopSignal();
      server.reset();
    });
  }
  stop = true;
  for (auto& relay : relays) {
    relay.join();
  }
  // Every relay posted has run by the time a later call does.
  thread.call([] { return 0; });
  EXPECT_EQ(0, a.call([&] {
    return static_cast<int>(std::count(a.protocol.received.begin(), a.protocol.received.end(), std::string("x")));
  })) << "a relay posted to a stopped server went out";
}

}  // namespace
