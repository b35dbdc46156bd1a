#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "Logging/LoggerRef.h"
#include "P2p/P2pContextOwner.h"
#include "P2p/PeerlistManager.h"
#include "System/ContextGroup.h"
#include "dispatcher/Dispatcher.h"
#include "dispatcher/Event.h"
#include "dispatcher/TcpListener.h"
#include "net-config/NetNodeConfig.h"
#include "p2p/IP2pEndpoint.h"

namespace Quorvel {

// The peer-to-peer server: listens on the configured address, connects only to its exclusive
// peers (retrying every `connectRetry`), performs the handshake (network id, peer id, chain
// state) and then hands every other message to the protocol on top. Built on the Levin framing
// and peer contexts of the cooperative I/O layer; a reader and a writer context per peer, with
// a bounded send queue.
//
// Hostile peers: an incoming connection waits for its handshake in a small pool of its own and
// takes one of the incoming slots only once its handshake is complete, when it may make room by
// dropping an incoming peer none of the protections keep (see Limits); the bytes queued per peer
// and in total are capped; a frame's body is capped by the connection's state (a handshake is
// small, later frames may carry blocks, and each command has its own limit), and the frame
// bodies all peers hold together are bounded (each peer's frames up to its share at once, larger
// ones in turns, answers the protocol asked for ahead of bodies nobody asked for, charged as
// bytes arrive, reading in slices that let others run between them; time spent waiting for a
// turn is not the peer's); a malformed frame,
// handshake or message, or a protocol break reported by the protocol, ends the connection and
// bans the peer's address for `banTime`; a peer that stalls (no frame begun for two timed-sync
// intervals plus a second, a frame body arriving slower than `minFrameRate`, a handshake not
// done within `handshakeTimeout`, or a chain request of the protocol unanswered for
// `requestTimeout`, a message to it leaving slower than `minSendRate`) is dropped, never
// banned: slowness is no protocol break; every drop says why in one INFO line. Time the node
// itself spends (its dispatcher busy, a frame waiting for its turn or for memory, a message
// being handled, an answer arriving) is not counted against the peer. Self-connections are dropped;
// of two connections between the same two nodes, both keep the one dialled by the lower peer
// id, so neither redials.
//
// Threads: everything runs on the dispatcher's thread except sendStopSignal and
// externalRelayNotifyToAll; what they post to the dispatcher does nothing once the server is
// destroyed, so a dispatcher may outlive it. init, run and deinit are called in that order, once.
class NodeServer : public IP2pEndpoint {
public:
  struct Limits {
    // Incoming peers whose handshake is complete.
    size_t maxIncoming = 16;
    // Incoming connections not yet through their handshake hold no slot: they wait in a pool of
    // this many, each for at most `handshakeTimeout`. A connection accepted into a full pool
    // pushes out the oldest waiting one of the address ranges (/24) busiest of late, its own
    // counted: a range's activity is the connections it opened, each counting 1 and halving every
    // `rangeActivityHalfLife`, and ranges within two connections or half of the busiest are alike
    // (so of ranges that opened a connection or two each, the oldest waiting goes). When its own
    // range is busier than that of every waiting connection, the newcomer is refused. A range that floods
    // the pool thus pushes out its own, and a connection of a quiet range waits out its handshake.
    size_t maxPendingIncoming = 8;
    std::chrono::milliseconds rangeActivityHalfLife{10000};
    // When the slots are full, a newcomer whose handshake is complete may take the slot of an
    // incoming peer that none of these keep: one peer (the longest connected) of each of up to
    // `protectRanges` address ranges, the ranges picked by a key of this node's own; the
    // `protectBlockSenders` peers that gave a block for our chain most recently; likewise the
    // `protectTransactionSenders` for pool transactions; the `protectFastest` with the shortest
    // timed-sync round trip (none for a peer sending answers unasked); the `protectLongest`
    // connected longest. Of the others, the newest
    // one of the range holding the most incoming peers goes, the newcomer counted in its own
    // range; when the newcomer's range is the only most crowded one, or nobody is left to drop,
    // the newcomer is refused.
    size_t protectRanges = 4;
    size_t protectBlockSenders = 2;
    size_t protectTransactionSenders = 2;
    size_t protectFastest = 2;
    size_t protectLongest = 2;
    size_t maxQueuedBytesPerPeer = 64 * 1024 * 1024;
    size_t maxQueuedBytesTotal = 256 * 1024 * 1024;
    // A handshake carries node data, the chain state and at most a peer list of a few hundred
    // 24-byte entries (a few KiB); 64 KiB leaves ample room and keeps an unknown sender cheap.
    uint64_t maxHandshakeFrameBytes = 64 * 1024;
    // After the handshake a frame may carry a batch of blocks.
    uint64_t maxFrameBytes = 100000000;
    // A frame body up to this is the peer's own share: read as it arrives, never behind another
    // peer's frame (any handshake, block or transactions message fits).
    uint64_t frameShareBytes = 4 * 1024 * 1024;
    // Larger bodies take turns, one at a time in the order their headers came, answers the
    // protocol awaits (IPeerProtocol::answersRequest) ahead of all others, and are charged as
    // their bytes arrive against this total of all frame bodies held, from their first byte until
    // handled; the one whose turn it is always fits, however large. A body nobody asked for, put
    // aside by an answer with some of its bytes held, waits; it is dropped (not banned) only when
    // the answer needs those bytes.
    uint64_t maxReceivingBytesTotal = 128 * 1024 * 1024;
    // A frame body that keeps arriving at this rate (bytes per second) or faster is never cut:
    // from its header the peer has the idle limit (two timed-sync intervals plus a second), and
    // every byte that arrives earns 1/rate s more, never beyond the idle limit ahead; so within a
    // frame a peer is silent at most the idle limit and averages at least this rate. 16 KiB/s
    // reads a 4 MiB message in 256 s; a peer trickling below it is dropped (not banned) once its
    // head start is used up. 0: a whole body within the idle limit from its header.
    uint64_t minFrameRate = 16 * 1024;
    // A message being written is judged alike by the bytes that leave (those the peer has
    // acknowledged): from the start of a write the peer has the idle limit, and every byte that
    // leaves earns 1/rate s more, never beyond the idle limit ahead. The slowest link the node
    // supports is 24 KiB/s, so judging at 16 KiB/s never cuts a peer that keeps up with it: a
    // 4 MiB answer to it takes about 171 s. A peer that stops reading, or reads slower, is dropped
    // (not banned) once its head start is used up. 0: a whole message within the idle limit.
    uint64_t minSendRate = 16 * 1024;
    std::chrono::milliseconds timedSyncInterval{5000};
    std::chrono::milliseconds handshakeTimeout{5000};
    std::chrono::milliseconds connectRetry{500};
    std::chrono::milliseconds connectTimeout{2000};
    std::chrono::milliseconds banTime{60000};
    std::chrono::milliseconds requestTimeout{30000};
    // A connection refused or pushed out for its range (above) is logged at INFO: the first one
    // of each range in an interval, of at most `admissionLogRanges` ranges; the others are counted
    // and said in one line per range (and one for the ranges beyond those) when the interval ends.
    // 0: every one is logged.
    std::chrono::milliseconds admissionLogInterval{60000};
    size_t admissionLogRanges = 16;
  };

  NodeServer(System::Dispatcher& dispatcher, IPeerProtocol& protocol, Logging::ILogger& log);
  ~NodeServer() override;
  NodeServer(const NodeServer&) = delete;
  NodeServer& operator=(const NodeServer&) = delete;

  void setLimits(const Limits& value) { limits = value; }
  // Binds the listener; false (logged) when the address cannot be used.
  bool init(const NetNodeConfig& config);
  // Serves until sendStopSignal; then closes every connection and returns.
  void run();
  // Thread-safe; may come before run (run then returns at once).
  void sendStopSignal();
  bool deinit();

  uint64_t getPeerId() const { return peerId; }
  uint16_t getPort() const { return port; }
  size_t getOutgoingConnectionsCount() const;
  size_t getIncomingConnectionsCount() const;
  PeerlistManager& getPeerlistManager() { return peerlist; }
  bool isBanned(uint32_t ip) const;
  // Frame bytes held by all peers now, and the most held at once since the start.
  uint64_t getReceivingBytes() const { return receivingBytesTotal; }
  uint64_t getReceivingBytesPeak() const { return receivingBytesPeak; }

  // IP2pEndpoint
  void relayNotifyToAll(uint32_t command, const BinaryArray& body,
                        const boost::uuids::uuid* exclude) override;
  bool invokeNotifyToPeer(uint32_t command, const BinaryArray& body,
                          const QuorvelConnectionContext& context) override;
  size_t getConnectionsCount() override;
  void dropConnection(QuorvelConnectionContext& context, bool ban) override;
  void forEachConnection(const std::function<void(QuorvelConnectionContext&, uint64_t)>& f) override;
  void externalRelayNotifyToAll(uint32_t command, const BinaryArray& body,
                                const boost::uuids::uuid* exclude) override;

private:
  struct Peer;

  void acceptLoop();
  // Incoming connections accepted and not yet through their handshake.
  size_t pendingIncoming() const;
  // Stops the waiting connection a newcomer from `address` pushes out of the full pending pool
  // (see Limits::maxPendingIncoming); false when the newcomer is the one to go.
  bool makePendingRoom(const NetworkAddress& address);
  // A range's activity now (see Limits::maxPendingIncoming); noteAccepted counts a connection in.
  double rangeActivity(uint32_t range, uint64_t now) const;
  void noteAccepted(uint32_t range, uint64_t now);
  // Logs `line` at INFO unless the range of `address` had its line this interval (see
  // Limits::admissionLogInterval); then it is only counted.
  void logAdmission(const NetworkAddress& address, const std::string& line);
  // Ends the log interval when due, saying what it counted.
  void endAdmissionLogInterval(uint64_t now);
  // Ends log intervals while no connection does, and forgets the ranges quiet for long.
  void rangeLoop();
  // Gives an incoming peer whose handshake is complete a slot, dropping the peer it may replace
  // when they are full (see Limits::maxIncoming); false when it is refused.
  bool takeIncomingSlot(Peer& newcomer);
  void connectLoop();
  void watchdogLoop();
  void connectTo(NetworkAddress address);
  void servePeer(System::TcpConnection&& connection, bool incoming, NetworkAddress address);
  bool handshake(Peer& peer);
  void readLoop(Peer& peer);
  void writeLoop(Peer& peer);
  // The bytes of the message being written that left since the last look earn the peer time.
  void earnWriteTime(Peer& peer, uint64_t now);
  // Why a peer whose read or write deadline has passed is dropped.
  std::string stallReason(const Peer& peer, uint64_t now) const;
  bool readFrame(Peer& peer, LevinProtocol::Command& command, uint64_t maxBodySize);
  void releaseReceived(Peer& peer);
  void admitSlice(Peer& peer, uint64_t bytes);
  // Stops an announcement that waits with bytes held when an answer needs those bytes.
  void makeRoomForAnswer(Peer& answering, uint64_t bytes);
  void leaveTurn(Peer& peer);
  // While the node reads an answer or handles a message, the peer's request time-out stands still.
  void pauseRequestClock(Peer& peer);
  void resumeRequestClock(Peer& peer);
  uint64_t idleLimitNs() const;
  uint64_t maxBodyBytes(const Peer& peer, uint32_t command) const;
  void handleMessage(Peer& peer, LevinProtocol::Command& command);
  void enqueue(Peer& peer, P2pContext::Message&& message);
  void stopPeer(Peer& peer, bool ban);
  bool isPeerConnected(uint64_t id, const Peer* except) const;
  Peer* findConnectedPeer(uint64_t id, const Peer* except);
  CORE_SYNC_DATA syncData();

  System::Dispatcher& dispatcher;
  IPeerProtocol& protocol;
  Logging::LoggerRef logger;
  Limits limits;
  NetNodeConfig config;
  boost::uuids::uuid networkId{};
  uint64_t peerId = 0;
  uint16_t port = 0;
  System::TcpListener listener;
  PeerlistManager peerlist;
  P2pContextOwner::ContextList contexts;
  std::list<Peer> peers;
  size_t queuedBytesTotal = 0;
  size_t acceptedNotStarted = 0;  // accepted connections whose peer is not listed yet
  uint64_t rangeKey = 0;           // orders the address ranges kept apart at an eviction
  uint64_t receivingBytesTotal = 0;
  uint64_t receivingBytesPeak = 0;
  System::Event receivingReleased;
  // Peers with a body above their share, answers first; the first one reads.
  std::list<Peer*> turns;
  std::map<uint32_t, uint64_t> bans;                // ip -> end of ban (monotonic ns)
  std::map<NetworkAddress, uint64_t> knownPeerIds;  // exclusive address -> its peer id
  std::map<NetworkAddress, bool> dialing;
  bool stopping = false;
  System::Event stopEvent;
  System::ContextGroup workingGroup;
  std::atomic<bool> stopRequested{false};
  struct RangeActivity {
    double value = 0;  // as of atNs
    uint64_t atNs = 0;
  };
  std::unordered_map<uint32_t, RangeActivity> rangeActivities;
  uint64_t admissionLogStartNs = 0;
  std::map<uint32_t, uint64_t> admissionLogged;  // range -> connections not logged this interval
  uint64_t admissionUnlogged = 0;                // of the ranges beyond Limits::admissionLogRanges
  // What a procedure posted from another thread (sendStopSignal, externalRelayNotifyToAll) finds
  // the server by: null once the server is gone, so one that runs after it touches nothing.
  std::shared_ptr<NodeServer*> self;
};

}  // namespace Quorvel
