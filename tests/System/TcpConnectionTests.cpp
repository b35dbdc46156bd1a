// System::TcpConnection between the two ends of one loopback connection: data both ways, end of
// stream, peer addresses, interrupted reads and writes, reuse after an interrupt, a write beside
// a waiting read, and 15 MiB moved in uneven pieces or through TcpStreambuf.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "System/AddressPrinter.h"
#include "System/ContextGroup.h"
#include "System/InterruptedException.h"
#include "System/Ipv4Address.h"
#include "System/TcpConnector.h"
#include "System/TcpStreambuf.h"
#include "dispatcher/Dispatcher.h"
#include "dispatcher/Event.h"
#include "dispatcher/TcpConnection.h"
#include "dispatcher/TcpListener.h"
#include "dispatcher/Timer.h"

using namespace System;

namespace {

const Ipv4Address LISTEN_ADDRESS("127.0.0.1");

}  // namespace

// The context group is declared last and so destroyed first, while the dispatcher, the listener
// and both connections that its procedures use still exist.
class TcpConnectionTests : public testing::Test {
public:
  // The listener is bound before a test body starts, which connect() relies on. The port is fixed,
  // so two of these fixtures cannot exist at the same time.
  TcpConnectionTests() : listener(dispatcher, LISTEN_ADDRESS, 6666), contextGroup(dispatcher) {}

  // connection1 becomes the connecting end, connection2 the accepted end of one connection.
  void connect() {
    // One context can do both steps in turn: the system completes the handshake for a listening
    // socket, so the connect does not need accept() to be waiting already.
    connection1 = TcpConnector(dispatcher).connect(LISTEN_ADDRESS, 6666);
    connection2 = listener.accept();
  }

protected:
  Dispatcher dispatcher;
  TcpListener listener;
  TcpConnection connection1;
  TcpConnection connection2;
  ContextGroup contextGroup;

  // Interrupts whatever is still in the group after 10 ms. Procedures spawned beside it have
  // normally reached their blocking call by then.
  void spawnTimer() {
    contextGroup.spawn([this] {
      Timer(dispatcher).sleep(std::chrono::milliseconds(10));
      contextGroup.interrupt();
    });
  }

  // The procedures outlive these calls: they hold pointers to the caller's objects.
  void spawnGuardedRead(TcpConnection& end, bool& stopped) {
    // Makes a single read. The flag is raised by an interrupt alone; data or end of stream leaves
    // it as it was, so a caller using it twice has to reset it.
    contextGroup.spawn([connection = &end, flag = &stopped] {
      try {
        uint8_t buff[1024];
        connection->read(buff, sizeof(buff));
      } catch (InterruptedException&) {
        *flag = true;
      }
    });
  }

  // The peer gets up to 1024 bytes and then end of stream, since assigning an empty connection
  // closes this end. An interrupted write skips the close.
  void spawnGuardedWriteAndClose(TcpConnection& end, bool& stopped) {
    contextGroup.spawn([connection = &end, flag = &stopped] {
      try {
        uint8_t buff[1024];
        std::fill(std::begin(buff), std::end(buff), 0xff);
        connection->write(buff, sizeof(buff));
        *connection = TcpConnection();
      } catch (InterruptedException&) {
        *flag = true;
      }
    });
  }
};

TEST_F(TcpConnectionTests, sendAndClose) {
  connect();
  // Both ends are on the loopback address, so each sees the same peer address. The ports differ
  // and are not compared.
  ASSERT_EQ(LISTEN_ADDRESS, connection1.getPeerAddressAndPort().first);
  ASSERT_EQ(LISTEN_ADDRESS, connection2.getPeerAddressAndPort().first);
  connection1.write(reinterpret_cast<const uint8_t*>("Test"), 4);
  uint8_t data[1024];
  // A read returns what has arrived and does not wait to fill the buffer: 4 bytes here, out of
  // 1024 asked for. After the other end is closed it returns 0.
  size_t size = connection2.read(data, 1024);
  ASSERT_EQ(4, size);
  ASSERT_EQ(0, memcmp(data, "Test", 4));
  connection1 = TcpConnection();
  size = connection2.read(data, 1024);
  ASSERT_EQ(0, size);
}

TEST_F(TcpConnectionTests, stoppedState) {
  connect();
  bool stopped = false;
  contextGroup.spawn([&] {
    try {
      uint8_t buff[1024];
      connection1.read(buff, sizeof(buff));
    } catch (InterruptedException&) {
      stopped = true;
    }

    // An assertion that fails in here leaves the lambda only. The flag is then still false, so the
    // assertion at the end of the test fails as well.
    ASSERT_TRUE(stopped);
    // The read used up the first interrupt; interrupt again before the write.
    contextGroup.interrupt();
    stopped = false;
    try {
      // Four bytes would fit in the socket's buffer without waiting, so the write has to notice
      // the pending interrupt even when it has no need to block.
      connection1.write(reinterpret_cast<const uint8_t*>("Test"), 4);
    } catch (InterruptedException&) {
      stopped = true;
    }
  });

  // The procedure has not run yet, so its read starts with the interrupt already pending. Nothing
  // is ever sent to connection1; without the interrupt the read would wait for good.
  contextGroup.interrupt();
  contextGroup.wait();
  ASSERT_TRUE(stopped);
}

TEST_F(TcpConnectionTests, interruptRead) {
  connect();
  spawnTimer();
  bool stopped = false;
  // Unlike in stoppedState, the read is already waiting when the interrupt comes.
  spawnGuardedRead(connection1, stopped);
  contextGroup.wait();
  ASSERT_TRUE(stopped);
}

TEST_F(TcpConnectionTests, reuseWriteAfterInterrupt) {
  connect();
  spawnTimer();
  bool stopped = false;
  spawnGuardedRead(connection1, stopped);
  contextGroup.wait();
  ASSERT_TRUE(stopped);

  stopped = false;
  // This timer is now a limit: the transfer should be over well within 10 ms, and a read that got
  // stuck would be interrupted and raise the flag instead of hanging the test.
  spawnTimer();
  spawnGuardedWriteAndClose(connection1, stopped);
  spawnGuardedRead(connection2, stopped);
  contextGroup.wait();
  ASSERT_TRUE(!stopped);
}

TEST_F(TcpConnectionTests, reuseReadAfterInterrupt) {
  connect();
  spawnTimer();
  bool stopped = false;
  spawnGuardedRead(connection1, stopped);
  contextGroup.wait();
  ASSERT_TRUE(stopped);

  stopped = false;
  spawnTimer();
  // The interrupted end reads again here, with the data coming from connection2; the test before
  // this one has it write.
  spawnGuardedWriteAndClose(connection2, stopped);
  spawnGuardedRead(connection1, stopped);
  contextGroup.wait();
  ASSERT_TRUE(!stopped);
}

TEST_F(TcpConnectionTests, sendBigChunk) {
  connect();

  const size_t bufsize = 15 * 1024 * 1024;  // 15 MiB
  std::vector<uint8_t> buf;
  buf.resize(bufsize);
  // Varied bytes make a lost, repeated or misplaced piece show up in the comparison; a constant
  // fill would hide it.
  for (size_t i = 0; i < bufsize; ++i) {
    buf[i] = static_cast<uint8_t>(rand());
  }

  std::vector<uint8_t> incoming;
  Event readDone(dispatcher);

  contextGroup.spawn([&] {
    uint8_t readBuf[1024];
    size_t readSize;
    // The loop ends only at end of stream, so readDone depends on the writer closing connection1.
    while ((readSize = connection2.read(readBuf, sizeof(readBuf))) > 0) {
      incoming.insert(incoming.end(), readBuf, readBuf + readSize);
    }

    readDone.set();
  });

  contextGroup.spawn([&] {
    const uint8_t* bufPtr = &buf[0];
    size_t left = bufsize;
    while (left > 0) {
      // A write may take less than it was offered, so the position moves by the returned count. If
      // each write is taken whole, 15728640 bytes make 23616 pieces of 666 and a last one of 384,
      // which do not line up with the 1024-byte reads.
      auto transferred = connection1.write(bufPtr, std::min(left, size_t(666)));
      left -= transferred;
      bufPtr += transferred;
    }

    connection1 = TcpConnection();  // close
  });

  readDone.wait();

  ASSERT_EQ(bufsize, incoming.size());
  ASSERT_EQ(buf, incoming);
}

// Two contexts use connection2 at once, one waiting in a read and the other writing. Neither may
// disturb the other's wait.
TEST_F(TcpConnectionTests, writeWhenReadWaiting) {
  connect();

  Event readStarted(dispatcher);
  Event readDone(dispatcher);
  Event writeDone(dispatcher);
  size_t writeSize = 0;
  bool readStopped = false;

  contextGroup.spawn([&] {
    try {
      uint8_t readBuf[1024];
      size_t readSize;
      readStarted.set();
      while ((readSize = connection2.read(readBuf, sizeof(readBuf))) > 0) {
      }
    } catch (InterruptedException&) {
      readStopped = true;
    }

    connection2 = TcpConnection();
    readDone.set();
  });

  readStarted.wait();

  contextGroup.spawn([&] {
    uint8_t writeBuf[1024] = {};
    for (int i = 0; i < 100; ++i) {
      // At most 100 * 1024 = 102400 bytes; the returned counts are summed because a write can be
      // partial.
      writeSize += connection2.write(writeBuf, sizeof(writeBuf));
    }
    // Ends the waiting read. Its procedure then closes connection2, and that close gives the loop
    // on connection1 its end of stream; without the interrupt both sides would wait for each
    // other.
    contextGroup.interrupt();
    writeDone.set();
  });

  uint8_t readBuf[100];
  size_t readSize;
  size_t totalRead = 0;
  while ((readSize = connection1.read(readBuf, sizeof(readBuf))) > 0) {
    totalRead += readSize;
  }

  ASSERT_EQ(writeSize, totalRead);
  readDone.wait();
  ASSERT_TRUE(readStopped);
  writeDone.wait();
}

TEST_F(TcpConnectionTests, sendBigChunkThruTcpStream) {
  connect();
  const size_t bufsize = 15 * 1024 * 1024;  // 15 MiB
  std::string buf;
  buf.resize(bufsize);
  for (size_t i = 0; i < bufsize; ++i) {
    buf[i] = static_cast<char>(rand());
  }

  std::string incoming;
  Event readDone(dispatcher);

  contextGroup.spawn([&] {
    uint8_t readBuf[1024];
    size_t readSize;
    while ((readSize = connection2.read(readBuf, sizeof(readBuf))) > 0) {
      incoming.append(reinterpret_cast<const char*>(readBuf), readSize);
    }

    readDone.set();
  });

  contextGroup.spawn([&] {
    TcpStreambuf streambuf(connection1);
    std::iostream stream(&streambuf);

    stream << buf;
    // Pushes out what the stream buffer still holds. This has to come before the close, after
    // which there is no connection to send it on.
    stream.flush();

    connection1 = TcpConnection();  // close before the stream buffer goes: nothing is left in it
  });

  readDone.wait();

  ASSERT_EQ(bufsize, incoming.size());

  // The sizes are known to be equal here, so both indexes are in range. A mismatch is reported as
  // one byte instead of two 15 MiB strings.
  for (size_t i = 0; i < bufsize; ++i) {
    ASSERT_EQ(buf[i], incoming[i]);
  }
}
