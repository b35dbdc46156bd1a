#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Common/MemoryInputStream.h"
#include "KeyValueSerialization/KVBinaryInputStreamSerializer.h"
#include "LoopbackPair.h"
#include "P2p/P2pContext.h"
#include "P2p/P2pContextOwner.h"
#include "System/ContextGroup.h"
#include "System/InterruptedException.h"
#include "dispatcher/Timer.h"

#ifndef QUORVEL_TIME_FACTOR
#define QUORVEL_TIME_FACTOR 1  // sanitizer builds define a larger one
#endif

using namespace std::chrono_literals;
using Quorvel::LevinProtocol;
using Quorvel::P2pContext;

namespace {

Quorvel::NetworkAddress localAddress(uint32_t port) {
  return Quorvel::NetworkAddress{0x0100007f, port};  // 127.0.0.1
}

Quorvel::CORE_SYNC_DATA syncData(uint32_t height, uint8_t fill) {
  Quorvel::CORE_SYNC_DATA data;
  data.current_height = height;
  std::memset(data.top_id.data, fill, sizeof(data.top_id.data));
  return data;
}

// A peer on the far end of a context: reads frames in its own context and records them with
// the time each was read.
struct RecordingPeer {
  RecordingPeer(System::Dispatcher& dispatcher, System::TcpConnection&& connection)
      : connection(std::move(connection)), group(dispatcher) {
    group.spawn([this] {
      try {
        LevinProtocol::Command command;
        while (LevinProtocol(this->connection).readCommand(command)) {
          received.push_back(command);
          readAt.push_back(std::chrono::steady_clock::now());
        }
      } catch (const System::InterruptedException&) {
      }
    });
  }

  ~RecordingPeer() {
    group.interrupt();
    group.wait();
  }

  std::vector<std::chrono::steady_clock::time_point> timedSyncTimes() const {
    std::vector<std::chrono::steady_clock::time_point> times;
    for (size_t i = 0; i < received.size(); ++i) {
      if (received[i].command == Quorvel::P2P_COMMAND_TIMED_SYNC) {
        times.push_back(readAt[i]);
      }
    }
    return times;
  }

  System::TcpConnection connection;
  std::vector<LevinProtocol::Command> received;
  std::vector<std::chrono::steady_clock::time_point> readAt;
  System::ContextGroup group;
};

class P2pContextTest : public testing::Test {
protected:
  // Sleeps in steps of `step` until `done` holds, at most `limit` in all; returns `done()`.
  template <typename Condition>
  bool waitFor(Condition done, std::chrono::nanoseconds step, std::chrono::nanoseconds limit) {
    System::Timer timer(dispatcher);
    for (auto waited = std::chrono::nanoseconds(0); !done() && waited < limit; waited += step) {
      timer.sleep(step);
    }
    return done();
  }

  System::Dispatcher dispatcher;
};

}  // namespace

TEST_F(P2pContextTest, timedSyncRequestCarriesTheChainStateAsKeyValueStorage) {
  auto connections = P2pTests::makeLoopbackPair(dispatcher);
  Quorvel::CORE_SYNC_DATA data = syncData(4242, 0x5a);
  P2pContext context(dispatcher, std::move(connections.first), false, localAddress(1), 20ms, data);
  // Later changes do not reach the request, which was built once.
  dispatcher.yield();
  data.current_height = 1;

  LevinProtocol::Command command;
  ASSERT_TRUE(LevinProtocol(connections.second).readCommand(command));
  EXPECT_EQ(command.command, 1002u);
  EXPECT_TRUE(command.needReply());

  Common::MemoryInputStream stream(command.body.data(), command.body.size());
  Quorvel::KVBinaryInputStreamSerializer reader(stream);
  ASSERT_TRUE(reader.beginObject("payload_data"));
  uint32_t height = 0;
  ASSERT_TRUE(reader(height, "current_height"));
  Crypto::Hash top{};
  ASSERT_TRUE(reader.binary(top.data, sizeof(top.data), "top_id"));
  reader.endObject();
  EXPECT_EQ(height, 4242u);
  EXPECT_EQ(top, syncData(0, 0x5a).top_id);
}

// A silent peer gets exactly two timed syncs: the context judges the silence right after each
// timed-sync write, and stops at the first judgement that finds more than two intervals since
// its creation. That judgement runs before any other context of the dispatcher, so the peer
// reads the first request later than it was judged: when the peer read it within two intervals
// of the creation, the first judgement kept the context and a second request must follow. The
// second judgement comes at least two intervals after the creation (each request waits a whole
// interval on its timer), so a third never does. The count is judged by those readings, never
// against a fixed time, so a machine that wakes the context late cannot fail it; a trial whose
// first request was read too late to decide the count is repeated.
TEST_F(P2pContextTest, silentPeerIsDroppedAfterTwoIntervals) {
  using Clock = std::chrono::steady_clock;
  const auto interval = 200ms * QUORVEL_TIME_FACTOR;
  bool decided = false;
  for (int trial = 1; trial <= 20 && !decided; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    auto connections = P2pTests::makeLoopbackPair(dispatcher);
    Quorvel::CORE_SYNC_DATA data = syncData(1, 1);
    const Clock::time_point created = Clock::now();
    P2pContext context(dispatcher, std::move(connections.first), true, localAddress(1), interval, data);
    RecordingPeer peer(dispatcher, std::move(connections.second));

    // Writes do not count as hearing from the peer, so probing with one leaves the rule alone;
    // a stopped context refuses it.
    bool stopped = false;
    System::Timer probeTimer(dispatcher);
    for (auto waited = Clock::duration(0); !stopped && waited < 30s * QUORVEL_TIME_FACTOR;
         waited += interval / 4) {
      probeTimer.sleep(interval / 4);
      try {
        context.writeMessage(Quorvel::makeRequest(1, {}));
      } catch (const System::InterruptedException&) {
        stopped = true;
      }
    }
    ASSERT_TRUE(stopped) << "a silent peer was never dropped";
    // Lets the peer read what was written before the stop.
    probeTimer.sleep(1ms);

    const auto timedSyncs = peer.timedSyncTimes();
    ASSERT_GE(timedSyncs.size(), 1u) << "dropped before its first timed sync";
    EXPECT_LE(timedSyncs.size(), 2u) << "still sending after two silent intervals";
    if (timedSyncs[0] - created <= interval * 2) {
      decided = true;
      EXPECT_EQ(timedSyncs.size(), 2u) << "dropped after one interval: the first request was read "
                                       << std::chrono::duration_cast<std::chrono::milliseconds>(
                                              timedSyncs[0] - created).count()
                                       << " ms after the creation";
    }
    LevinProtocol::Command command;
    EXPECT_THROW(context.readCommand(command), System::InterruptedException);
  }
  if (!decided) {
    GTEST_SKIP() << "every first timed sync was read more than two intervals after its context "
                    "was made: the machine is too slow to tell one silent interval from two";
  }
}

TEST_F(P2pContextTest, peerThatKeepsTalkingStaysConnected) {
  auto connections = P2pTests::makeLoopbackPair(dispatcher);
  Quorvel::CORE_SYNC_DATA data = syncData(1, 1);
  // Long enough that scheduling delays on a busy machine stay well below one interval: the
  // context judges silence when its timed sync is sent, so a timer woken an interval late
  // would find the last reply two intervals old (80 ms was not enough under TSan beside
  // seven other tests, nor 250 ms under TSan on a machine loaded by parallel builds).
  const auto interval = 250ms * QUORVEL_TIME_FACTOR;
  P2pContext context(dispatcher, std::move(connections.first), false, localAddress(1), interval, data);
  System::TcpConnection peerConnection = std::move(connections.second);

  size_t timedSyncs = 0;
  size_t readByContext = 0;
  System::ContextGroup group(dispatcher);
  // The context's owner reads whatever the peer sends.
  group.spawn([&] {
    LevinProtocol::Command command;
    while (context.readCommand(command)) {
      ++readByContext;
    }
  });
  // The peer answers every timed sync with a reply, as a live node does.
  group.spawn([&] {
    LevinProtocol::Command command;
    while (LevinProtocol(peerConnection).readCommand(command)) {
      ++timedSyncs;
      LevinProtocol(peerConnection).sendReply(command.command, {}, 0);
    }
  });

  // Five intervals and more: far past the two that drop a silent peer.
  ASSERT_TRUE(waitFor([&] { return timedSyncs >= 6; }, interval, 10s * QUORVEL_TIME_FACTOR));
  EXPECT_GE(readByContext + 1, timedSyncs);
  EXPECT_NO_THROW(context.writeMessage(Quorvel::makeRequest(7, {1})));
  group.interrupt();
  group.wait();
}

// Silence is the peer's only while the owner waits to read: the owner handling what it read, and
// a dispatcher held up by the node's own work while the peer's frame waited unread, are not.
TEST_F(P2pContextTest, theOwnersTimeIsNoSilenceOfThePeer) {
  const auto interval = 200ms * QUORVEL_TIME_FACTOR;
  auto connections = P2pTests::makeLoopbackPair(dispatcher);
  Quorvel::CORE_SYNC_DATA data = syncData(1, 1);
  P2pContext context(dispatcher, std::move(connections.first), true, localAddress(1), interval, data);
  System::TcpConnection peer = std::move(connections.second);
  System::Timer timer(dispatcher);
  LevinProtocol::Command command;

  // Handling a frame for three intervals while the peer says nothing.
  LevinProtocol(peer).sendMessage(11, {1}, false);
  ASSERT_TRUE(context.readCommand(command));
  timer.sleep(interval * 3);
  LevinProtocol(peer).sendMessage(12, {2}, false);
  bool next = false;
  try {
    next = context.readCommand(command);
  } catch (const System::InterruptedException&) {
  }
  ASSERT_TRUE(next) << "stopped while its owner handled a frame";
  EXPECT_EQ(12u, command.command);

  // The dispatcher held up for three intervals while the peer's next frame waited unread.
  bool read = false;
  bool stopped = false;
  System::ContextGroup owner(dispatcher);
  owner.spawn([&] {
    try {
      read = context.readCommand(command);
    } catch (const System::InterruptedException&) {
      stopped = true;
    }
  });
  timer.sleep(interval / 4);  // the owner waits for the frame
  LevinProtocol(peer).sendMessage(13, {3}, false);
  std::this_thread::sleep_for(interval * 3);
  owner.wait();
  EXPECT_FALSE(stopped) << "stopped for the time the node itself was busy";
  EXPECT_TRUE(read);
  EXPECT_EQ(13u, command.command);
}

TEST_F(P2pContextTest, blockedTimedSyncWriteStopsTheContext) {
  auto connections = P2pTests::makeLoopbackPair(dispatcher, true);
  Quorvel::CORE_SYNC_DATA data = syncData(1, 1);
  const auto interval = 30ms;
  // More than the small socket buffers of both ends hold.
  const P2pContext::Message bigMessage = Quorvel::makeRequest(9, Quorvel::BinaryArray(4 * 1024 * 1024));
  auto context = std::make_unique<P2pContext>(dispatcher, std::move(connections.first), false,
                                              localAddress(1), interval, data);
  System::TcpConnection peerConnection = std::move(connections.second);

  // The owner writes to a peer that never reads, so the write lock stays taken and no byte
  // leaves once the small buffers are full.
  bool ownerWriteInterrupted = false;
  System::ContextGroup owner(dispatcher);
  owner.spawn([&] {
    try {
      context->writeMessage(bigMessage);
    } catch (const System::InterruptedException&) {
      ownerWriteInterrupted = true;
    }
  });

  // The timed sync does not queue behind the write; two intervals after the last byte left, the
  // context stops (it is the context's to judge: the owner did not take the pace).
  System::Timer(dispatcher).sleep(interval * 8);
  // Interrupting the owner's own blocked write is the owner's duty.
  owner.interrupt();
  owner.wait();
  EXPECT_TRUE(ownerWriteInterrupted);

  // A stopped context refuses at once; a running one would block behind the timed-sync
  // write (or in the full socket), which a watchdog then ends, so a wrong outcome fails
  // instead of hanging. A loaded machine may wake the context's timers late, so the probe is
  // repeated until the context has stopped, for at most 10 s.
  bool refusedAtOnce = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!refusedAtOnce && std::chrono::steady_clock::now() < deadline) {
    bool watchdogFired = false;
    System::ContextGroup check(dispatcher);
    System::ContextGroup watchdog(dispatcher);
    check.spawn([&] {
      try {
        context->writeMessage(Quorvel::makeRequest(1, {}));
      } catch (const System::InterruptedException&) {
        refusedAtOnce = !watchdogFired;
      }
    });
    watchdog.spawn([&] {
      try {
        System::Timer(dispatcher).sleep(500ms);
        watchdogFired = true;
        check.interrupt();
      } catch (const System::InterruptedException&) {
      }
    });
    check.wait();
    watchdog.interrupt();
    watchdog.wait();
  }
  EXPECT_TRUE(refusedAtOnce);
  context.reset();
}

TEST_F(P2pContextTest, peerInfoAndPrinting) {
  Quorvel::CORE_SYNC_DATA data = syncData(1, 1);
  {
    auto connections = P2pTests::makeLoopbackPair(dispatcher);
    P2pContext incoming(dispatcher, std::move(connections.first), true, localAddress(8080), 1s, data);
    EXPECT_TRUE(incoming.isIncoming());
    EXPECT_EQ(incoming.getPeerId(), 0u);
    EXPECT_EQ(incoming.getPeerPort(), 0u);
    incoming.setPeerInfo(1, 77, 9090);
    EXPECT_EQ(incoming.getPeerId(), 77u);
    EXPECT_EQ(incoming.getPeerPort(), 9090u);
    EXPECT_EQ(incoming.getRemoteAddress(), localAddress(8080));
    std::ostringstream text;
    text << incoming;
    EXPECT_EQ(text.str(), "[127.0.0.1:8080]");
  }
  {
    auto connections = P2pTests::makeLoopbackPair(dispatcher);
    P2pContext outgoing(dispatcher, std::move(connections.first), false, {0x040c2b7b, 18080}, 1s, data);
    EXPECT_FALSE(outgoing.isIncoming());
    outgoing.setPeerInfo(1, 78, 9090);
    EXPECT_EQ(outgoing.getPeerId(), 78u);
    EXPECT_EQ(outgoing.getPeerPort(), 0u) << "an outgoing context keeps its port";
    std::ostringstream text;
    text << outgoing;
    EXPECT_EQ(text.str(), "[123.43.12.4:18080]");
  }
}

TEST_F(P2pContextTest, messagesGoOutAsTheirKind) {
  auto connections = P2pTests::makeLoopbackPair(dispatcher);
  Quorvel::CORE_SYNC_DATA data = syncData(1, 1);
  P2pContext context(dispatcher, std::move(connections.first), false, localAddress(1), 10s, data);

  context.writeMessage(Quorvel::makeRequest(11, {1, 2}));
  context.writeMessage(Quorvel::makeReply(12, {3}, 5));
  context.writeMessage(P2pContext::Message(Quorvel::P2pMessage{13, {}}, P2pContext::Message::NOTIFY));
  EXPECT_EQ(Quorvel::makeRequest(11, {1, 2}).size(), 2u);

  LevinProtocol peer(connections.second);
  LevinProtocol::Command command;
  ASSERT_TRUE(peer.readCommand(command));
  EXPECT_EQ(command.command, 11u);
  EXPECT_TRUE(command.needReply());
  EXPECT_EQ(command.body, (std::vector<uint8_t>{1, 2}));
  ASSERT_TRUE(peer.readCommand(command));
  EXPECT_EQ(command.command, 12u);
  EXPECT_TRUE(command.isReply);
  ASSERT_TRUE(peer.readCommand(command));
  EXPECT_EQ(command.command, 13u);
  EXPECT_TRUE(command.isNotification);
  EXPECT_FALSE(command.isReply);

  // And the other way round, through the context's reader.
  peer.sendMessage(14, {9}, false);
  ASSERT_TRUE(context.readCommand(command));
  EXPECT_EQ(command.command, 14u);
  context.stop();
  EXPECT_THROW(context.readCommand(command), System::InterruptedException);
}

TEST_F(P2pContextTest, ownerKeepsTheContextInTheList) {
  Quorvel::CORE_SYNC_DATA data = syncData(1, 1);
  Quorvel::P2pContextOwner::ContextList contexts;
  {
    auto connections = P2pTests::makeLoopbackPair(dispatcher);
    auto* raw = new P2pContext(dispatcher, std::move(connections.first), false, localAddress(1), 10s, data);
    Quorvel::P2pContextOwner owner(raw, contexts);
    ASSERT_EQ(contexts.size(), 1u);
    EXPECT_EQ(owner.get(), raw);
    EXPECT_EQ(owner->getRemoteAddress(), localAddress(1));

    Quorvel::P2pContextOwner moved(std::move(owner));
    EXPECT_EQ(moved.get(), raw);
    EXPECT_EQ(contexts.size(), 1u);
  }
  EXPECT_TRUE(contexts.empty());
}

// The destructor waits for a write still holding the lock; interrupting the destroying context
// meanwhile neither ends that wait early nor throws out of the destructor: the interruption is
// handed back once the context is gone.
TEST_F(P2pContextTest, destructorInterruptedWhileAWriteHoldsTheLockKeepsWaitingAndHandsTheInterruptBack) {
  auto connections = P2pTests::makeLoopbackPair(dispatcher, true);
  Quorvel::CORE_SYNC_DATA data = syncData(1, 1);
  const P2pContext::Message bigMessage = Quorvel::makeRequest(9, Quorvel::BinaryArray(4 * 1024 * 1024));
  auto context = std::make_unique<P2pContext>(dispatcher, std::move(connections.first), false,
                                              localAddress(1), 10s, data);
  System::TcpConnection peerConnection = std::move(connections.second);  // never reads

  bool ownerWriteInterrupted = false;
  System::ContextGroup owner(dispatcher);
  owner.spawn([&] {
    try {
      context->writeMessage(bigMessage);
    } catch (const System::InterruptedException&) {
      ownerWriteInterrupted = true;
    }
  });
  bool destroyed = false;
  bool interruptHandedBack = false;
  System::ContextGroup destroyer(dispatcher);
  destroyer.spawn([&] {
    context.reset();
    destroyed = true;
    interruptHandedBack = dispatcher.interrupted();
  });
  for (int i = 0; i < 5; ++i) {
    dispatcher.yield();
  }
  ASSERT_FALSE(destroyed) << "the owner's write still holds the lock";

  destroyer.interrupt();
  for (int i = 0; i < 5; ++i) {
    dispatcher.yield();
  }
  EXPECT_FALSE(destroyed);

  owner.interrupt();
  owner.wait();
  EXPECT_TRUE(ownerWriteInterrupted);
  destroyer.wait();
  EXPECT_TRUE(destroyed);
  EXPECT_TRUE(interruptHandedBack);
}

// A long message is judged by its bytes as they leave, never by one deadline for the whole
// message: the timed sync does not queue behind it (behind a message that takes forty intervals
// it would wait forty), so a peer that keeps reading it, however long that takes, and keeps
// talking stays connected, and the timed syncs go on after it. A peer that stops reading is
// stopped once no byte has left for two intervals, unless the owner judges the message's pace;
// a peer that neither reads nor talks is stopped all the same, and the stop handler says why.
TEST_F(P2pContextTest, aLongWriteIsJudgedByTheBytesThatLeave) {
  using Clock = std::chrono::steady_clock;
  using Pace = P2pContext::Pace;
  // The peer's small receive buffer opens its window in steps of some tens of KiB, so at the
  // rate it reads here its bytes leave in steps a fifth of an interval apart.
  const auto interval = 200ms * QUORVEL_TIME_FACTOR;
  const size_t messageSize = 1024 * 1024;
  const size_t frameSize = LevinProtocol::HEADER_SIZE + messageSize;
  const P2pContext::Message message(Quorvel::P2pMessage{9, Quorvel::BinaryArray(messageSize, 'm')},
                                    P2pContext::Message::NOTIFY);
  struct Case {
    const char* name;
    size_t readRate;        // bytes per second the peer reads at; 0: never
    size_t readBefore;      // bytes it reads before it stops
    bool talks;             // sends a frame every half interval
    Pace pace;
    const char* stopReason;  // nullptr: the context keeps running
  };
  const Case cases[] = {
      {"reads at 256 KiB/s (twenty intervals) and talks", 256 * 1024, SIZE_MAX, true, Pace::CONTEXT, nullptr},
      {"the same, the pace the owner's", 256 * 1024, SIZE_MAX, true, Pace::OWNER, nullptr},
      {"stops reading at a quarter and talks on", 1024 * 1024, messageSize / 4, true, Pace::CONTEXT,
       "no byte of a message left"},
      {"the same, the pace the owner's", 1024 * 1024, messageSize / 4, true, Pace::OWNER, nullptr},
      {"neither reads nor talks", 0, 0, false, Pace::OWNER, "nothing heard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto connections = P2pTests::makeLoopbackPair(dispatcher, true);
    Quorvel::CORE_SYNC_DATA data = syncData(1, 1);
    P2pContext context(dispatcher, std::move(connections.first), true, localAddress(1), interval, data);
    std::string stopReason;
    context.setStopHandler([&stopReason](const std::string& why) { stopReason = why; });
    System::TcpConnection peerConnection = std::move(connections.second);

    bool written = false;
    bool writeInterrupted = false;
    size_t peerRead = 0;
    bool peerStoppedReading = false;
    System::ContextGroup group(dispatcher);
    group.spawn([&] {
      try {
        context.writeMessage(message, c.pace);
        written = true;
      } catch (const System::InterruptedException&) {
        writeInterrupted = true;
      }
    });
    // The owner reads what the peer says.
    group.spawn([&] {
      try {
        LevinProtocol::Command command;
        while (context.readCommand(command)) {
        }
      } catch (const System::InterruptedException&) {
      }
    });
    group.spawn([&] {
      try {
        System::Timer timer(dispatcher);
        std::vector<uint8_t> buffer(4096);
        const auto start = Clock::now();
        while (c.readRate != 0 && peerRead < c.readBefore) {
          const size_t got = peerConnection.read(buffer.data(), std::min(buffer.size(), c.readBefore - peerRead));
          if (got == 0) {
            break;
          }
          peerRead += got;
          // Paced from the start, so a late wake-up is made up by the next reads.
          const auto due = start + std::chrono::microseconds(peerRead * 1000000 / c.readRate);
          if (due > Clock::now()) {
            timer.sleep(due - Clock::now());
          }
        }
        peerStoppedReading = true;
      } catch (const System::InterruptedException&) {
      }
    });
    if (c.talks) {
      group.spawn([&] {
        try {
          System::Timer timer(dispatcher);
          for (;;) {
            timer.sleep(interval / 2);
            LevinProtocol(peerConnection).sendMessage(11, {1}, false);
          }
        } catch (const std::exception&) {
        }
      });
    }

    const auto limit = 20s * QUORVEL_TIME_FACTOR;
    if (c.stopReason != nullptr) {
      EXPECT_TRUE(waitFor([&] { return !stopReason.empty(); }, interval / 4, limit)) << "never stopped";
      EXPECT_NE(std::string::npos, stopReason.find(c.stopReason)) << stopReason;
    } else if (c.readBefore == SIZE_MAX) {
      // Whole, and something after it: the timed syncs go on.
      EXPECT_TRUE(waitFor([&] { return peerRead > frameSize + LevinProtocol::HEADER_SIZE; }, interval / 4, limit))
          << peerRead << " of the " << frameSize << " bytes of the message read";
      EXPECT_TRUE(written);
      EXPECT_TRUE(stopReason.empty()) << stopReason;
      EXPECT_NO_THROW(context.writeMessage(Quorvel::makeRequest(7, {1}))) << "the context stopped";
    } else {
      ASSERT_TRUE(waitFor([&] { return peerStoppedReading; }, interval / 4, limit));
      // Ten intervals more: the owner would have judged by now.
      System::Timer(dispatcher).sleep(interval * 10);
      EXPECT_TRUE(stopReason.empty()) << stopReason;
      EXPECT_FALSE(written || writeInterrupted);
    }
    context.stop();
    group.interrupt();
    group.wait();
  }
}
