/*
 * Checks the defaults, setters and limits of the node configuration, then the conversion between
 * IPv4 text and its 32-bit form. Each configuration test builds its own P2pNodeConfig, so no
 * setting carries over from one test to another. The address tests share one byte order, in which
 * the first number of the dotted text is the lowest byte of the integer, and the parser test feeds
 * its results back through the formatter.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "P2p/P2pNodeConfig.h"
#include "p2p-types/IpAddressText.h"

using namespace std::chrono_literals;

TEST(P2pNodeConfig, defaults) {
  Quorvel::P2pNodeConfig config;
  EXPECT_EQ(config.getTimedSyncInterval(), 30s);
  EXPECT_EQ(config.getHandshakeTimeout(), 5s);
  EXPECT_EQ(config.getConnectInterval(), 2s);
  EXPECT_EQ(config.getConnectTimeout(), 5s);
  EXPECT_EQ(config.getExpectedOutgoingConnectionsCount(), 8u);
  EXPECT_EQ(config.getWhiteListConnectionsPercent(), 70u);
  EXPECT_EQ(config.getPeerListConnectRange(), 20u);
  EXPECT_EQ(config.getPeerListGetTryCount(), 10u);
  EXPECT_EQ(config.getNetworkId(), Quorvel::P2P_NETWORK_ID);
  // The base keeps a fresh node private.
  EXPECT_EQ(config.getBindIp(), "127.0.0.1");
  EXPECT_FALSE(config.getAllowLocalIp());
  EXPECT_FALSE(config.getTestnet());
  EXPECT_TRUE(config.getExclusiveNodes().empty());
}

// Each value differs from its default and from the others set here, so a setter that does nothing
// or writes a neighbour's field shows up.
TEST(P2pNodeConfig, settersStoreValues) {
  Quorvel::P2pNodeConfig config;
  config.setTimedSyncInterval(1ms);
  config.setHandshakeTimeout(2ms);
  config.setConnectInterval(3ms);
  config.setConnectTimeout(4ms);
  config.setExpectedOutgoingConnectionsCount(5);
  config.setPeerListConnectRange(6);
  config.setPeerListGetTryCount(7);
  EXPECT_EQ(config.getTimedSyncInterval(), 1ms);
  EXPECT_EQ(config.getHandshakeTimeout(), 2ms);
  EXPECT_EQ(config.getConnectInterval(), 3ms);
  EXPECT_EQ(config.getConnectTimeout(), 4ms);
  EXPECT_EQ(config.getExpectedOutgoingConnectionsCount(), 5u);
  EXPECT_EQ(config.getPeerListConnectRange(), 6u);
  EXPECT_EQ(config.getPeerListGetTryCount(), 7u);
}

TEST(P2pNodeConfig, whiteListPercentAbove100IsRefused) {
  Quorvel::P2pNodeConfig config;
  config.setWhiteListConnectionsPercent(0);
  EXPECT_EQ(config.getWhiteListConnectionsPercent(), 0u);
  config.setWhiteListConnectionsPercent(100);
  EXPECT_EQ(config.getWhiteListConnectionsPercent(), 100u);
  try {
    config.setWhiteListConnectionsPercent(101);
    // FAIL returns from the test, so the check after the handler runs only when the setter threw.
    FAIL() << "101 accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "whiteListConnectionsPercent cannot be greater than 100");
  }
  // A refused value must leave the last accepted one in place.
  EXPECT_EQ(config.getWhiteListConnectionsPercent(), 100u);
}

TEST(P2pNodeConfig, testnetNetworkIdDiffersInFirstByteOnly) {
  // 255 is the edge case: the testnet id adds one to the first byte, which wraps to 0 without
  // carrying into the second.
  for (uint8_t first : {uint8_t{0}, uint8_t{0x56}, uint8_t{255}}) {
    Quorvel::P2pNodeConfig config;
    boost::uuids::uuid id = Quorvel::P2P_NETWORK_ID;
    id.data[0] = first;
    config.setNetworkId(id);
    EXPECT_EQ(config.getNetworkId(), id);

    config.setTestnet(true);
    boost::uuids::uuid testnetId = config.getNetworkId();
    // The sum is an int, 256 for a first byte of 255, so the cast is needed to bring it back to 0.
    EXPECT_EQ(testnetId.data[0], static_cast<uint8_t>(first + 1));
    for (size_t i = 1; i < 16; ++i) {
      EXPECT_EQ(testnetId.data[i], id.data[i]) << i;
    }
    // Only the copy changes.
    config.setTestnet(false);
    EXPECT_EQ(config.getNetworkId(), id);
  }
}

TEST(IpAddressText, ipAddressToStringPutsLowestByteFirst) {
  // From the lowest byte up: 0x7b is 123, 0x2b is 43, 0x0c is 12 and 0x01 is 1.
  EXPECT_EQ(Common::ipAddressToString(0x010c2b7b), "123.43.12.1");
  EXPECT_EQ(Common::ipAddressToString(0x0100007f), "127.0.0.1");
  EXPECT_EQ(Common::ipAddressToString(0), "0.0.0.0");
  EXPECT_EQ(Common::ipAddressToString(0xffffffff), "255.255.255.255");
}

TEST(IpAddressText, parseIpAddressAndPort) {
  struct Case {
    const char* text;
    bool ok;
    // Read only for accepted texts; the zeros in refused rows are filler.
    uint32_t ip;
    uint32_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", true, 0x0100007f, 8080},
      {"123.43.12.1:0", true, 0x010c2b7b, 0},
      {"255.255.255.255:65535", true, 0xffffffff, 65535},
      {"0.0.0.0:1", true, 0, 1},
      {"127.0.0.1", false, 0, 0},
      {"127.0.0.1:", false, 0, 0},
      {"127.0.0.1:65536", false, 0, 0},
      {"127.0.0.1:123456", false, 0, 0},
      {"256.0.0.1:80", false, 0, 0},
      {"1.2.3:80", false, 0, 0},
      {"1.2.3.4.5:80", false, 0, 0},
      {"1..3.4:80", false, 0, 0},
      {"1.2.3.4:80x", false, 0, 0},
      {"localhost:80", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    // No row expects this marker, so it shows both that success writes the outputs and that
    // failure leaves them alone.
    uint32_t ip = 0xdeadbeef;
    uint32_t port = 0xdeadbeef;
    EXPECT_EQ(Common::parseIpAddressAndPort(ip, port, c.text), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(ip, c.ip) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
      // The round trip holds because the accepted texts have no leading zeros.
      EXPECT_EQ(Common::ipAddressToString(ip) + ":" + std::to_string(port), c.text);
    } else {
      EXPECT_EQ(ip, 0xdeadbeefu) << c.text;
      EXPECT_EQ(port, 0xdeadbeefu) << c.text;
    }
  }
}
