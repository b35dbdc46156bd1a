#include "P2p/P2pContext.h"

#include <algorithm>
#include <exception>

#include "Common/VectorOutputStream.h"
#include "System/EventLock.h"
#include "System/InterruptedException.h"
#include "p2p-types/IpAddressText.h"
#include "serialization/KVBinaryOutputStreamSerializer.h"

namespace Quorvel {

namespace {

// Waits for the event even when the waiting context gets interrupted meanwhile; the
// interruption is handed back to the context afterwards so it is not lost.
void waitIgnoringInterrupts(System::Dispatcher& dispatcher, System::Event& event) {
  bool interrupted = false;
  while (!event.get()) {
    try {
      event.wait();
    } catch (const System::InterruptedException&) {
      interrupted = true;
    }
  }
  if (interrupted) {
    dispatcher.interrupt();
  }
}

BinaryArray timedSyncBody(const CORE_SYNC_DATA& data) {
  CORE_SYNC_DATA syncData = data;
  KVBinaryOutputStreamSerializer serializer;
  if (serializer.beginObject("payload_data")) {
    serializer(syncData.current_height, "current_height");
    serializer.binary(syncData.top_id.data, sizeof(syncData.top_id.data), "top_id");
    serializer.endObject();
  }
  BinaryArray body;
  Common::VectorOutputStream stream(body);
  serializer.dump(stream);
  return body;
}

}  // namespace

P2pContext::Message::Message(P2pMessage&& message, Type type, uint32_t returnCode)
    : P2pMessage(std::move(message)), messageType(type), returnCode(returnCode) {}

size_t P2pContext::Message::size() const {
  return body.size();
}

P2pContext::P2pContext(System::Dispatcher& dispatcher, System::TcpConnection&& connection, bool isIncoming,
                       const NetworkAddress& remoteAddress, std::chrono::nanoseconds timedSyncInterval,
                       const CORE_SYNC_DATA& timedSyncData)
    : incoming(isIncoming),
      remoteAddress(remoteAddress),
      dispatcher(dispatcher),
      contextGroup(dispatcher),
      lastReadTime(Clock::now()),
      timedSyncInterval(timedSyncInterval),
      timedSyncData(timedSyncData),
      timedSyncTimer(dispatcher),
      timedSyncFinished(dispatcher),
      connection(std::move(connection)),
      writeEvent(dispatcher),
      readEvent(dispatcher) {
  writeEvent.set();
  readEvent.set();
  contextGroup.spawn([this] { timedSyncLoop(); });
}

P2pContext::~P2pContext() {
  stop();
  waitIgnoringInterrupts(dispatcher, timedSyncFinished);
  waitIgnoringInterrupts(dispatcher, readEvent);
  waitIgnoringInterrupts(dispatcher, writeEvent);
}

uint64_t P2pContext::getPeerId() const {
  return peerId;
}

uint16_t P2pContext::getPeerPort() const {
  return peerPort;
}

const NetworkAddress& P2pContext::getRemoteAddress() const {
  return remoteAddress;
}

bool P2pContext::isIncoming() const {
  return incoming;
}

void P2pContext::setPeerInfo(uint8_t protocolVersion, uint64_t id, uint16_t port) {
  version = protocolVersion;
  peerId = id;
  if (isIncoming()) {
    peerPort = port;
  }
}

bool P2pContext::readCommand(LevinProtocol::Command& command) {
  return readCommand(command, LevinProtocol::MAX_BODY_SIZE, nullptr);
}

bool P2pContext::readCommand(LevinProtocol::Command& command, uint64_t maxBodySize,
                             const std::function<void(uint64_t)>& admitBody) {
  if (stopped) {
    throw System::InterruptedException();
  }
  System::EventLock lock(readEvent);
  // Stopped while waiting for the lock: nothing more goes through this context.
  if (stopped) {
    throw System::InterruptedException();
  }
  Reading reading(*this);
  // A read that failed or was interrupted tells nothing about the peer, so only a completed
  // one (a frame or the peer's close) counts as hearing from it.
  bool result = LevinProtocol(connection).readCommand(command, maxBodySize, admitBody);
  lastReadTime = Clock::now();
  reading.completed();
  return result;
}

bool P2pContext::readCommand(LevinProtocol::Command& command, uint64_t maxBodySize,
                             const LevinProtocol::BodyHooks& hooks) {
  if (stopped) {
    throw System::InterruptedException();
  }
  System::EventLock lock(readEvent);
  if (stopped) {
    throw System::InterruptedException();
  }
  Reading reading(*this);
  LevinProtocol::BodyHooks own;
  own.header = [this, &hooks](const LevinProtocol::Command& header, uint64_t length) {
    lastReadTime = Clock::now();
    if (hooks.header) {
      hooks.header(header, length);
    }
    // The body's pace, and any wait of its slice hook, are for the owner to judge.
    inFrameBody = true;
  };
  own.slice = [this, &hooks](uint64_t bytes) {
    // The slice before this one has arrived.
    lastReadTime = Clock::now();
    if (hooks.slice) {
      hooks.slice(bytes);
    }
    lastReadTime = Clock::now();
  };
  bool result = LevinProtocol(connection).readCommand(command, maxBodySize, own);
  lastReadTime = Clock::now();
  reading.completed();
  return result;
}

P2pContext::Reading::Reading(P2pContext& context) : context(context) {
  // The time since the last read was the owner's, busy with what that read brought.
  context.lastReadTime = Clock::now();
  context.handling = false;
}

P2pContext::Reading::~Reading() {
  context.inFrameBody = false;
}

void P2pContext::Reading::completed() {
  context.handling = true;
}

void P2pContext::writeMessage(const Message& message, Pace pace) {
  if (stopped) {
    throw System::InterruptedException();
  }
  System::EventLock lock(writeEvent);
  if (stopped) {
    throw System::InterruptedException();
  }
  struct Writing {
    explicit Writing(P2pContext& context, Pace pace) : context(context) {
      if (context.connection.acknowledgedBytes() >= context.connection.writtenBytes()) {
        // Nothing of ours waited for the peer: the wait for its bytes starts now.
        context.writeProgressTime = Clock::now();
        context.acknowledgedSeen = context.connection.acknowledgedBytes();
      }
      context.writing = true;
      context.pendingPace = pace;
    }
    ~Writing() { context.writing = false; }
    P2pContext& context;
  } writing(*this, pace);
  LevinProtocol protocol(connection);
  switch (message.messageType) {
    case Message::NOTIFY:
      protocol.sendMessage(message.command, message.body, false);
      break;
    case Message::REQUEST:
      protocol.sendMessage(message.command, message.body, true);
      break;
    case Message::REPLY:
      protocol.sendReply(message.command, message.body, static_cast<int32_t>(message.returnCode));
      break;
  }
}

bool P2pContext::bytesLeft() {
  const uint64_t acknowledged = connection.acknowledgedBytes();
  // Nothing waiting in the kernel: whatever holds the write back is ours, not the peer's.
  const bool left = acknowledged != acknowledgedSeen || acknowledged >= connection.writtenBytes();
  acknowledgedSeen = acknowledged;
  return left;
}

void P2pContext::stopOnOwn(const std::string& why) {
  if (stopped) {
    return;
  }
  stop();
  if (stopHandler) {
    stopHandler(why);
  }
}

void P2pContext::start() {}

void P2pContext::stop() {
  if (!stopped) {
    stopped = true;
    contextGroup.interrupt();
  }
}

void P2pContext::timedSyncLoop() {
  // Whatever happens, the destructor must learn that the loop is over.
  try {
    runTimedSync();
  } catch (const std::exception& e) {
    stopOnOwn(std::string("timed sync failed: ") + e.what());
  }
  timedSyncFinished.set();
}

void P2pContext::runTimedSync() {
  const Message request = makeRequest(P2P_COMMAND_TIMED_SYNC, timedSyncBody(timedSyncData));
  const auto ms = [](std::chrono::nanoseconds duration) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()) + " ms";
  };
  while (!stopped) {
    try {
      const TimePoint due = Clock::now() + timedSyncInterval;
      timedSyncTimer.sleep(timedSyncInterval);
      // Woken late, the dispatcher was busy with the node's own work, and what the peer sent
      // meanwhile may still wait unread: the delay is no silence of the peer.
      const TimePoint woken = Clock::now();
      if (woken > due) {
        lastReadTime = std::min(lastReadTime + (woken - due), woken);
      }
      if (writing || connection.acknowledgedBytes() < connection.writtenBytes()) {
        // A message is on its way; queued behind it, the timed sync would wait as long as the
        // message takes, however steadily its bytes leave. Skipped, it is judged by those bytes.
        if (bytesLeft()) {
          writeProgressTime = woken;
        } else if (pendingPace == Pace::CONTEXT && woken > writeProgressTime + timedSyncInterval * 2) {
          stopOnOwn("no byte of a message left for " + ms(woken - writeProgressTime));
          break;
        }
      } else {
        // The kernel holds nothing of ours, so the request goes out without waiting.
        timedSyncSentTime = Clock::now();
        writeMessage(request);
      }
      if (!stopped && !handling && !inFrameBody && Clock::now() > lastReadTime + timedSyncInterval * 2) {
        stopOnOwn("nothing heard for " + ms(Clock::now() - lastReadTime));
        break;
      }
    } catch (const System::InterruptedException&) {
      // Back to the stopped test: a stop ends the loop, any other interruption does not.
    } catch (const std::exception& e) {
      stopOnOwn(std::string("timed sync failed: ") + e.what());
      break;
    }
  }
}

P2pContext::Message makeReply(uint32_t command, const BinaryArray& body, uint32_t returnCode) {
  return P2pContext::Message(P2pMessage{command, body}, P2pContext::Message::REPLY, returnCode);
}

P2pContext::Message makeRequest(uint32_t command, const BinaryArray& body) {
  return P2pContext::Message(P2pMessage{command, body}, P2pContext::Message::REQUEST);
}

std::ostream& operator<<(std::ostream& s, const P2pContext& peer) {
  return s << "[" << Common::ipAddressToString(peer.getRemoteAddress().ip) << ":"
           << peer.getRemoteAddress().port << "]";
}

}  // namespace Quorvel
