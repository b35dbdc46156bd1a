// Fuzz target: what a peer sends. The first byte picks the reader:
//   0 peer-to-peer server payloads, records {tag, length, body}: tag % 5 picks the handshake
//     request or answer, the timed sync request or answer, or the ping answer, decoded as the
//     server decodes them; a decoded one re-encodes to bytes that decode to the same encoding,
//     and its chain state goes to the protocol handler as the server hands it on;
//   1 chain notifications through the protocol handler with a core behind: the first record
//     is the peer's handshake chain state (u32 height, 32-byte top id), then records whose
//     tag % 7 picks the notification (2001-2004, 2006-2008) and whose tag bit 7 sends it as a
//     request; handling stops where the handler drops the peer, as the server would; the core's
//     store invariants (core::checkStore) hold after each;
//   2 the Levin frame reader over a socket pair: the rest is what arrives on the connection
//     (written while it is read, so of any length), read with the peer-to-peer server's limits
//     (its handshake frame cap first, then the frame cap); a frame declaring more than its cap
//     is refused before any body byte is read, and the reader reads every whole frame sent.
// No exception other than std::exception leaves a reader; the core still takes its own
// block template afterwards.
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "FuzzSupport.h"
#include "P2p/LevinProtocol.h"
#include "System/ContextGroup.h"
#include "System/InterruptedException.h"
#include "dispatcher/Dispatcher.h"
#include "dispatcher/TcpConnection.h"
#include "p2p/KvMessage.h"
#include "p2p/NodeServer.h"
#include "p2p/P2pMessages.h"
#include "p2p/QuorvelProtocolDefinitions.h"
#include "p2p/QuorvelProtocolHandler.h"

using namespace Quorvel;
using FuzzSupport::fail;

namespace {

FuzzSupport::NullLogger logger;
System::Dispatcher* dispatcher = nullptr;

// One connected peer; what the handler sends it is dropped.
class OnePeerEndpoint : public IP2pEndpoint {
public:
  explicit OnePeerEndpoint(QuorvelConnectionContext& context) : context(context) {}
  void relayNotifyToAll(uint32_t, const BinaryArray&, const boost::uuids::uuid*) override {}
  bool invokeNotifyToPeer(uint32_t, const BinaryArray&, const QuorvelConnectionContext&) override { return true; }
  size_t getConnectionsCount() override { return 1; }
  void dropConnection(QuorvelConnectionContext& c, bool ban) override {
    c.m_state = QuorvelConnectionContext::state_shutdown;
    c.m_ban = c.m_ban || ban;
  }
  void forEachConnection(const std::function<void(QuorvelConnectionContext&, uint64_t)>& f) override {
    f(context, context.m_peer_id);
  }
  void externalRelayNotifyToAll(uint32_t, const BinaryArray&, const boost::uuids::uuid*) override {}

private:
  QuorvelConnectionContext& context;
};

// A handler on a fresh core with one peer connected and past its handshake.
struct Node {
  std::unique_ptr<core> c;
  QuorvelConnectionContext context;
  OnePeerEndpoint endpoint{context};
  std::unique_ptr<QuorvelProtocolHandler> handler;

  Node() {
    const FuzzSupport::Chain& chain = FuzzSupport::Chain::get();
    c = chain.makeCore(logger, false);
    handler = std::make_unique<QuorvelProtocolHandler>(chain.currency, *dispatcher, *c, &endpoint, logger);
    c->set_quorvel_protocol(handler.get());
    context.m_peer_id = 7;
    context.m_remote = NetworkAddress{0x0100007f, 8080};
    handler->onConnectionOpened(context);
  }
  ~Node() {
    handler->onConnectionClosed(context);
    c->set_quorvel_protocol(nullptr);
  }
  bool dropped() const { return context.m_state == QuorvelConnectionContext::state_shutdown; }
};

template <typename T>
bool decode(T& record, const BinaryArray& body) {
  try {
    loadFromKv(record, body);
  } catch (const std::exception&) {
    return false;  // the server drops and bans the peer
  }
  const BinaryArray encoded = storeToKv(record);
  T again;
  try {
    loadFromKv(again, encoded);
  } catch (const std::exception& e) {
    fail(std::string("a decoded message re-encodes to bytes that do not decode: ") + e.what());
  }
  if (storeToKv(again) != encoded) {
    fail("a decoded message does not re-encode to the same bytes");
  }
  return true;
}

void serverPayloads(FuzzSupport::Reader& in) {
  Node node;
  uint8_t tag;
  std::vector<uint8_t> body;
  bool handshaken = false;
  for (int n = 0; n < 8 && in.record(tag, body) && !node.dropped(); ++n) {
    CORE_SYNC_DATA sync{};
    bool initial = false;
    bool decoded = false;
    switch (tag % 5) {
      case 0: {
        COMMAND_HANDSHAKE_request r;
        decoded = decode(r, body);
        sync = r.payload_data;
        initial = true;
        break;
      }
      case 1: {
        COMMAND_HANDSHAKE_response r;
        decoded = decode(r, body);
        sync = r.payload_data;
        initial = true;
        break;
      }
      case 2: {
        COMMAND_TIMED_SYNC_request r;
        decode(r, body);  // answered with our own state; its content is not used
        break;
      }
      case 3: {
        COMMAND_TIMED_SYNC_response r;
        decoded = decode(r, body);
        sync = r.payload_data;
        break;
      }
      default: {
        COMMAND_PING_response r;
        decode(r, body);
        break;
      }
    }
    if (decoded && (!initial || !handshaken)) {
      if (!node.handler->processSyncData(sync, node.context, initial)) {
        break;
      }
      handshaken = handshaken || initial;
    }
  }
}

void chainNotifications(FuzzSupport::Reader& in) {
  static const uint32_t commands[] = {NOTIFY_NEW_BLOCK_ID,           NOTIFY_NEW_TRANSACTIONS_ID,
                                      NOTIFY_REQUEST_GET_OBJECTS_ID,  NOTIFY_RESPONSE_GET_OBJECTS_ID,
                                      NOTIFY_REQUEST_CHAIN_ID,        NOTIFY_RESPONSE_CHAIN_ENTRY_ID,
                                      NOTIFY_REQUEST_TX_POOL_ID};
  Node node;
  uint8_t tag;
  std::vector<uint8_t> body;
  CORE_SYNC_DATA sync{};
  if (in.record(tag, body) && body.size() >= 4 + sizeof(sync.top_id)) {
    std::memcpy(&sync.current_height, body.data(), 4);
    std::memcpy(&sync.top_id, body.data() + 4, sizeof(sync.top_id));
  }
  if (!node.handler->processSyncData(sync, node.context, true)) {
    return;
  }
  for (int n = 0; n < 8 && !node.dropped() && in.record(tag, body); ++n) {
    BinaryArray out;
    bool handled = false;
    const bool notify = (tag & 0x80) == 0;
    try {
      node.handler->handleCommand(notify, commands[(tag & 0x7f) % 7], body, out, node.context, handled);
    } catch (const std::exception&) {
      break;  // malformed: the server drops and bans the peer
    }
    if (notify && !handled) {
      fail("a chain notification was not handled");
    }
    // Whatever the peer sent, the core's chain and the branches it holds for the download stay
    // whole.
    FuzzSupport::checkStore(*node.c);
  }
  FuzzSupport::acceptsOwnTemplate(*node.c, FuzzSupport::Chain::get().miner.getAccountKeys().address, false);
}

void levinFrames(FuzzSupport::Reader& in) {
  const std::vector<uint8_t> bytes = in.rest();
  int sockets[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sockets) != 0) {
    fail("no socket pair");
  }
  System::TcpConnection connection(*dispatcher, sockets[0]);
  System::TcpConnection sender(*dispatcher, sockets[1]);
  // The input is written by a context of its own, as much as the socket takes at a time, while
  // the reader reads: an input of any length arrives whole, however small the socket's buffer.
  // Its end closes the sending side, which the reader sees as the peer closing; a reader that
  // stops before it stops the sender.
  bool readerDone = false;
  System::ContextGroup sending(*dispatcher);
  sending.spawn([&] {
    try {
      for (size_t written = 0; written < bytes.size() && !readerDone;) {
        written += sender.write(bytes.data() + written, bytes.size() - written);
      }
    } catch (const System::InterruptedException&) {
      return;
    } catch (const std::exception& e) {
      fail(std::string("cannot write the input to the socket pair: ") + e.what());
    }
    sender = System::TcpConnection();
  });
  {
    LevinProtocol levin(connection);
    const NodeServer::Limits limits;
    size_t consumed = 0;
    for (bool handshake = true;; handshake = false) {
      const uint64_t cap = handshake ? limits.maxHandshakeFrameBytes : limits.maxFrameBytes;
      // The declared length of this frame's body, from its header (none when cut short).
      const bool whole = bytes.size() >= consumed + LevinProtocol::HEADER_SIZE;
      uint64_t declared = 0;
      for (int i = 7; whole && i >= 0; --i) {
        declared = (declared << 8) | bytes[consumed + 8 + static_cast<size_t>(i)];
      }
      LevinProtocol::Command command;
      bool read = false;
      bool admitted = false;
      try {
        read = levin.readCommand(command, cap, [&](uint64_t length) {
          if (length != declared || length > cap) {
            fail("the Levin reader admitted a body other than the one its header declared within the cap");
          }
          admitted = true;
        });
      } catch (const std::runtime_error&) {
        break;
      } catch (const std::exception& e) {
        fail(std::string("the Levin reader threw other than std::runtime_error: ") + e.what());
      }
      if (whole && declared > std::min(cap, LevinProtocol::MAX_BODY_SIZE)) {
        fail("a frame over its cap was not refused");
      }
      if (!read) {
        // The peer closed before a whole frame: so the input must end before one.
        if (whole && bytes.size() - consumed - LevinProtocol::HEADER_SIZE >= declared) {
          fail("the Levin reader saw the connection end with a whole frame still to come");
        }
        break;
      }
      if (!admitted) {
        fail("a frame was read without its body being admitted");
      }
      consumed += LevinProtocol::HEADER_SIZE + command.body.size();
      if (consumed > bytes.size() || command.body.size() > cap) {
        fail("the Levin reader made up bytes");
      }
      if (!std::equal(command.body.begin(), command.body.end(),
                      bytes.begin() + static_cast<std::ptrdiff_t>(consumed - command.body.size()))) {
        fail("a Levin frame's body is not the bytes that followed its header");
      }
    }
  }
  readerDone = true;
  sending.interrupt();
  sending.wait();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzSupport::Chain::get();
  dispatcher = new System::Dispatcher();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::resetRandom(2);
  FuzzSupport::Reader in(data, size);
  switch (in.byte() % 3) {
    case 0:
      serverPayloads(in);
      break;
    case 1:
      chainNotifications(in);
      break;
    default:
      levinFrames(in);
      break;
  }
  return 0;
}
