/*
 * Checks the Levin frame format and its reader over connected TCP pairs. Frames sent by
 * LevinProtocol are compared field by field with the expected 33-byte header, then parsed back.
 * Hand-built headers go the other way, to see whether readCommand accepts them, throws or returns
 * false. The two ends share one dispatcher, so a test either writes little enough to finish before
 * it reads, or spawns one side in a ContextGroup.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "LoopbackPair.h"
#include "P2p/LevinProtocol.h"
#include "System/ContextGroup.h"
#include "System/InterruptedException.h"

using Quorvel::LevinProtocol;

namespace {

// A read may return fewer bytes than asked for, so this loops until `size` have come. Zero bytes
// means the peer closed, which throws rather than returning a short buffer.
std::vector<uint8_t> readExactly(System::TcpConnection& connection, size_t size) {
  std::vector<uint8_t> data(size);
  size_t offset = 0;
  while (offset < size) {
    size_t received = connection.read(data.data() + offset, size - offset);
    if (received == 0) {
      throw std::runtime_error("closed early");
    }
    offset += received;
  }
  return data;
}

void writeAll(System::TcpConnection& connection, const std::vector<uint8_t>& data) {
  size_t offset = 0;
  while (offset < data.size()) {
    offset += connection.write(data.data() + offset, data.size() - offset);
  }
}

// Reads a little-endian field of at most 8 bytes: e9 03 00 00 gives 0xe9 + (0x03 << 8) = 1001. The
// cast comes before the shift because a byte promotes only to int, too narrow for shifts of 32 and
// more.
uint64_t field(const std::vector<uint8_t>& header, size_t offset, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    value |= static_cast<uint64_t>(header[offset + i]) << (8 * i);
  }
  return value;
}

// A header as a peer might send it.
std::vector<uint8_t> rawHeader(uint64_t signature, uint64_t bodyLength) {
  std::vector<uint8_t> header(33, 0);
  for (size_t i = 0; i < 8; ++i) {
    header[i] = static_cast<uint8_t>(signature >> (8 * i));
    header[8 + i] = static_cast<uint8_t>(bodyLength >> (8 * i));
  }
  // The fields from here on are little-endian and hold small values, so setting the lowest byte is
  // enough. The command is 7, and the result code at 21 to 24 stays 0.
  header[16] = 1;
  header[17] = 7;
  header[25] = 1;
  header[29] = 1;
  return header;
}

class LevinProtocolTest : public testing::Test {
protected:
  LevinProtocolTest() : connections(P2pTests::makeLoopbackPair(dispatcher)) {}

  // Declared before `connections`, which is built from it and must be destroyed first.
  System::Dispatcher dispatcher;
  std::pair<System::TcpConnection, System::TcpConnection> connections;
  // A reference into the pair, so assigning an empty connection to `sender` closes that end
  // itself.
  System::TcpConnection& sender = connections.first;
  System::TcpConnection& receiver = connections.second;
};

}  // namespace

TEST_F(LevinProtocolTest, requestNotificationAndReplyFlags) {
  enum Kind { Request, Notification, Reply };
  struct Case {
    Kind kind;
    uint8_t expectsResponseByte;
    int32_t resultCode;
    uint32_t flags;
    bool isNotification;
    bool isReply;
    bool needReply;
  };
  // A reply has the same zero response byte as a notification, so isNotification is true for both
  // and only flags 2 tells them apart. The negative result code checks that the sign survives.
  const Case cases[] = {
      {Request, 1, 0, 1, false, false, true},
      {Notification, 0, 0, 1, true, false, false},
      {Reply, 0, -5, 2, true, true, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> body{1, 2, 3, 4, 5};
    LevinProtocol out(sender);
    if (c.kind == Reply) {
      out.sendReply(1001, body, c.resultCode);
    } else {
      out.sendMessage(1001, body, c.kind == Request);
    }
    std::vector<uint8_t> header = readExactly(receiver, 33);
    EXPECT_EQ(field(header, 0, 8), 0x0101010101012101ull);
    EXPECT_EQ(field(header, 8, 8), body.size());
    EXPECT_EQ(header[16], c.expectsResponseByte);
    EXPECT_EQ(field(header, 17, 4), 1001u);
    // The field comes back unsigned: -5 travels as 0xfffffffb, and the cast to 32 signed bits
    // restores it.
    EXPECT_EQ(static_cast<int32_t>(field(header, 21, 4)), c.resultCode);
    EXPECT_EQ(field(header, 25, 4), c.flags);
    EXPECT_EQ(field(header, 29, 4), 1u);
    EXPECT_EQ(readExactly(receiver, body.size()), body);

    // The same frame once more, read back through the protocol.
    if (c.kind == Reply) {
      out.sendReply(1001, body, c.resultCode);
    } else {
      out.sendMessage(1001, body, c.kind == Request);
    }
    LevinProtocol::Command command;
    ASSERT_TRUE(LevinProtocol(receiver).readCommand(command));
    EXPECT_EQ(command.command, 1001u);
    EXPECT_EQ(command.body, body);
    EXPECT_EQ(command.isNotification, c.isNotification) << c.kind;
    EXPECT_EQ(command.isReply, c.isReply) << c.kind;
    EXPECT_EQ(command.needReply(), c.needReply) << c.kind;
  }
}

TEST_F(LevinProtocolTest, emptyFrameIs33Bytes) {
  LevinProtocol(sender).sendMessage(5, {}, false);
  sender = System::TcpConnection();  // closes, so the receiver sees where the frame ends
  std::vector<uint8_t> wire;
  uint8_t buffer[64];
  // Reads up to the close, so a frame with extra bytes would show as a size above 33.
  for (size_t received; (received = receiver.read(buffer, sizeof(buffer))) != 0;) {
    wire.insert(wire.end(), buffer, buffer + received);
  }
  ASSERT_EQ(wire.size(), 33u);

  auto pair = P2pTests::makeLoopbackPair(dispatcher);
  LevinProtocol(pair.first).sendMessage(5, {}, false);
  LevinProtocol::Command command;
  // Filled beforehand, so a reader that left the old body in place for an empty frame would fail.
  command.body = {9, 9};
  ASSERT_TRUE(LevinProtocol(pair.second).readCommand(command));
  EXPECT_EQ(command.command, 5u);
  EXPECT_TRUE(command.body.empty());
}

TEST_F(LevinProtocolTest, bodyOf100000000BytesIsAccepted) {
  const size_t size = 100000000;
  std::vector<uint8_t> body(size);
  // Marks one byte in each 4096 with a changing value, so lost or shifted blocks show up in the
  // comparison. The last mark falls at 99999744, hence the separate one on the final byte.
  for (size_t i = 0; i < size; i += 4096) {
    body[i] = static_cast<uint8_t>(i / 4096);
  }
  body[size - 1] = 0xab;
  System::ContextGroup group(dispatcher);
  // Sent from its own context: a body this large outgrows the socket buffers, so the write can
  // finish only while the other side reads.
  group.spawn([&] { LevinProtocol(sender).sendMessage(3, body, false); });
  LevinProtocol::Command command;
  ASSERT_TRUE(LevinProtocol(receiver).readCommand(command));
  group.wait();
  EXPECT_EQ(command.body.size(), size);
  EXPECT_TRUE(command.body == body);
}

TEST_F(LevinProtocolTest, bodyOver100000000BytesIsRefusedFromTheHeader) {
  // Only the header is sent: the refusal must come before any body is awaited or allocated.
  writeAll(sender, rawHeader(0x0101010101012101ull, 100000001));
  LevinProtocol::Command command;
  try {
    LevinProtocol(receiver).readCommand(command);
    FAIL() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Levin packet size is too big");
  }

  auto pair = P2pTests::makeLoopbackPair(dispatcher);
  // The largest 64-bit length: adding the 33 header bytes would wrap it to 32, so a check on such
  // a sum would let it through.
  writeAll(pair.first, rawHeader(0x0101010101012101ull, 0xffffffffffffffffull));
  EXPECT_THROW(LevinProtocol(pair.second).readCommand(command), std::runtime_error);
}

TEST_F(LevinProtocolTest, declaredBodyThatNeverComesIsAClose) {
  // A header declaring the largest body, then the peer leaves: accepted, and reading
  // ends with "closed" instead of an error.
  writeAll(sender, rawHeader(0x0101010101012101ull, 100000000));
  writeAll(sender, {1, 2, 3});
  sender = System::TcpConnection();
  LevinProtocol::Command command;
  EXPECT_FALSE(LevinProtocol(receiver).readCommand(command));
}

TEST_F(LevinProtocolTest, badSignatureAndShortHeader) {
  writeAll(sender, rawHeader(0x0101010101012102ull, 0));
  LevinProtocol::Command command;
  try {
    LevinProtocol(receiver).readCommand(command);
    FAIL() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Levin signature mismatch");
  }

  auto pair = P2pTests::makeLoopbackPair(dispatcher);
  std::vector<uint8_t> header = rawHeader(0x0101010101012101ull, 0);
  // Cuts the header inside the command field (bytes 17 to 20). The signature is whole and valid,
  // so the result is a plain close, not a mismatch.
  header.resize(20);
  writeAll(pair.first, header);
  pair.first = System::TcpConnection();
  EXPECT_FALSE(LevinProtocol(pair.second).readCommand(command));
}

TEST_F(LevinProtocolTest, interruptedReadThrowsAndLeavesConnectionUsable) {
  System::ContextGroup group(dispatcher);
  bool interrupted = false;
  group.spawn([&] {
    LevinProtocol::Command command;
    try {
      LevinProtocol(receiver).readCommand(command);
    } catch (const System::InterruptedException&) {
      interrupted = true;
    }
  });
  // Lets the spawned context run until it waits in its read; nothing has been sent, so the
  // interrupt reaches it there.
  dispatcher.yield();
  group.interrupt();
  group.wait();
  EXPECT_TRUE(interrupted);

  // The interrupted read had taken no bytes, so this frame starts at a header boundary and parses
  // normally.
  LevinProtocol(sender).sendMessage(8, {4}, true);
  LevinProtocol::Command command;
  ASSERT_TRUE(LevinProtocol(receiver).readCommand(command));
  EXPECT_EQ(command.command, 8u);
}
