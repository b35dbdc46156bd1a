#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <ostream>

#include "P2p/LevinProtocol.h"
#include "System/ContextGroup.h"
#include "dispatcher/Dispatcher.h"
#include "dispatcher/Event.h"
#include "dispatcher/TcpConnection.h"
#include "dispatcher/Timer.h"
#include "p2p-types/P2pProtocolTypes.h"

namespace Quorvel {

// One peer connection of the peer-to-peer server. Owns the connection; lets one context read
// and one write at a time, so frames never interleave; keeps the peer's identity; and runs a
// timed-sync loop that sends the node's chain state every interval and stops the context once
// the peer has been silent (nothing read) for more than two intervals. Time that is the node's,
// not the peer's, is no silence: from the end of a read until the owner begins the next (the
// owner handles what it read), a timed-sync loop woken late (the dispatcher was busy), and the
// body of a frame read with hooks (its pace is the owner's to judge).
//
// Writes are judged by the bytes that leave (those the peer acknowledges), never by one deadline
// for a whole message: the timed sync never queues behind a write in progress or bytes the kernel
// still holds for the peer (a long message to a slow peer would hold it for many intervals); it is
// skipped, and the bytes on their way stop the context once none of them has left for more than
// two intervals (a peer that does not read), unless the owner judges their pace (Pace::OWNER).
// So the timed sync's own write never waits.
//
// Stopping is final: readCommand and writeMessage of a stopped context throw
// System::InterruptedException. A context that stops on its own tells its stop handler why.
//
// Everything runs on the dispatcher's thread. The destructor returns only when the loop has
// ended and no read or write holds a lock; interrupting the owner's contexts that are blocked
// in readCommand or writeMessage is the owner's duty.
class P2pContext {
public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  struct Message : P2pMessage {
    enum Type { NOTIFY = 0, REQUEST = 1, REPLY = 2 };

    Type messageType;
    uint32_t returnCode;

    Message(P2pMessage&& message, Type type, uint32_t returnCode = 0);
    size_t size() const;
  };

  // REQUIRES: `timedSyncData` outlives the context; it is copied once, when the loop starts.
  P2pContext(System::Dispatcher& dispatcher, System::TcpConnection&& connection, bool isIncoming,
             const NetworkAddress& remoteAddress, std::chrono::nanoseconds timedSyncInterval,
             const CORE_SYNC_DATA& timedSyncData);
  ~P2pContext();
  P2pContext(const P2pContext&) = delete;
  P2pContext& operator=(const P2pContext&) = delete;

  uint64_t getPeerId() const;
  uint16_t getPeerPort() const;
  const NetworkAddress& getRemoteAddress() const;
  bool isIncoming() const;

  // Stores version and id; the port only for an incoming connection (an outgoing one keeps
  // the port it was dialled on).
  void setPeerInfo(uint8_t protocolVersion, uint64_t id, uint16_t port);

  // Reads one frame under the read lock; false when the peer closed. Counts as hearing from
  // the peer either way.
  bool readCommand(LevinProtocol::Command& command);
  // The same under a caller's frame limit (see LevinProtocol::readCommand).
  bool readCommand(LevinProtocol::Command& command, uint64_t maxBodySize,
                   const std::function<void(uint64_t)>& admitBody);
  // The same with a frame's hooks (see LevinProtocol::BodyHooks). The header and every slice
  // that arrive count as hearing from the peer; from the header on, the owner judges the body's
  // pace (the context does not), so a slice hook that waits (for memory shared with other peers)
  // is not the peer's silence either.
  bool readCommand(LevinProtocol::Command& command, uint64_t maxBodySize, const LevinProtocol::BodyHooks& hooks);
  // Who judges how fast a write's bytes leave: the context (no byte for more than two intervals
  // stops it) or the owner, which watches acknowledgedBytes() against its own rule.
  enum class Pace { CONTEXT, OWNER };
  // Sends under the write lock: a notification, a request (response wanted) or a reply.
  void writeMessage(const Message& message, Pace pace = Pace::CONTEXT);
  // Bytes written to the connection so far, and of those the ones the peer has acknowledged.
  uint64_t writtenBytes() const { return connection.writtenBytes(); }
  uint64_t acknowledgedBytes() const { return connection.acknowledgedBytes(); }
  // Told, once, why the context stopped on its own (silence, written bytes that stopped leaving,
  // a timed sync that failed); not called for stop(). Runs on the timed-sync loop's context.
  void setStopHandler(std::function<void(const std::string& why)> handler) { stopHandler = std::move(handler); }
  // When the latest timed-sync request was handed to the write, the epoch before the first: the
  // owner times the peer's round trip by the answer.
  TimePoint getTimedSyncSentTime() const { return timedSyncSentTime; }

  void start();
  void stop();

private:
  void timedSyncLoop();
  void runTimedSync();
  // Whether any written byte has left since the last call; true while nothing waits to leave.
  bool bytesLeft();
  void stopOnOwn(const std::string& why);

  uint8_t version = 0;
  const bool incoming;
  const NetworkAddress remoteAddress;
  uint64_t peerId = 0;
  uint16_t peerPort = 0;

  System::Dispatcher& dispatcher;
  System::ContextGroup contextGroup;
  bool stopped = false;
  TimePoint lastReadTime;
  TimePoint timedSyncSentTime{};
  const std::chrono::nanoseconds timedSyncInterval;
  const CORE_SYNC_DATA& timedSyncData;
  System::Timer timedSyncTimer;
  System::Event timedSyncFinished;
  System::TcpConnection connection;
  System::Event writeEvent;
  System::Event readEvent;
  // Marks a read in progress; once completed, the owner is handling what it brought.
  struct Reading {
    explicit Reading(P2pContext& context);
    ~Reading();
    void completed();
    P2pContext& context;
  };
  bool handling = false;
  bool inFrameBody = false;
  // A write holds the lock; who judges the bytes of the latest write; since when none has left.
  bool writing = false;
  Pace pendingPace = Pace::CONTEXT;
  TimePoint writeProgressTime{};
  uint64_t acknowledgedSeen = 0;
  std::function<void(const std::string&)> stopHandler;
};

const uint32_t P2P_COMMAND_TIMED_SYNC = 1002;

P2pContext::Message makeReply(uint32_t command, const BinaryArray& body, uint32_t returnCode);
P2pContext::Message makeRequest(uint32_t command, const BinaryArray& body);

// "[a.b.c.d:port]" of the remote address.
std::ostream& operator<<(std::ostream& s, const P2pContext& peer);

}  // namespace Quorvel
