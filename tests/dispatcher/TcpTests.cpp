// TCP listener, connection and connector on loopback with ephemeral ports.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <istream>
#include <ostream>
#include <vector>

#include "System/ContextGroup.h"
#include "System/InterruptedException.h"
#include "System/TcpConnector.h"
#include "System/TcpStreambuf.h"
#include "dispatcher/Dispatcher.h"
#include "dispatcher/ErrorMessage.h"
#include "dispatcher/Event.h"
#include "dispatcher/TcpConnection.h"
#include "dispatcher/TcpListener.h"
#include "dispatcher/Timer.h"

using namespace System;

namespace {

// Drives both ends of TCP connections from one thread: client and server code run as contexts of a
// single dispatcher, and a call that has to wait lets the other contexts run. A plain connect
// followed by accept works in one context because the kernel completes the handshake into the
// listener's queue first. Where both ends must make progress at once, one side is spawned into a
// group and the test body yields, sleeps or waits on that group. Several tests end by using the
// same objects again, to show that an interruption or a close left them usable.
const Ipv4Address LOOPBACK("127.0.0.1");

// Makes bytes whose order can be checked. The i / 251 term shifts the run by one every 251 bytes,
// so a lost or swapped block shows up: index 0 holds 0, index 256 holds 1 (1792 + 1 = 1793, low
// byte 1) and index 65536 holds 5, so neighbouring 64 KiB buffers differ.
std::vector<uint8_t> pattern(std::size_t size) {
  std::vector<uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  }
  return bytes;
}

// A single write may take only part of the data, so this goes on from the first byte not yet
// taken. With size 0 it makes no call at all.
void writeAll(TcpConnection& connection, const uint8_t* data, std::size_t size) {
  while (size != 0) {
    std::size_t written = connection.write(data, size);
    data += written;
    size -= written;
  }
}

// The order of the members matters: the listener needs the dispatcher and the port is read from
// the listener. The group comes last so that it is destroyed first, while the objects its contexts
// use still exist.
struct TcpFixture : testing::Test {
  Dispatcher dispatcher;
  // Port 0 lets the kernel pick a free port, and getPort() then tells which one it was.
  TcpListener listener{dispatcher, LOOPBACK, 0};
  uint16_t port = listener.getPort();
  ContextGroup group{dispatcher};
};

}  // namespace

TEST_F(TcpFixture, EchoWithAReadAndAWriteWaitingAtOnceOnOneConnection) {
  const std::size_t total = 32 * 1024 * 1024;  // more than loopback socket buffers hold
  const std::vector<uint8_t> sent = pattern(total);
  std::vector<uint8_t> received;
  std::size_t written = 0;
  TcpConnection client = TcpConnector(dispatcher).connect(LOOPBACK, port);
  TcpConnection server = listener.accept();

  group.spawn([&] {  // reader: waits, nothing has been sent yet
    std::vector<uint8_t> buffer(65536);
    // TCP keeps no message boundaries, so the reader counts bytes and takes whatever each read
    // returns.
    while (received.size() < total) {
      std::size_t got = client.read(buffer.data(), buffer.size());
      ASSERT_NE(0u, got);
      received.insert(received.end(), buffer.begin(), buffer.begin() + got);
    }
  });
  group.spawn([&] {  // writer: fills the buffers and waits, nobody echoes yet
    while (written < total) {
      written += client.write(sent.data() + written, total - written);
    }
  });
  // Spawning does not switch, so these yields are what lets the reader and the writer start and
  // reach their waits before the checks below.
  for (int i = 0; i < 5; ++i) {
    dispatcher.yield();
  }
  // Proves that both are really waiting: the writer is stuck short of the total and the reader has
  // nothing. If the buffers held everything, the test would not cover two waits on one connection.
  ASSERT_LT(written, total);
  ASSERT_EQ(0u, received.size());

  group.spawn([&] {  // echo
    std::vector<uint8_t> buffer(65536);
    for (;;) {
      std::size_t got = server.read(buffer.data(), buffer.size());
      if (got == 0) {
        break;
      }
      writeAll(server, buffer.data(), got);
    }
  });
  Timer(dispatcher).sleep(std::chrono::milliseconds(1));
  // The client may be closed only after the reader has everything. Sleeping, rather than spinning,
  // gives the three contexts the thread.
  while (received.size() < total) {
    Timer(dispatcher).sleep(std::chrono::milliseconds(5));
  }
  client = TcpConnection();  // closing ends the echo with a read of 0
  group.wait();
  EXPECT_TRUE(received == sent);
}

// Bytes sent before a close are still delivered: the first read gives the 2 bytes and only the
// next one gives 0. The closing write of 0 bytes returns 0 even though the peer has gone.
TEST_F(TcpFixture, ReadReturnsZeroOnceThePeerClosedAndPeerAddressIsKnown) {
  TcpConnection client = TcpConnector(dispatcher).connect(LOOPBACK, port);
  TcpConnection server = listener.accept();
  auto peer = server.getPeerAddressAndPort();
  EXPECT_EQ(LOOPBACK, peer.first);
  EXPECT_NE(0, peer.second);
  EXPECT_EQ(port, client.getPeerAddressAndPort().second);
  const uint8_t hello[] = {'h', 'i'};
  writeAll(client, hello, 2);
  client = TcpConnection();
  uint8_t buffer[16];
  EXPECT_EQ(2u, server.read(buffer, sizeof(buffer)));
  EXPECT_EQ(0u, server.read(buffer, sizeof(buffer)));
  EXPECT_EQ(0u, server.write(buffer, 0));
}

// A write returns once the kernel has taken its bytes; of those, only what the peer has taken
// counts as acknowledged, so a peer that reads nothing holds the count still and one that reads
// moves it on, up to every byte written.
TEST_F(TcpFixture, OnlyTheBytesThePeerTookCountAsAcknowledged) {
  // The counters of a connection without a socket are 0 and do not throw, unlike its reads and
  // writes.
  EXPECT_EQ(0u, TcpConnection().acknowledgedBytes());
  EXPECT_EQ(0u, TcpConnection().writtenBytes());
  TcpConnection client = TcpConnector(dispatcher).connect(LOOPBACK, port);
  TcpConnection server = listener.accept();
  const std::size_t total = 16 * 1024 * 1024;  // more than loopback socket buffers hold
  const std::vector<uint8_t> sent = pattern(total);
  std::size_t written = 0;
  group.spawn([&] {
    while (written < total) {
      written += client.write(sent.data() + written, total - written);
    }
  });
  Timer timer(dispatcher);
  // Until the buffers are full and the writer waits: the peer's kernel may widen its window a
  // while before it stops taking bytes, so both counts must stand still for 100 ms.
  std::size_t before = SIZE_MAX;
  uint64_t acknowledgedBefore = UINT64_MAX;
  for (int still = 0; still < 5;) {
    before = written;
    acknowledgedBefore = client.acknowledgedBytes();
    timer.sleep(std::chrono::milliseconds(20));
    // Counts samples in a row without change, 20 ms apart; five of them make the 100 ms. Movement
    // in either count starts again from 0, so four quiet samples followed by one more
    // acknowledgement count for nothing.
    still = written == before && client.acknowledgedBytes() == acknowledgedBefore ? still + 1 : 0;
  }
  ASSERT_LT(written, total);
  EXPECT_EQ(written, client.writtenBytes());
  const uint64_t held = client.acknowledgedBytes();
  EXPECT_LT(held, client.writtenBytes()) << "bytes the kernel still holds counted as acknowledged";
  timer.sleep(std::chrono::milliseconds(50));
  EXPECT_EQ(held, client.acknowledgedBytes()) << "moved on while the peer read nothing";

  std::vector<uint8_t> buffer(65536);
  std::size_t received = 0;
  // Each read frees room in the buffers, which lets the waiting writer go on while this context
  // waits for more.
  while (received < total) {
    received += server.read(buffer.data(), buffer.size());
  }
  group.wait();
  // The writer has ended by now, so the written count is final, while the acknowledged count may
  // still lag behind it.
  EXPECT_EQ(total, client.writtenBytes());
  // The last acknowledgements may still be on their way.
  for (int i = 0; i < 200 && client.acknowledgedBytes() < total; ++i) {
    // Waits 200 times 5 ms at most, so about 1 s, before the check below decides.
    timer.sleep(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(total, client.acknowledgedBytes());
}

TEST_F(TcpFixture, WriteToAClosedPeerThrowsInsteadOfRaisingSigpipe) {
  TcpConnection client = TcpConnector(dispatcher).connect(LOOPBACK, port);
  listener.accept();  // accepted and closed at once
  std::vector<uint8_t> data(65536);
  // The first writes can succeed, since the kernel takes bytes before it learns that the peer has
  // gone. Hence the loop: up to 1000 writes of 64 KiB, and one of them has to throw.
  EXPECT_THROW(
      {
        for (int i = 0; i < 1000; ++i) {
          client.write(data.data(), data.size());
        }
      },
      std::runtime_error);
}

TEST_F(TcpFixture, SecondListenerOnTheSameAddressFailsWithAddressInUse) {
  try {
    TcpListener second(dispatcher, LOOPBACK, port);
    FAIL() << "bound twice";
  } catch (const std::runtime_error& error) {
    // 98 is EADDRINUSE on Linux. Only the first 50 characters are compared, up to and including
    // the space after the code, so the wording of the system's text does not matter.
    EXPECT_EQ(0, std::strncmp(error.what(), "TcpListener::TcpListener, bind failed, result=98, ", 50))
        << error.what();
  }
}

TEST_F(TcpFixture, AddressBindsAgainRightAfterTheListenerAndItsConnectionsClosed) {
  {
    TcpConnection client = TcpConnector(dispatcher).connect(LOOPBACK, port);
    TcpConnection server = listener.accept();
    const uint8_t byte = 1;
    writeAll(client, &byte, 1);
    uint8_t in;
    // The byte has to be read before the close: on Linux, closing a socket with unread data resets
    // the connection, and no TIME_WAIT would be left to test against.
    ASSERT_EQ(1u, server.read(&in, 1));
    server = TcpConnection();  // the server side closes first: its end lingers in TIME_WAIT
    listener = TcpListener();
  }
  // Linux refuses such a bind while a connection in TIME_WAIT holds the port, unless the sockets
  // were set to allow address reuse.
  EXPECT_NO_THROW(listener = TcpListener(dispatcher, LOOPBACK, port));
  group.spawn([&] { TcpConnector(dispatcher).connect(LOOPBACK, port); });
  EXPECT_NO_THROW(listener.accept());
  group.wait();
}

TEST_F(TcpFixture, EveryBlockingCallThrowsWhenInterruptedBeforeItRuns) {
  TcpConnection client = TcpConnector(dispatcher).connect(LOOPBACK, port);
  TcpConnection server = listener.accept();
  int thrown = 0;
  uint8_t buffer[4];
  auto expectInterrupted = [&](std::function<void()> call) {
    // The procedure runs only after expectInterrupted has returned, so call is captured by copy; a
    // reference to the parameter would dangle.
    group.spawn([&, call] {
      try {
        call();
      } catch (const InterruptedException&) {
        ++thrown;
      }
    });
  };
  expectInterrupted([&] { listener.accept(); });
  expectInterrupted([&] { server.read(buffer, sizeof(buffer)); });
  // Writing 0 bytes would never have to wait, so this shows that the interruption is checked on
  // entry and not just when a call blocks.
  expectInterrupted([&] { server.write(buffer, 0); });
  expectInterrupted([&] { TcpConnector(dispatcher).connect(LOOPBACK, port); });
  // None of the four contexts has run yet, so each one meets the interruption at its first
  // blocking call.
  group.interrupt();
  group.wait();
  EXPECT_EQ(4, thrown);
  // All still usable.
  writeAll(client, buffer, 4);
  EXPECT_EQ(4u, server.read(buffer, sizeof(buffer)));
  group.spawn([&] { TcpConnector(dispatcher).connect(LOOPBACK, port); });
  EXPECT_NO_THROW(listener.accept());
  group.wait();
}

TEST_F(TcpFixture, AcceptReadAndWriteThrowWhenInterruptedWhileWaiting) {
  TcpConnection client = TcpConnector(dispatcher).connect(LOOPBACK, port);
  TcpConnection server = listener.accept();
  int thrown = 0;
  std::vector<uint8_t> big(1 << 20);
  group.spawn([&] {
    try {
      listener.accept();
    } catch (const InterruptedException&) {
      ++thrown;
    }
  });
  group.spawn([&] {
    try {
      client.read(big.data(), big.size());  // the server never writes
    } catch (const InterruptedException&) {
      ++thrown;
    }
  });
  group.spawn([&] {
    try {
      for (;;) {
        // The loop has no other exit than an exception. This write and the read above wait on the
        // same connection, and the interruption must end both.
        client.write(big.data(), big.size());  // the server never reads: fills and waits
      }
    } catch (const InterruptedException&) {
      ++thrown;
    }
  });
  for (int i = 0; i < 5; ++i) {
    dispatcher.yield();
  }
  // Still 0 after the yields: no call has ended early.
  EXPECT_EQ(0, thrown);
  group.interrupt();
  group.wait();
  EXPECT_EQ(3, thrown);
}

TEST_F(TcpFixture, ConnectToAClosedPortFailsWithRuntimeError) {
  uint16_t closedPort = port;
  // Closing the listener leaves a port number that was valid a moment ago and on which nothing
  // listens now.
  listener = TcpListener();
  try {
    TcpConnector(dispatcher).connect(LOOPBACK, closedPort);
    FAIL() << "connected to a closed port";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(0, std::strncmp(error.what(), "TcpConnector::connect, ", 23)) << error.what();
  }
}

TEST_F(TcpFixture, StreambufCarriesBulkDataInOrder) {
  const std::size_t total = 0xF00000;
  const std::vector<uint8_t> sent = pattern(total);
  std::vector<uint8_t> received;
  group.spawn([&] {
    TcpConnection connection = TcpConnector(dispatcher).connect(LOOPBACK, port);
    TcpStreambuf buffer(connection);
    std::ostream out(&buffer);
    // The pieces of 666 bytes do not line up with the reader's chunks of 1024, so data crosses
    // buffer borders at changing offsets. The last piece is shorter: 15728640 - 23616 * 666 = 384
    // bytes.
    for (std::size_t offset = 0; offset < total;) {
      std::size_t piece = std::min<std::size_t>(666, total - offset);
      out.write(reinterpret_cast<const char*>(sent.data() + offset), static_cast<std::streamsize>(piece));
      offset += piece;
    }
    // Bytes may still sit in the stream buffer, so an error in sending them can show in the
    // stream's state only after the flush.
    out.flush();
    ASSERT_TRUE(out.good());
  });
  TcpConnection connection = listener.accept();
  TcpStreambuf buffer(connection);
  std::istream in(&buffer);
  std::vector<char> chunk(1024);
  while (received.size() < total) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    std::streamsize got = in.gcount();
    ASSERT_GT(got, 0);
    received.insert(received.end(), chunk.begin(), chunk.begin() + got);
    if (!in) {
      break;
    }
  }
  group.wait();
  EXPECT_TRUE(received == sent);
  EXPECT_EQ(std::char_traits<char>::eof(), in.peek()) << "the writer closed: end of file";
}

// A connection that owns no socket (default-made, or closed by assigning an empty one) refuses
// reads and writes with an error; so a stream buffer whose connection was closed before it went
// drops its unsent bytes quietly instead of taking the process down.
TEST_F(TcpFixture, ConnectionWithoutASocketRefusesReadAndWrite) {
  TcpConnection empty;
  uint8_t byte = 0;
  EXPECT_THROW(empty.read(&byte, 1), std::runtime_error);
  EXPECT_THROW(empty.write(&byte, 1), std::runtime_error);
  EXPECT_THROW(empty.getPeerAddressAndPort(), std::runtime_error);

  group.spawn([&] { TcpConnection accepted = listener.accept(); });
  TcpConnection connection = TcpConnector(dispatcher).connect(LOOPBACK, port);
  group.wait();
  {
    TcpStreambuf buffer(connection);
    std::ostream out(&buffer);
    out << "never flushed";
    connection = TcpConnection();
    // The failed write comes back as -1, the standard failure result of a sync, and not as an
    // exception. The block then ends with the bytes still unsent, which runs the buffer's
    // destructor in that state.
    EXPECT_EQ(-1, buffer.pubsync());
  }
  EXPECT_THROW(connection.write(&byte, 1), std::runtime_error);
}

TEST(TcpConnectorPending, ConnectInterruptedWhileItWaitsAndTheConnectorStaysUsable) {
  // A loopback listener whose accept queue is full drops further handshakes, so a connect to it
  // stays pending until it is interrupted.
  Dispatcher dispatcher;
  int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_NE(-1, full);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(0, ::bind(full, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  // With a backlog of 0 Linux still queues one finished connection, so the three fillers are more
  // than enough to fill it.
  ASSERT_EQ(0, ::listen(full, 0));
  // The bind used port 0, so the real port has to be read back before the fillers and the
  // connector can aim at it.
  ASSERT_EQ(0, ::getsockname(full, reinterpret_cast<sockaddr*>(&address), &length));
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, because a filler that finds the queue full would otherwise hold up the whole
    // thread in connect.
    int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    fillers.push_back(filler);
  }
  Timer(dispatcher).sleep(std::chrono::milliseconds(20));  // let the fillers take the queue

  TcpConnector connector(dispatcher);
  bool interrupted = false;
  {
    ContextGroup group(dispatcher);
    group.spawn([&] {
      try {
        connector.connect(LOOPBACK, ntohs(address.sin_port));
      } catch (const InterruptedException&) {
        interrupted = true;
      }
    });
    // Gives the spawned context time to start its connect and wait in it; without this the
    // interruption would arrive before its first run.
    Timer(dispatcher).sleep(std::chrono::milliseconds(50));
  }  // the group's destructor interrupts the pending connect
  EXPECT_TRUE(interrupted);
  for (int filler : fillers) {
    ::close(filler);
  }
  ::close(full);

  TcpListener listener(dispatcher, LOOPBACK, 0);
  EXPECT_NO_THROW(connector.connect(LOOPBACK, listener.getPort()));
}

TEST(DispatcherErrorText, NamesTheCodeFirst) {
  EXPECT_EQ(0u, errorMessage(100).find("result=100, "));
  EXPECT_GT(errorMessage(100).size(), std::string("result=100, ").size());
  // lastErrorMessage() takes its code from errno, so it must give the same text as passing ENOENT
  // directly.
  errno = ENOENT;
  EXPECT_EQ(errorMessage(ENOENT), lastErrorMessage());
  // Codes of getaddrinfo are accepted too. They are negative in glibc, and the sign stays in the
  // text.
  EXPECT_EQ(0u, errorMessage(EAI_NONAME).find("result=" + std::to_string(EAI_NONAME) + ", "));
}
