#include "p2p/NodeServer.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <new>
#include <set>
#include <tuple>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <ctime>
#include <random>

#include "P2p/P2pNodeConfig.h"
#include "System/ContextGroupTimeout.h"
#include "System/InterruptedException.h"
#include "System/TcpConnector.h"
#include "dispatcher/Timer.h"
#include "logging/DurationText.h"
#include "p2p-types/IpAddressText.h"
#include "p2p/KvMessage.h"
#include "p2p/P2pMessages.h"

namespace Quorvel {

namespace {

const std::chrono::milliseconds WATCHDOG_PERIOD{100};

uint64_t nowNs() {
  return System::Dispatcher::monotonicNow();
}

uint64_t toNs(std::chrono::nanoseconds duration) {
  return static_cast<uint64_t>(duration.count());
}

std::string addressText(const NetworkAddress& address) {
  return Common::ipAddressToString(address.ip) + ":" + std::to_string(address.port);
}

// The address range (/24) of a peer, the unit one operator is assumed to hold many addresses of.
uint32_t addressRange(const NetworkAddress& address) {
  return ntohl(address.ip) >> 8;
}

std::string rangeText(uint32_t range) {
  return Common::ipAddressToString(htonl(range << 8)) + "/24";
}

uint64_t mix(uint64_t value) {
  value += 0x9e3779b97f4a7c15ULL;
  value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
  value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
  return value ^ (value >> 31);
}

// A protocol break by the peer: the connection ends and the peer is banned.
class ProtocolViolation : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

}  // namespace

struct NodeServer::Peer {
  QuorvelConnectionContext context;
  CORE_SYNC_DATA timedSyncData{};  // what the peer context sends in its timed syncs
  P2pContext* p2p = nullptr;
  System::TcpConnection* connection = nullptr;  // during the handshake, before the peer context exists
  uint8_t peerVersion = 0;
  uint16_t peerPort = 0;
  std::deque<P2pContext::Message> queue;
  size_t queuedBytes = 0;
  uint64_t receivingBytes = 0;  // body of the frame read last, held until the next read
  uint64_t frameLength = 0;     // declared body of the frame being read; 0 between frames
  uint64_t sliceBytes = 0;      // the slice of that body being read, earning time once it is in
  bool answer = false;          // that frame answers a request the protocol awaits of the peer
  uint64_t requestPauseNs = 0;  // since when the request time-out stands still; 0: it runs
  uint64_t connectedNs = 0;     // when the handshake completed
  uint64_t acceptedNs = 0;      // when the connection began
  bool holdsSlot = false;       // an incoming peer counted against Limits::maxIncoming
  uint64_t roundTripNs = UINT64_MAX;  // shortest timed-sync round trip seen; UINT64_MAX: none
  P2pContext::TimePoint timedSyncTimed{};  // the timed-sync request whose answer was timed last
  System::Event queueEvent;
  System::NativeContext* reader = nullptr;
  System::NativeContext* writer = nullptr;
  uint64_t readDeadlineNs = 0;  // 0: not reading
  uint64_t readStartNs = 0;     // when the wait for the frame being read began
  uint64_t frameStartNs = 0;    // when its header came
  // Sending is judged from a write until the peer has acknowledged every byte written (the kernel
  // takes a message long before a slow peer does).
  uint64_t writeDeadlineNs = 0;  // 0: nothing written waits for the peer
  bool writing = false;          // the writer is in a write
  uint64_t writeStartNs = 0;     // since when
  uint64_t writeStartAcknowledged = 0;  // bytes the peer had acknowledged then
  uint64_t writeAcknowledged = 0;       // and at the last look
  uint64_t writeBytes = 0;              // bytes of the messages written since then
  bool handshaked = false;
  bool stopped = false;
};

NodeServer::NodeServer(System::Dispatcher& dispatcher, IPeerProtocol& protocol, Logging::ILogger& log)
    : dispatcher(dispatcher),
      protocol(protocol),
      logger(log, "node_server"),
      receivingReleased(dispatcher),
      stopEvent(dispatcher),
      workingGroup(dispatcher),
      self(std::make_shared<NodeServer*>(this)) {
  std::random_device random;
  std::mt19937_64 generator((static_cast<uint64_t>(random()) << 32) ^ random() ^
                            static_cast<uint64_t>(time(nullptr)));
  do {
    peerId = generator();
  } while (peerId == 0);
  rangeKey = generator();
}

NodeServer::~NodeServer() {
  workingGroup.interrupt();
  workingGroup.wait();
  // The dispatcher may run procedures posted to it after we are gone.
  *self = nullptr;
}

bool NodeServer::init(const NetNodeConfig& value) {
  config = value;
  P2pNodeConfig p2pConfig;
  static_cast<NetNodeConfig&>(p2pConfig) = value;
  networkId = p2pConfig.getNetworkId();
  peerlist.init(config.getAllowLocalIp());
  for (const auto& entry : config.getPeers()) {
    peerlist.append_with_peer_white(entry);
  }
  try {
    std::string bindIp = config.getBindIp().empty() ? std::string("127.0.0.1") : config.getBindIp();
    listener = System::TcpListener(dispatcher, System::Ipv4Address(bindIp), config.getBindPort());
    port = listener.getPort();
  } catch (const std::exception& e) {
    logger(Logging::ERROR) << "Failed to bind " << config.getBindIp() << ":" << config.getBindPort() << ": "
                           << e.what();
    return false;
  }
  logger(Logging::DEBUGGING) << "Peer-to-peer server listening on " << config.getBindIp() << ":" << port
                        << ", peer id " << peerId;
  return true;
}

void NodeServer::run() {
  if (!stopRequested) {
    workingGroup.spawn([this] { acceptLoop(); });
    workingGroup.spawn([this] { connectLoop(); });
    workingGroup.spawn([this] { watchdogLoop(); });
    workingGroup.spawn([this] { rangeLoop(); });
    while (!stopEvent.get()) {
      try {
        stopEvent.wait();
      } catch (const System::InterruptedException&) {
        break;
      }
    }
  }
  stopping = true;
  for (auto& peer : peers) {
    stopPeer(peer, false);
  }
  workingGroup.interrupt();
  workingGroup.wait();
  listener = System::TcpListener();
}

void NodeServer::sendStopSignal() {
  stopRequested = true;
  dispatcher.remoteSpawn([self = self] {
    if (*self != nullptr) {
      (*self)->stopEvent.set();
    }
  });
}

bool NodeServer::deinit() {
  return true;
}

bool NodeServer::isBanned(uint32_t ip) const {
  auto it = bans.find(ip);
  return it != bans.end() && it->second > nowNs();
}

size_t NodeServer::getOutgoingConnectionsCount() const {
  size_t count = 0;
  for (const auto& peer : peers) {
    count += (peer.handshaked && !peer.stopped && !peer.context.m_is_income) ? 1 : 0;
  }
  return count;
}

size_t NodeServer::getIncomingConnectionsCount() const {
  size_t count = 0;
  for (const auto& peer : peers) {
    count += (peer.handshaked && !peer.stopped && peer.context.m_is_income) ? 1 : 0;
  }
  return count;
}

size_t NodeServer::getConnectionsCount() {
  return getOutgoingConnectionsCount() + getIncomingConnectionsCount();
}

CORE_SYNC_DATA NodeServer::syncData() {
  return protocol.getSyncData();
}

NodeServer::Peer* NodeServer::findConnectedPeer(uint64_t id, const Peer* except) {
  for (auto& peer : peers) {
    if (&peer != except && peer.handshaked && !peer.stopped && peer.context.m_peer_id == id) {
      return &peer;
    }
  }
  return nullptr;
}

bool NodeServer::isPeerConnected(uint64_t id, const Peer* except) const {
  for (const auto& peer : peers) {
    if (&peer != except && peer.handshaked && !peer.stopped && peer.context.m_peer_id == id) {
      return true;
    }
  }
  return false;
}

void NodeServer::acceptLoop() {
  while (!stopping) {
    System::TcpConnection connection;
    NetworkAddress address{};
    try {
      connection = listener.accept();
      auto remote = connection.getPeerAddressAndPort();
      address.ip = htonl(remote.first.getValue());
      address.port = remote.second;
    } catch (const System::InterruptedException&) {
      return;
    } catch (const std::exception& e) {
      logger(Logging::DEBUGGING) << "accept failed: " << e.what();
      continue;
    }
    if (isBanned(address.ip)) {
      logger(Logging::DEBUGGING) << "refused banned peer " << addressText(address);
      continue;
    }
    noteAccepted(addressRange(address), nowNs());
    // A connection costs a slot only once its handshake is complete; until then it waits in the
    // pending pool, which connections that never complete one cannot hold for longer than the
    // handshake time-out.
    if (pendingIncoming() >= limits.maxPendingIncoming && !makePendingRoom(address)) {
      logAdmission(address, "refused peer " + addressText(address) + ": " +
                                std::to_string(limits.maxPendingIncoming) +
                                " connections waiting for their handshake, its range the busiest");
      continue;
    }
    // Counted here, not when the peer is listed: a burst of connections accepted before any of
    // their contexts ran would otherwise all pass.
    ++acceptedNotStarted;
    auto shared = std::make_shared<System::TcpConnection>(std::move(connection));
    workingGroup.spawn([this, shared, address]() mutable {
      --acceptedNotStarted;
      System::TcpConnection own(std::move(*shared));
      shared.reset();
      servePeer(std::move(own), true, address);
    });
    // The newcomer is listed (and reads its handshake) before the next accept.
    dispatcher.yield();
  }
}

size_t NodeServer::pendingIncoming() const {
  size_t count = acceptedNotStarted;
  for (const auto& peer : peers) {
    count += (peer.context.m_is_income && !peer.holdsSlot && !peer.stopped) ? 1 : 0;
  }
  return count;
}

bool NodeServer::makePendingRoom(const NetworkAddress& address) {
  // Judged by what the ranges did of late, not by who waits now: a range opening connections as
  // fast as it can holds the pool at any instant no more than one that opened a single one.
  const uint64_t now = nowNs();
  std::vector<std::pair<Peer*, double>> waiting;
  double busiest = rangeActivity(addressRange(address), now);
  for (auto& peer : peers) {
    if (peer.context.m_is_income && !peer.holdsSlot && !peer.stopped) {
      waiting.emplace_back(&peer, rangeActivity(addressRange(peer.context.m_remote), now));
      busiest = std::max(busiest, waiting.back().second);
    }
  }
  // Ranges within two connections or half of the busiest are alike: those that opened one or two
  // connections each, however long ago, and the ranges of one flood among themselves.
  Peer* chosen = nullptr;
  for (const auto& entry : waiting) {
    const bool alike = entry.second + 2 >= busiest || entry.second * 2 >= busiest;
    if (alike && (chosen == nullptr || entry.first->acceptedNs < chosen->acceptedNs)) {
      chosen = entry.first;
    }
  }
  if (chosen == nullptr) {
    return false;
  }
  logAdmission(chosen->context.m_remote, "pending connections full: dropped " + addressText(chosen->context.m_remote) +
                                             ", still without a handshake, for " + addressText(address));
  stopPeer(*chosen, false);
  return true;
}

double NodeServer::rangeActivity(uint32_t range, uint64_t now) const {
  auto it = rangeActivities.find(range);
  if (it == rangeActivities.end()) {
    return 0;
  }
  const uint64_t halfLife = toNs(limits.rangeActivityHalfLife);
  if (halfLife == 0) {
    return it->second.atNs == now ? it->second.value : 0;
  }
  return it->second.value * std::exp2(-static_cast<double>(now - it->second.atNs) / static_cast<double>(halfLife));
}

void NodeServer::noteAccepted(uint32_t range, uint64_t now) {
  double value = rangeActivity(range, now) + 1;
  rangeActivities[range] = RangeActivity{value, now};
}

void NodeServer::logAdmission(const NetworkAddress& address, const std::string& line) {
  endAdmissionLogInterval(nowNs());
  const uint32_t range = addressRange(address);
  auto it = admissionLogged.find(range);
  if (it != admissionLogged.end()) {
    ++it->second;
  } else if (admissionLogged.size() < limits.admissionLogRanges) {
    admissionLogged.emplace(range, 0);
    logger(Logging::INFO) << line;
  } else {
    ++admissionUnlogged;
  }
}

void NodeServer::endAdmissionLogInterval(uint64_t now) {
  if (now - admissionLogStartNs >= toNs(limits.admissionLogInterval)) {
    const std::string interval = Logging::durationText(limits.admissionLogInterval);
    for (auto it = admissionLogged.begin(); it != admissionLogged.end();) {
      if (it->second == 0) {
        it = admissionLogged.erase(it);
        continue;
      }
      // The range goes on: its next connections are counted into the next interval's line.
      logger(Logging::INFO) << it->second << " more connections of " << rangeText(it->first)
                            << " refused or pushed out in the last " << interval;
      it->second = 0;
      ++it;
    }
    if (admissionUnlogged != 0) {
      logger(Logging::INFO) << admissionUnlogged << " more connections of other ranges refused or pushed out in the last "
                            << interval;
      admissionUnlogged = 0;
    }
    admissionLogStartNs = now;
  }
}

void NodeServer::rangeLoop() {
  System::Timer timer(dispatcher);
  for (;;) {
    const std::chrono::milliseconds second(1000);
    timer.sleep(limits.admissionLogInterval.count() > 0 ? std::min(limits.admissionLogInterval, second) : second);
    const uint64_t now = nowNs();
    endAdmissionLogInterval(now);
    // A range whose activity has fallen below 1/64 of a connection counts as none.
    for (auto it = rangeActivities.begin(); it != rangeActivities.end();) {
      it = rangeActivity(it->first, now) < 1.0 / 64 ? rangeActivities.erase(it) : std::next(it);
    }
  }
}

bool NodeServer::takeIncomingSlot(Peer& newcomer) {
  std::vector<Peer*> candidates;
  std::map<uint32_t, size_t> perRange;
  size_t held = 0;
  for (auto& peer : peers) {
    if (!peer.holdsSlot || peer.stopped) {
      continue;
    }
    ++held;
    ++perRange[addressRange(peer.context.m_remote)];
    if (peer.handshaked) {
      candidates.push_back(&peer);
    }
  }
  if (held < limits.maxIncoming) {
    newcomer.holdsSlot = true;
    return true;
  }

  // Each protection keeps the first `count` of the candidates left that `keeps`, in the order of
  // `before`.
  auto protect = [&candidates](size_t count, const std::function<bool(const Peer&, const Peer&)>& before,
                               const std::function<bool(const Peer&)>& keeps) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [&before](const Peer* x, const Peer* y) { return before(*x, *y); });
    std::vector<Peer*> left;
    for (Peer* peer : candidates) {
      if (count != 0 && keeps(*peer)) {
        --count;
      } else {
        left.push_back(peer);
      }
    }
    candidates.swap(left);
  };
  auto always = [](const Peer&) { return true; };
  // Ranges in an order an attacker cannot foresee, the longest connected peer of each first.
  std::set<uint32_t> keptRanges;
  protect(
      limits.protectRanges,
      [this](const Peer& x, const Peer& y) {
        return std::make_tuple(mix(addressRange(x.context.m_remote) ^ rangeKey), x.connectedNs) <
               std::make_tuple(mix(addressRange(y.context.m_remote) ^ rangeKey), y.connectedNs);
      },
      [&keptRanges](const Peer& peer) { return keptRanges.insert(addressRange(peer.context.m_remote)).second; });
  protect(
      limits.protectBlockSenders,
      [](const Peer& x, const Peer& y) { return x.context.m_last_block_ns > y.context.m_last_block_ns; },
      [](const Peer& peer) { return peer.context.m_last_block_ns != 0; });
  protect(
      limits.protectTransactionSenders,
      [](const Peer& x, const Peer& y) { return x.context.m_last_transaction_ns > y.context.m_last_transaction_ns; },
      [](const Peer& peer) { return peer.context.m_last_transaction_ns != 0; });
  protect(
      limits.protectFastest, [](const Peer& x, const Peer& y) { return x.roundTripNs < y.roundTripNs; },
      [](const Peer& peer) { return peer.roundTripNs != UINT64_MAX; });
  protect(
      limits.protectLongest, [](const Peer& x, const Peer& y) { return x.connectedNs < y.connectedNs; }, always);

  // The newest peer of the most crowded range goes; the newcomer, newest of all, counts in its
  // own range, so a range that already holds the most slots gains none by eviction.
  const uint32_t ownRange = addressRange(newcomer.context.m_remote);
  size_t most = ++perRange[ownRange];
  for (const Peer* peer : candidates) {
    most = std::max(most, perRange[addressRange(peer->context.m_remote)]);
  }
  // Any candidate of the newcomer's own range is older than the newcomer, so when that range
  // alone is the most crowded, nobody is chosen and the newcomer goes.
  Peer* chosen = nullptr;
  for (Peer* peer : candidates) {
    uint32_t range = addressRange(peer->context.m_remote);
    if (range != ownRange && perRange[range] == most && (chosen == nullptr || peer->connectedNs > chosen->connectedNs)) {
      chosen = peer;
    }
  }
  if (chosen == nullptr) {
    logAdmission(newcomer.context.m_remote,
                 "refused peer " + addressText(newcomer.context.m_remote) + ": " + std::to_string(limits.maxIncoming) +
                     " incoming slots full, " +
                     (candidates.empty() ? std::string("every peer protected")
                                         : "its range (" + rangeText(ownRange) + ") holding the most"));
    return false;
  }
  logger(Logging::INFO) << "incoming slots full: dropped peer " << addressText(chosen->context.m_remote)
                        << " for " << addressText(newcomer.context.m_remote);
  stopPeer(*chosen, false);
  newcomer.holdsSlot = true;
  return true;
}

void NodeServer::connectLoop() {
  System::Timer timer(dispatcher);
  while (!stopping) {
    for (const auto& address : config.getExclusiveNodes()) {
      if (dialing[address] || isBanned(address.ip)) {
        continue;
      }
      auto known = knownPeerIds.find(address);
      // Skip an address that turned out to be this node, or a peer already connected (either way).
      if (known != knownPeerIds.end() &&
          (known->second == peerId || isPeerConnected(known->second, nullptr))) {
        continue;
      }
      dialing[address] = true;
      workingGroup.spawn([this, address] {
        try {
          connectTo(address);
        } catch (const std::exception& e) {
          logger(Logging::DEBUGGING) << "connection to " << addressText(address) << " ended: " << e.what();
        }
        dialing[address] = false;
      });
    }
    timer.sleep(limits.connectRetry);
  }
}

void NodeServer::connectTo(NetworkAddress address) {
  System::TcpConnection connection;
  bool connected = false;
  {
    System::ContextGroup group(dispatcher);
    group.spawn([&] {
      try {
        connection =
            System::TcpConnector(dispatcher)
                .connect(System::Ipv4Address(ntohl(address.ip)), static_cast<uint16_t>(address.port));
        connected = true;
      } catch (const std::exception&) {
      }
    });
    System::ContextGroupTimeout timeout(dispatcher, group, limits.connectTimeout);
    group.wait();
  }
  if (!connected || stopping) {
    return;
  }
  servePeer(std::move(connection), false, address);
}

void NodeServer::servePeer(System::TcpConnection&& connection, bool incoming, NetworkAddress address) {
  peers.emplace_back();
  auto entry = std::prev(peers.end());
  Peer& peer = *entry;
  peer.context.m_connection_id = boost::uuids::random_generator()();
  peer.context.m_remote = address;
  peer.context.m_is_income = incoming;
  peer.context.m_started = static_cast<uint64_t>(time(nullptr));
  peer.acceptedNs = nowNs();
  peer.timedSyncData = syncData();
  peer.queueEvent = System::Event(dispatcher);
  peer.reader = dispatcher.getCurrentContext();
  bool ban = false;
  try {
    std::unique_ptr<P2pContextOwner> owner;
    try {
      // The handshake runs on the bare connection: the peer context starts timed syncs, which are
      // requests, and a peer gets no request before its handshake is complete.
      peer.connection = &connection;
      bool accepted = handshake(peer);
      peer.connection = nullptr;
      if (accepted && !peer.stopped) {
        owner.reset(new P2pContextOwner(new P2pContext(dispatcher, std::move(connection), incoming, address,
                                                       limits.timedSyncInterval, peer.timedSyncData),
                                        contexts));
        peer.p2p = owner->get();
        peer.p2p->setPeerInfo(peer.peerVersion, peer.context.m_peer_id, peer.peerPort);
        peer.p2p->setStopHandler([this, &peer](const std::string& why) {
          if (!peer.stopped) {
            logger(Logging::INFO) << "peer " << addressText(peer.context.m_remote) << ": " << why << "; dropped";
            stopPeer(peer, false);
          }
        });
        peer.handshaked = true;
        peer.connectedNs = nowNs();
        logger(Logging::DEBUGGING) << (incoming ? "incoming" : "outgoing") << " peer " << addressText(address)
                                   << " id " << peer.context.m_peer_id << " connected";
        protocol.onConnectionOpened(peer.context);
        {
          System::ContextGroup writerGroup(dispatcher);
          writerGroup.spawn([this, &peer] {
            peer.writer = dispatcher.getCurrentContext();
            try {
              writeLoop(peer);
            } catch (const System::InterruptedException&) {
            } catch (const std::exception& e) {
              logger(Logging::DEBUGGING)
                  << "write to " << addressText(peer.context.m_remote) << " failed: " << e.what();
            }
            peer.writer = nullptr;
            stopPeer(peer, false);
          });
          try {
            readLoop(peer);
            ban = peer.context.m_ban;
          } catch (const System::InterruptedException&) {
          } catch (const ProtocolViolation& e) {
            logger(Logging::INFO) << "peer " << addressText(address) << " broke the protocol: " << e.what();
            ban = true;
          } catch (const std::bad_alloc&) {
            logger(Logging::WARNING) << "out of memory handling a message of peer " << addressText(address)
                                     << "; connection dropped";
          } catch (const std::exception& e) {
            // Framing errors (bad signature, oversized body) are the peer's fault; anything else
            // (a reset connection) is the peer leaving.
            ban = std::string(e.what()).find("Levin") != std::string::npos;
            logger(ban ? Logging::INFO : Logging::DEBUGGING)
                << "peer " << addressText(address) << (ban ? ": broke the framing: " : ": ") << e.what();
          }
          stopPeer(peer, ban);
        }
        protocol.onConnectionClosed(peer.context);
      }
    } catch (const System::InterruptedException&) {
    } catch (const ProtocolViolation& e) {
      logger(Logging::INFO) << "peer " << addressText(address) << " failed the handshake: " << e.what();
      stopPeer(peer, true);
    } catch (const std::exception& e) {
      logger(Logging::DEBUGGING) << "handshake with " << addressText(address) << " failed: " << e.what();
      stopPeer(peer, std::string(e.what()).find("Levin") != std::string::npos);
    }
    stopPeer(peer, false);
    peer.p2p = nullptr;
  } catch (const std::exception& e) {
    logger(Logging::WARNING) << "peer " << addressText(address) << ": " << e.what();
  }
  queuedBytesTotal -= peer.queuedBytes;
  releaseReceived(peer);
  peers.erase(entry);
}

bool NodeServer::handshake(Peer& peer) {
  basic_node_data own;
  own.network_id = networkId;
  own.version = P2P_PROTOCOL_VERSION;
  own.local_time = static_cast<uint64_t>(time(nullptr));
  own.my_port =
      config.getHideMyPort() ? 0 : (config.getExternalPort() != 0 ? config.getExternalPort() : port);
  own.peer_id = peerId;
  const uint64_t deadline = nowNs() + toNs(limits.handshakeTimeout);

  LevinProtocol::Command command;
  basic_node_data remote;
  CORE_SYNC_DATA remoteSync{};
  if (!peer.context.m_is_income) {
    COMMAND_HANDSHAKE_request request;
    request.node_data = own;
    request.payload_data = syncData();
    peer.writeDeadlineNs = deadline;
    LevinProtocol(*peer.connection).sendMessage(P2P_COMMAND_HANDSHAKE, storeToKv(request), true);
    peer.writeDeadlineNs = 0;
    peer.readDeadlineNs = deadline;
    if (!readFrame(peer, command, limits.maxHandshakeFrameBytes)) {
      return false;
    }
    peer.readDeadlineNs = 0;
    if (command.command != P2P_COMMAND_HANDSHAKE || !command.isReply) {
      throw ProtocolViolation("expected a handshake answer, got command " + std::to_string(command.command));
    }
    COMMAND_HANDSHAKE_response response;
    try {
      loadFromKv(response, command.body);
    } catch (const std::exception& e) {
      throw ProtocolViolation(std::string("malformed handshake answer: ") + e.what());
    }
    remote = response.node_data;
    remoteSync = response.payload_data;
  } else {
    peer.readDeadlineNs = deadline;
    if (!readFrame(peer, command, limits.maxHandshakeFrameBytes)) {
      return false;
    }
    peer.readDeadlineNs = 0;
    if (command.command != P2P_COMMAND_HANDSHAKE || !command.needReply()) {
      throw ProtocolViolation("expected a handshake, got command " + std::to_string(command.command));
    }
    COMMAND_HANDSHAKE_request request;
    try {
      loadFromKv(request, command.body);
    } catch (const std::exception& e) {
      throw ProtocolViolation(std::string("malformed handshake: ") + e.what());
    }
    remote = request.node_data;
    remoteSync = request.payload_data;
  }

  if (remote.network_id != networkId) {
    logger(Logging::DEBUGGING) << "peer " << addressText(peer.context.m_remote) << " is on another network";
    return false;
  }
  if (remote.peer_id == peerId) {
    logger(Logging::DEBUGGING) << "dropped a connection to ourselves";
    if (!peer.context.m_is_income) {
      knownPeerIds[peer.context.m_remote] = peerId;
    }
    return false;
  }
  if (!peer.context.m_is_income) {
    knownPeerIds[peer.context.m_remote] = remote.peer_id;
  } else if (remote.my_port != 0) {
    // An exclusive peer that dialled us: its listening address needs no dialling while it is
    // connected.
    NetworkAddress listening{peer.context.m_remote.ip, remote.my_port};
    const auto& exclusive = config.getExclusiveNodes();
    if (std::find(exclusive.begin(), exclusive.end(), listening) != exclusive.end()) {
      knownPeerIds[listening] = remote.peer_id;
    }
  }
  Peer* replaced = nullptr;
  if (Peer* held = findConnectedPeer(remote.peer_id, &peer)) {
    // Both nodes decide alike, so the connection one of them drops is the one the other drops.
    bool freshWins = held->context.m_remote.ip == peer.context.m_remote.ip &&
                     held->context.m_is_income != peer.context.m_is_income &&
                     (peer.context.m_is_income ? remote.peer_id < peerId : peerId < remote.peer_id);
    if (!freshWins) {
      logger(Logging::DEBUGGING) << "dropped a second connection to peer " << remote.peer_id;
      return false;
    }
    replaced = held;
  }
  // Decided before anyone is dropped, so that a newcomer refused costs nobody a connection.
  if (peer.context.m_is_income && !takeIncomingSlot(peer)) {
    return false;
  }
  if (replaced != nullptr) {
    logger(Logging::DEBUGGING) << "peer " << remote.peer_id << ": kept the connection dialled by "
                               << (peer.context.m_is_income ? "it" : "us") << ", dropped the other";
    stopPeer(*replaced, false);
  }
  if (peer.context.m_is_income) {
    COMMAND_HANDSHAKE_response response;
    response.node_data = own;
    response.payload_data = syncData();
    peer.writeDeadlineNs = deadline;
    LevinProtocol(*peer.connection).sendReply(P2P_COMMAND_HANDSHAKE, storeToKv(response), 0);
    peer.writeDeadlineNs = 0;
  }
  peer.peerVersion = remote.version;
  peer.peerPort = static_cast<uint16_t>(remote.my_port);
  peer.context.m_peer_id = remote.peer_id;
  if (!peer.context.m_is_income) {
    peerlist.append_with_peer_white(
        PeerlistEntry{peer.context.m_remote, remote.peer_id, static_cast<uint64_t>(time(nullptr))});
  }
  if (!protocol.processSyncData(remoteSync, peer.context, true)) {
    return false;
  }
  return true;
}

uint64_t NodeServer::idleLimitNs() const {
  return toNs(limits.timedSyncInterval) * 2 + toNs(std::chrono::seconds(1));
}

void NodeServer::readLoop(Peer& peer) {
  while (!peer.stopped) {
    LevinProtocol::Command command;
    peer.readStartNs = nowNs();
    peer.readDeadlineNs = peer.readStartNs + idleLimitNs();
    bool received = readFrame(peer, command, limits.maxFrameBytes);
    peer.readDeadlineNs = 0;
    if (!received) {
      return;
    }
    // The peer's next frame, maybe the answer, waits in its socket while we handle this one.
    pauseRequestClock(peer);
    handleMessage(peer, command);
    resumeRequestClock(peer);
    if (peer.context.m_state == QuorvelConnectionContext::state_shutdown) {
      return;
    }
    // A peer whose frames are already buffered would otherwise run message after message
    // ahead of the other peers and the RPC server.
    dispatcher.yield();
  }
}

uint64_t NodeServer::maxBodyBytes(const Peer& peer, uint32_t command) const {
  if (!peer.handshaked || command == P2P_COMMAND_HANDSHAKE || command == P2P_COMMAND_TIMED_SYNC ||
      command == P2P_COMMAND_PING) {
    return limits.maxHandshakeFrameBytes;
  }
  return std::min(limits.maxFrameBytes, protocol.maxMessageBytes(command));
}

bool NodeServer::readFrame(Peer& peer, LevinProtocol::Command& command, uint64_t maxBodySize) {
  // The previous frame of this peer has been handled by now.
  releaseReceived(peer);
  LevinProtocol::BodyHooks hooks;
  hooks.header = [this, &peer](const LevinProtocol::Command& header, uint64_t length) {
    uint64_t most = maxBodyBytes(peer, header.command);
    if (length > most) {
      throw ProtocolViolation("command " + std::to_string(header.command) + " of " + std::to_string(length) +
                              " bytes, at most " + std::to_string(most));
    }
    peer.frameLength = length;
    peer.sliceBytes = 0;
    if (peer.handshaked) {
      // A header is progress: from here the body is judged by the rate it arrives at.
      peer.frameStartNs = nowNs();
      peer.readDeadlineNs = peer.frameStartNs + idleLimitNs();
      peer.answer = protocol.answersRequest(header.command) && peer.context.m_awaiting_since_ns != 0;
      if (peer.answer) {
        // The answer is coming: its transfer is bounded by its rate, not by the request's time-out.
        pauseRequestClock(peer);
      }
    }
  };
  hooks.slice = [this, &peer](uint64_t bytes) { admitSlice(peer, bytes); };
  struct FrameEnd {
    NodeServer& server;
    Peer& peer;
    ~FrameEnd() {
      server.leaveTurn(peer);
      peer.frameLength = 0;
      peer.sliceBytes = 0;
      peer.answer = false;
    }
  } frameEnd{*this, peer};
  if (peer.p2p == nullptr) {
    return LevinProtocol(*peer.connection).readCommand(command, maxBodySize, hooks);
  }
  return peer.p2p->readCommand(command, maxBodySize, hooks);
}

void NodeServer::admitSlice(Peer& peer, uint64_t bytes) {
  if (peer.handshaked && peer.readDeadlineNs != 0 && peer.sliceBytes != 0 && limits.minFrameRate != 0) {
    // The slice before this one has arrived: it earns time at the least rate a body must keep,
    // never more than the idle limit ahead.
    const uint64_t now = nowNs();
    const uint64_t earned = peer.readDeadlineNs + peer.sliceBytes * 1000000000ull / limits.minFrameRate;
    peer.readDeadlineNs = std::max(peer.readDeadlineNs, std::min(earned, now + idleLimitNs()));
  }
  peer.sliceBytes = bytes;
  if (peer.frameLength > limits.frameShareBytes) {
    if (std::find(turns.begin(), turns.end(), &peer) == turns.end()) {
      // An answer was asked for, so it does not wait behind bodies nobody asked for.
      auto place = peer.answer ? std::find_if(turns.begin(), turns.end(), [](Peer* p) { return !p->answer; })
                               : turns.end();
      turns.insert(place, &peer);
    }
    // Waiting for the turn or for memory is no silence of this peer: its deadline moves on by
    // the wait.
    const uint64_t waitStart = nowNs();
    const uint64_t deadline = peer.readDeadlineNs;
    peer.readDeadlineNs = 0;
    while (turns.front() != &peer || (receivingBytesTotal != peer.receivingBytes &&
                                      receivingBytesTotal + bytes > limits.maxReceivingBytesTotal)) {
      if (turns.front() == &peer && peer.answer) {
        makeRoomForAnswer(peer, bytes);
      }
      receivingReleased.clear();
      receivingReleased.wait();
    }
    if (deadline != 0) {
      peer.readDeadlineNs = deadline + (nowNs() - waitStart);
    }
  }
  peer.receivingBytes += bytes;
  receivingBytesTotal += bytes;
  receivingBytesPeak = std::max(receivingBytesPeak, receivingBytesTotal);
  // A body arriving faster than it is read would otherwise hold the thread for the whole frame.
  dispatcher.yield();
}

void NodeServer::makeRoomForAnswer(Peer& answering, uint64_t bytes) {
  // Announcements put aside, with bytes held, would wait for the answer to end, and the answer
  // for their bytes: they give way. Only the one that read last holds any.
  uint64_t aside = 0;
  for (Peer* other : turns) {
    if (!other->answer && !other->stopped) {
      aside += other->receivingBytes;
    }
  }
  const uint64_t rest = receivingBytesTotal - aside;
  if (aside == 0 || (rest != answering.receivingBytes && rest + bytes > limits.maxReceivingBytesTotal)) {
    return;  // no help, or others' frames must be handled first anyway
  }
  for (Peer* other : turns) {
    if (!other->answer && !other->stopped && other->receivingBytes != 0) {
      logger(Logging::INFO) << "peer " << addressText(other->context.m_remote) << ": dropped a body of "
                            << other->frameLength << " bytes nobody asked for, to read an answer";
      stopPeer(*other, false);
    }
  }
}

void NodeServer::leaveTurn(Peer& peer) {
  auto it = std::find(turns.begin(), turns.end(), &peer);
  if (it != turns.end()) {
    turns.erase(it);
    receivingReleased.set();
  }
}

void NodeServer::pauseRequestClock(Peer& peer) {
  if (peer.requestPauseNs == 0) {
    peer.requestPauseNs = nowNs();
  }
}

void NodeServer::resumeRequestClock(Peer& peer) {
  if (peer.requestPauseNs == 0) {
    return;
  }
  uint64_t& since = peer.context.m_awaiting_since_ns;
  if (since != 0) {
    // A request made meanwhile counts from now.
    const uint64_t now = nowNs();
    since += now - std::max(since, peer.requestPauseNs);
  }
  peer.requestPauseNs = 0;
}

void NodeServer::releaseReceived(Peer& peer) {
  leaveTurn(peer);
  if (peer.receivingBytes != 0) {
    receivingBytesTotal -= peer.receivingBytes;
    peer.receivingBytes = 0;
    receivingReleased.set();
  }
}

void NodeServer::handleMessage(Peer& peer, LevinProtocol::Command& command) {
  if (command.isReply) {
    if (command.command == P2P_COMMAND_TIMED_SYNC) {
      COMMAND_TIMED_SYNC_response response;
      try {
        loadFromKv(response, command.body);
      } catch (const std::exception& e) {
        throw ProtocolViolation(std::string("malformed timed sync answer: ") + e.what());
      }
      // The first answer after a request times the peer's round trip. One nobody asked for would
      // let a peer that sends answers all the time look fast: its timings are forgotten.
      const auto sent = peer.p2p->getTimedSyncSentTime();
      if (sent == P2pContext::TimePoint{} || sent == peer.timedSyncTimed) {
        peer.roundTripNs = UINT64_MAX;
      } else {
        peer.timedSyncTimed = sent;
        const auto roundTrip = std::chrono::duration_cast<std::chrono::nanoseconds>(P2pContext::Clock::now() - sent);
        peer.roundTripNs = std::min(peer.roundTripNs, static_cast<uint64_t>(roundTrip.count()));
      }
      if (!protocol.processSyncData(response.payload_data, peer.context, false)) {
        peer.context.m_state = QuorvelConnectionContext::state_shutdown;
      }
      return;
    }
    if (command.command == P2P_COMMAND_PING) {
      return;
    }
    throw ProtocolViolation("unexpected answer to command " + std::to_string(command.command));
  }

  if (command.command == P2P_COMMAND_TIMED_SYNC || command.command == P2P_COMMAND_PING) {
    if (!command.needReply()) {
      throw ProtocolViolation("command " + std::to_string(command.command) + " sent as a notification");
    }
    BinaryArray reply;
    if (command.command == P2P_COMMAND_TIMED_SYNC) {
      COMMAND_TIMED_SYNC_request request;
      try {
        loadFromKv(request, command.body);
      } catch (const std::exception& e) {
        throw ProtocolViolation(std::string("malformed timed sync: ") + e.what());
      }
      // The peer context announces the state it had when it started, so only the answers
      // (which carry the present state) are used for synchronisation.
      COMMAND_TIMED_SYNC_response response;
      response.local_time = static_cast<uint64_t>(time(nullptr));
      response.payload_data = syncData();
      reply = storeToKv(response);
    } else {
      COMMAND_PING_response response;
      response.status = "OK";
      response.peer_id = peerId;
      reply = storeToKv(response);
    }
    enqueue(peer, makeReply(command.command, reply, 0));
    return;
  }
  if (command.command == P2P_COMMAND_HANDSHAKE) {
    throw ProtocolViolation("second handshake");
  }

  BinaryArray out;
  bool handled = false;
  int result = 0;
  try {
    result = protocol.handleCommand(!command.needReply(), command.command, command.body, out, peer.context,
                                    handled);
  } catch (const System::InterruptedException&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;  // our own memory ran out: the connection ends, and the peer is not to blame
  } catch (const std::exception& e) {
    throw ProtocolViolation(std::string("bad command ") + std::to_string(command.command) + ": " + e.what());
  }
  if (!handled) {
    throw ProtocolViolation("unknown command " + std::to_string(command.command));
  }
  if (command.needReply()) {
    enqueue(peer, makeReply(command.command, out, static_cast<uint32_t>(result)));
  }
}

void NodeServer::enqueue(Peer& peer, P2pContext::Message&& message) {
  if (peer.stopped) {
    return;
  }
  size_t size = message.size();
  if (peer.queuedBytes + size > limits.maxQueuedBytesPerPeer ||
      queuedBytesTotal + size > limits.maxQueuedBytesTotal) {
    logger(Logging::INFO) << "peer " << addressText(peer.context.m_remote)
                          << " does not keep up: " << peer.queuedBytes << " bytes queued; dropped";
    stopPeer(peer, false);
    return;
  }
  peer.queuedBytes += size;
  queuedBytesTotal += size;
  peer.queue.push_back(std::move(message));
  peer.queueEvent.set();
}

void NodeServer::writeLoop(Peer& peer) {
  for (;;) {
    while (peer.queue.empty()) {
      peer.queueEvent.clear();
      peer.queueEvent.wait();
    }
    P2pContext::Message message = std::move(peer.queue.front());
    peer.queue.pop_front();
    peer.queuedBytes -= message.size();
    queuedBytesTotal -= message.size();
    // Judged by the rate its bytes leave (see Limits::minSendRate), here and in the watchdog;
    // the peer context leaves the pace to us and never queues its timed sync behind it.
    if (peer.writeDeadlineNs == 0) {
      peer.writeStartNs = nowNs();
      peer.writeStartAcknowledged = peer.p2p->acknowledgedBytes();
      peer.writeAcknowledged = peer.writeStartAcknowledged;
      peer.writeBytes = 0;
      peer.writeDeadlineNs = peer.writeStartNs + idleLimitNs();
    }
    peer.writeBytes += message.size();
    peer.writing = true;
    peer.p2p->writeMessage(message, P2pContext::Pace::OWNER);
    peer.writing = false;
  }
}

void NodeServer::earnWriteTime(Peer& peer, uint64_t now) {
  const uint64_t acknowledged = peer.p2p->acknowledgedBytes();
  if (acknowledged > peer.writeAcknowledged && limits.minSendRate != 0) {
    const uint64_t earned =
        peer.writeDeadlineNs + (acknowledged - peer.writeAcknowledged) * 1000000000ull / limits.minSendRate;
    peer.writeDeadlineNs = std::max(peer.writeDeadlineNs, std::min(earned, now + idleLimitNs()));
  }
  peer.writeAcknowledged = std::max(peer.writeAcknowledged, acknowledged);
  if (acknowledged >= peer.p2p->writtenBytes()) {
    if (!peer.writing) {
      peer.writeDeadlineNs = 0;  // all of it has left
    } else {
      // The peer has taken every byte written: what holds the write back is our own dispatcher.
      peer.writeDeadlineNs = std::max(peer.writeDeadlineNs, now + idleLimitNs());
    }
  }
}

std::string NodeServer::stallReason(const Peer& peer, uint64_t now) const {
  auto seconds = [](uint64_t ns) {
    return Logging::durationText(std::chrono::nanoseconds(ns / 100000000 * 100000000));  // in tenths
  };
  if (!peer.handshaked) {
    return "did not complete its handshake in " + seconds(toNs(limits.handshakeTimeout));
  }
  if (peer.writeDeadlineNs != 0 && peer.writeDeadlineNs < now) {
    const uint64_t left = peer.writeAcknowledged - std::min(peer.writeAcknowledged, peer.writeStartAcknowledged);
    return "took " + std::to_string(left) + " bytes in " + seconds(now - peer.writeStartNs) + " of " +
           std::to_string(peer.writeBytes) + " in messages sent to it since, slower than " +
           std::to_string(limits.minSendRate) + " bytes/s";
  }
  if (peer.frameLength != 0) {
    return "sent " + std::to_string(peer.receivingBytes) + " of a frame of " + std::to_string(peer.frameLength) +
           " bytes in " + seconds(now - peer.frameStartNs) + ", slower than " + std::to_string(limits.minFrameRate) +
           " bytes/s";
  }
  return "began no frame in " + seconds(now - peer.readStartNs);
}

void NodeServer::stopPeer(Peer& peer, bool ban) {
  if (ban && peer.context.m_remote.ip != 0) {
    bans[peer.context.m_remote.ip] = nowNs() + toNs(limits.banTime);
    logger(Logging::INFO) << "banned " << Common::ipAddressToString(peer.context.m_remote.ip) << " for "
                          << limits.banTime.count() / 1000 << " s";
  }
  if (peer.stopped) {
    return;
  }
  peer.stopped = true;
  if (peer.p2p != nullptr) {
    peer.p2p->stop();
  }
  System::NativeContext* current = dispatcher.getCurrentContext();
  if (peer.reader != nullptr && peer.reader != current) {
    dispatcher.interrupt(peer.reader);
  }
  if (peer.writer != nullptr && peer.writer != current) {
    dispatcher.interrupt(peer.writer);
  }
}

void NodeServer::watchdogLoop() {
  System::Timer timer(dispatcher);
  uint64_t last = nowNs();
  for (;;) {
    timer.sleep(WATCHDOG_PERIOD);
    uint64_t now = nowNs();
    // Woken late, the dispatcher was busy with our own work: peers' bytes may wait unread in
    // their sockets, so every running deadline moves on by the delay.
    const uint64_t period = toNs(WATCHDOG_PERIOD);
    const uint64_t late = now - last > period ? now - last - period : 0;
    last = now;
    for (auto& peer : peers) {
      if (peer.stopped) {
        continue;
      }
      if (late != 0) {
        peer.readDeadlineNs += peer.readDeadlineNs != 0 ? late : 0;
        peer.writeDeadlineNs += peer.writeDeadlineNs != 0 ? late : 0;
        uint64_t& since = peer.context.m_awaiting_since_ns;
        if (peer.handshaked && since != 0 && peer.requestPauseNs == 0) {
          since = std::min(since + late, now);
        }
      }
      if (peer.writeDeadlineNs != 0 && peer.p2p != nullptr) {
        earnWriteTime(peer, now);
      }
      if ((peer.readDeadlineNs != 0 && peer.readDeadlineNs < now) ||
          (peer.writeDeadlineNs != 0 && peer.writeDeadlineNs < now)) {
        // Slowness is no protocol break: the peer may come back, and a ban would shut out an
        // honest peer on a slow link.
        logger(Logging::INFO) << "peer " << addressText(peer.context.m_remote) << " stalled: "
                              << stallReason(peer, now) << "; dropped";
        stopPeer(peer, false);
      } else if (peer.handshaked && peer.requestPauseNs == 0 && peer.context.m_awaiting_since_ns != 0 &&
                 peer.context.m_awaiting_since_ns + toNs(limits.requestTimeout) < now) {
        logger(Logging::INFO) << "peer " << addressText(peer.context.m_remote) << " did not answer a request in "
                              << limits.requestTimeout.count() / 1000 << " s; dropped";
        stopPeer(peer, false);
      }
    }
    for (auto it = bans.begin(); it != bans.end();) {
      it = it->second <= now ? bans.erase(it) : std::next(it);
    }
  }
}

void NodeServer::relayNotifyToAll(uint32_t command, const BinaryArray& body,
                                  const boost::uuids::uuid* exclude) {
  for (auto& peer : peers) {
    if (!peer.handshaked || peer.stopped) {
      continue;
    }
    if (exclude != nullptr && peer.context.m_connection_id == *exclude) {
      continue;
    }
    enqueue(peer, P2pContext::Message(P2pMessage{command, body}, P2pContext::Message::NOTIFY));
  }
}

bool NodeServer::invokeNotifyToPeer(uint32_t command, const BinaryArray& body,
                                    const QuorvelConnectionContext& context) {
  for (auto& peer : peers) {
    if (peer.context.m_connection_id == context.m_connection_id) {
      if (peer.stopped) {
        return false;
      }
      enqueue(peer, P2pContext::Message(P2pMessage{command, body}, P2pContext::Message::NOTIFY));
      return !peer.stopped;
    }
  }
  return false;
}

void NodeServer::dropConnection(QuorvelConnectionContext& context, bool ban) {
  for (auto& peer : peers) {
    if (peer.context.m_connection_id == context.m_connection_id) {
      stopPeer(peer, ban);
      return;
    }
  }
}

void NodeServer::forEachConnection(const std::function<void(QuorvelConnectionContext&, uint64_t)>& f) {
  for (auto& peer : peers) {
    if (peer.handshaked && !peer.stopped) {
      f(peer.context, peer.context.m_peer_id);
    }
  }
}

void NodeServer::externalRelayNotifyToAll(uint32_t command, const BinaryArray& body,
                                          const boost::uuids::uuid* exclude) {
  bool hasExclude = exclude != nullptr;
  boost::uuids::uuid excluded = hasExclude ? *exclude : boost::uuids::uuid{};
  dispatcher.remoteSpawn([self = self, command, body, hasExclude, excluded] {
    NodeServer* server = *self;
    if (server != nullptr && !server->stopping) {
      server->relayNotifyToAll(command, body, hasExclude ? &excluded : nullptr);
    }
  });
}

}  // namespace Quorvel
