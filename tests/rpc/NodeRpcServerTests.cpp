// The node's RPC over an in-memory node on 127.0.0.1: what a pool poll may carry (as many known
// ids as the pool can hold transactions, and no more) and how many JSON elements a body may hold.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Common/StringTools.h"
#include "Logging/ConsoleLogger.h"
#include "Serialization/BinarySerializationTools.h"
#include "chain-records/ChainRecordSerialization.h"
#include "chain/Currency.h"
#include "chain/QuorvelConfig.h"
#include "rpc/HeadFlood.h"
#include "rpc/HttpClient.h"
#include "rpc/InMemoryNode.h"
#include "rpc/NodeRpcServer.h"
#include "rpc/RawSocket.h"
#include "rpc/SmallestPoolTransaction.h"

using namespace Quorvel;

namespace {

// A distinct id for each index.
std::string idHex(size_t index) {
  Crypto::Hash id{};
  std::memcpy(id.data, &index, sizeof(index));
  id.data[31] = 0x5a;
  return Common::podToHex(id);
}

// A /get_pool_changes body with `count` known ids, each followed by `spaces` blanks.
std::string poolChangesBody(const std::string& tail, size_t count, size_t spaces = 0) {
  std::string body = "{\"tail_block_id\":\"" + tail + "\",\"known_txs_ids\":[";
  body.reserve(body.size() + count * (67 + spaces) + 16);
  const std::string blanks(spaces, ' ');
  for (size_t i = 0; i < count; ++i) {
    if (i != 0) {
      body += ',';
    }
    body += '"';
    body += idHex(i);
    body += '"';
    body += blanks;
  }
  body += "]}";
  return body;
}

// A body of `elements` JSON values as the server counts them: an object holding a list of zeros.
std::string cheapBody(size_t elements) {
  std::string body = "{\"a\":[";
  for (size_t i = 0; i + 2 < elements; ++i) {
    body += i == 0 ? "0" : ",0";
  }
  return body + "]}";
}

// These checks are of the server: their clients wait through whatever silence the server
// keeps on purpose (a long body waiting its turn for up to its large-body wait, a full pool
// worked on a loaded machine) rather than give up after the client's usual limit.
const std::chrono::seconds SERVER_SILENCE{120};

#if defined(QUORVEL_TIME_FACTOR)
const int TIME_FACTOR = QUORVEL_TIME_FACTOR;
#else
const int TIME_FACTOR = 1;
#endif
// What a wallet's client tolerates, as many times longer as the build's node (InMemoryNode) is
// allowed to be slower.
const std::chrono::nanoseconds CLIENT_SILENCE = HttpClient::SILENCE_LIMIT * TIME_FACTOR;

class NodeRpcServerTest : public testing::Test {
protected:
  NodeRpcServerTest()
      : currency(CurrencyBuilder(logger).testnet(true).currency()),
        node(currency, logger),
        client(dispatcher, "127.0.0.1", node.rpcPort) {
    client.setSilenceLimit(SERVER_SILENCE);
  }

  HttpResponse post(const std::string& path, const std::string& body) { return post(client, path, body); }

  static HttpResponse post(HttpClient& with, const std::string& path, const std::string& body) {
    HttpRequest request;
    request.setUrl(path);
    request.setBody(body);
    HttpResponse response;
    with.request(request, response);
    return response;
  }

  std::string tail() { return Common::podToHex(node.chain.get_tail_id()); }

  // Until the flood has opened `attackers` connections and the node holds as many (10 s at most).
  void waitForFlood(const TestSupport::HeadFlood& flood, size_t attackers) {
    for (int i = 0; i < 500 && (flood.opened < attackers || node.thread->call([this] {
                                  return node.rpc->getConnectionCount();
                                }) < attackers);
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  Logging::ConsoleLogger logger{Logging::ERROR};
  Currency currency;
  TestSupport::InMemoryNode node;
  System::Dispatcher dispatcher;
  HttpClient client;
};

TEST(NodeRpcServerBounds, theSmallestPoolTransactionAndTheIdsAPoolCanHold) {
  // One multisignature input (tag, amount, signature count, output index, term: 5 bytes) with its
  // signature (list count, signature count, 64 bytes), in a prefix of version, unlock time, input
  // count, output count and extra length (5 bytes): 5 + 66 + 5.
  EXPECT_EQ(76u, NodeRpcServer::smallestPoolTransactionBytes(parameters::MINIMUM_FEE));
  const Transaction tx = TestSupport::smallestPoolTransaction(parameters::MINIMUM_FEE);
  EXPECT_EQ(toBinaryArray(tx).size(), NodeRpcServer::smallestPoolTransactionBytes(parameters::MINIMUM_FEE));
  // A larger minimum fee takes more bytes to write: fewer transactions fit.
  EXPECT_EQ(77u, NodeRpcServer::smallestPoolTransactionBytes(1000));

  // The node's pool: 32 MiB.
  EXPECT_EQ(33554432u / 76, NodeRpcServer::maxKnownPoolIds(parameters::MINIMUM_FEE));
  EXPECT_EQ(441505u, NodeRpcServer::maxKnownPoolIds(parameters::MINIMUM_FEE));
  EXPECT_EQ(441505u * 76 + 4096, NodeRpcServer::maxPoolChangesBody(parameters::MINIMUM_FEE));
}

TEST_F(NodeRpcServerTest, aPoolPollCarriesAsManyKnownIdsAsThePoolCanHoldAndNoMore) {
  const size_t most = NodeRpcServer::maxKnownPoolIds(currency.minimumFee());
  const size_t longest = NodeRpcServer::maxPoolChangesBody(currency.minimumFee());
  struct Case {
    const char* what;
    size_t ids;
    size_t spaces;
    bool padToTheByteLimit;
    bool answered;
  };
  const Case cases[] = {
      {"a pool above 10,000 transactions", 10001, 0, false, true},
      {"a full pool of the smallest transactions, spaced out to the longest body", most, 9, true, true},
      {"one id more than any pool holds", most + 1, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string body = poolChangesBody(tail(), c.ids, c.spaces);
    if (c.padToTheByteLimit) {
      ASSERT_LE(body.size(), longest);
      body.insert(body.size() - 1, longest - body.size(), ' ');
      ASSERT_EQ(longest, body.size());
    }
    HttpResponse response = post("/get_pool_changes", body);
    if (!c.answered) {
      EXPECT_EQ(HttpResponse::STATUS_400, response.getStatus());
      EXPECT_NE(std::string::npos, response.getBody().find("too many known_txs_ids")) << response.getBody().substr(0, 200);
      continue;
    }
    ASSERT_EQ(HttpResponse::STATUS_200, response.getStatus()) << response.getBody().substr(0, 200);
    Common::JsonValue answer = Common::JsonValue::fromString(response.getBody());
    EXPECT_EQ("OK", answer("status").getString());
    EXPECT_TRUE(answer("is_tail_block_actual").getBool());
    // None of them is in the (empty) pool: every one is answered as gone.
    std::set<std::string> deleted;
    for (const auto& id : answer("deleted_txs_ids").getArray()) {
      deleted.insert(id.getString());
    }
    EXPECT_EQ(c.ids, answer("deleted_txs_ids").size());
    EXPECT_EQ(c.ids, deleted.size());
    for (size_t i = 0; i < c.ids; ++i) {
      if (deleted.count(idHex(i)) == 0) {
        ADD_FAILURE() << "id " << i << " not answered";
        break;
      }
    }
  }
}

TEST_F(NodeRpcServerTest, aPoolPollLongerThanAFullPoolsIsRefusedBeforeItsBodyIsRead) {
  const size_t longest = NodeRpcServer::maxPoolChangesBody(currency.minimumFee());
  TestSupport::RawSocket socket(node.rpcPort);
  ASSERT_TRUE(socket.send("POST /get_pool_changes HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Content-Length: " +
                          std::to_string(longest + 1) + "\r\n\r\n"));
  bool closed = false;
  std::string answer = socket.readUntilClosed(std::chrono::seconds(10), closed);
  EXPECT_TRUE(closed) << "the server kept waiting for the body";
  EXPECT_EQ(0u, answer.find("HTTP/1.1 413")) << answer;

  // Other paths keep the server's usual limit.
  TestSupport::RawSocket other(node.rpcPort);
  ASSERT_TRUE(other.send("POST /getinfo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                         "Content-Length: " +
                         std::to_string(HttpStream::Limits().maxBodyBytes + 1) + "\r\n\r\n"));
  answer = other.readUntilClosed(std::chrono::seconds(10), closed);
  EXPECT_EQ(0u, answer.find("HTTP/1.1 413")) << answer;
}

TEST_F(NodeRpcServerTest, aBodyHoldsNoMoreJsonElementsThanItsPathCarries) {
  const size_t few = NodeRpcServer::FEW_ELEMENTS;
  const size_t poolElements = NodeRpcServer::maxKnownPoolIds(currency.minimumFee()) + few;
  struct Case {
    const char* what;
    std::string path;
    std::string body;
    bool refusedForElements;
  };
  std::string blockIds = "{\"block_ids\":[";
  for (size_t i = 0; i < NodeRpcServer::MAX_IDS; ++i) {
    blockIds += (i == 0 ? "\"" : ",\"") + Common::podToHex(currency.genesisBlockHash()) + "\"";
  }
  blockIds += "]}";
  const Case cases[] = {
      {"a status request at the bound", "/getinfo", cheapBody(few), false},
      {"a status request over it", "/getinfo", cheapBody(few + 1), true},
      {"a chain query of the most block ids", "/queryblocks", blockIds, false},
      {"a pool poll of cheap elements over its bound", "/get_pool_changes",
       "{\"tail_block_id\":\"" + tail() + "\",\"known_txs_ids\":" + cheapBody(poolElements + 1).substr(5), true},
      {"a JSON-RPC call over its bound", "/json_rpc",
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"getblockcount\",\"params\":" + cheapBody(few + 1).substr(5),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpResponse response = post(c.path, c.body);
    const bool refused = response.getBody().find("too many JSON elements") != std::string::npos;
    EXPECT_EQ(c.refusedForElements, refused) << response.getBody().substr(0, 200);
    if (c.path == "/json_rpc") {
      EXPECT_EQ(HttpResponse::STATUS_200, response.getStatus());
      EXPECT_NE(std::string::npos, response.getBody().find("\"error\""));
    } else {
      EXPECT_EQ(c.refusedForElements ? HttpResponse::STATUS_400 : HttpResponse::STATUS_200, response.getStatus());
    }
  }
}

TEST_F(NodeRpcServerTest, fullPoolPollsAtOnceHoldNoMoreThanTwoBodiesAndAreAllAnswered) {
  const size_t longest = NodeRpcServer::maxPoolChangesBody(currency.minimumFee());
  std::string body = poolChangesBody(tail(), NodeRpcServer::maxKnownPoolIds(currency.minimumFee()), 9);
  ASSERT_LE(body.size(), longest);
  body.insert(body.size() - 1, longest - body.size(), ' ');
  EXPECT_EQ(2 * longest, node.thread->call([this] { return node.rpc->largeBodyBudget(); }));
  // The later polls wait while the first ones are parsed and answered, one at a time; how long
  // the server lets them wait is not what is checked here, so a loaded machine may take longer.
  node.thread->call([this] {
    HttpServer::Limits limits = node.rpc->getLimits();
    limits.largeBodyWait = std::chrono::duration_cast<std::chrono::milliseconds>(SERVER_SILENCE) / 2;
    node.rpc->setLimits(limits);
  });

  // Four wallets poll with a full pool at once: room for two bodies, the others wait their turn.
  const size_t wallets = 4;
  std::vector<HttpResponse::HTTP_STATUS> statuses(wallets, HttpResponse::STATUS_OTHER);
  std::vector<size_t> deleted(wallets, 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < wallets; ++i) {
    threads.emplace_back([&, i] {
      System::Dispatcher own;
      HttpClient wallet(own, "127.0.0.1", node.rpcPort);
      wallet.setSilenceLimit(SERVER_SILENCE);
      try {
        const HttpResponse response = post(wallet, "/get_pool_changes", body);
        statuses[i] = response.getStatus();
        if (response.getStatus() == HttpResponse::STATUS_200) {
          deleted[i] = Common::JsonValue::fromString(response.getBody())("deleted_txs_ids").size();
        }
      } catch (const std::exception&) {
      }
    });
  }
  // Small requests are answered meanwhile.
  EXPECT_EQ(HttpResponse::STATUS_200, post("/getheight", "{}").getStatus());
  for (auto& thread : threads) {
    thread.join();
  }
  for (size_t i = 0; i < wallets; ++i) {
    EXPECT_EQ(HttpResponse::STATUS_200, statuses[i]) << "wallet " << i;
    EXPECT_EQ(NodeRpcServer::maxKnownPoolIds(currency.minimumFee()), deleted[i]) << "wallet " << i;
  }
  const size_t peak = node.thread->call([this] { return node.rpc->getLargeBodyPeak(); });
  EXPECT_LE(peak, 2 * longest);
  EXPECT_GE(peak, longest);
  EXPECT_EQ(0u, node.thread->call([this] { return node.rpc->getLargeBodyBytes(); }));
}

// Clients that send only the heads of pool polls as long as a full pool's, again each time the
// node closes them, take no room from honest polls: polls sent at full speed, of 150,000 known
// ids and of a full pool, are answered without waiting for room.
TEST_F(NodeRpcServerTest, headsOfLongPoolPollsTakeNoRoomFromHonestPolls) {
  const std::string head =
      "POST /get_pool_changes HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 33000000\r\n\r\n";
  const size_t attackers = 20;
  TestSupport::HeadFlood flood(node.rpcPort, head, attackers);
  waitForFlood(flood, attackers);
  EXPECT_GE(flood.opened.load(), attackers);

  struct Case {
    const char* what;
    size_t ids;
    int polls;
  };
  const Case cases[] = {
      {"150,000 known ids (10 MB)", 150000, 3},
      {"a full pool", NodeRpcServer::maxKnownPoolIds(currency.minimumFee()), 1},
  };
  size_t longest = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string body = poolChangesBody(tail(), c.ids);
    longest = std::max(longest, body.size());
    for (int i = 0; i < c.polls; ++i) {
      HttpResponse response = post("/get_pool_changes", body);
      ASSERT_EQ(HttpResponse::STATUS_200, response.getStatus()) << response.getBody().substr(0, 200);
      EXPECT_EQ(c.ids, Common::JsonValue::fromString(response.getBody())("deleted_txs_ids").size());
    }
  }
  // No head was charged: the most the budget held was the longest honest body.
  EXPECT_EQ(longest, node.thread->call([this] { return node.rpc->getLargeBodyPeak(); }));
  EXPECT_EQ(0u, node.thread->call([this] { return node.rpc->getLargeBodyWaiting(); }));
}

// Clients that send the head of a 10 MB pool poll and one byte of its body, again each time the
// node closes them, take no room from honest long polls: wallets polling with 9 MB bodies through
// the project's own client, which gives up after its silence limit, are all answered without
// waiting for room, beside 30 such clients and beside as many as the port admits with the wallet.
TEST_F(NodeRpcServerTest, headsWithAByteOfLongPollsTakeNoRoomFromHonestPollsOfTheNodesOwnClient) {
  const std::string head =
      "POST /get_pool_changes HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 10000000\r\n\r\n{";
  const size_t ids = 134500;  // 9 MB, over the general body limit
  const std::string body = poolChangesBody(tail(), ids);
  ASSERT_GT(body.size(), HttpStream::Limits().maxBodyBytes);
  const size_t slots = HttpServer::Limits().maxConnections;
  for (const size_t attackers : {size_t(30), slots - 1}) {
    SCOPED_TRACE(std::to_string(attackers) + " clients sending heads and a byte");
    TestSupport::HeadFlood flood(node.rpcPort, head, attackers);
    waitForFlood(flood, attackers);
    ASSERT_GE(flood.opened.load(), attackers);
    System::Dispatcher own;
    HttpClient wallet(own, "127.0.0.1", node.rpcPort);
    wallet.setSilenceLimit(CLIENT_SILENCE);
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE("poll " + std::to_string(i));
      HttpResponse response;
      try {
        response = post(wallet, "/get_pool_changes", body);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        continue;
      }
      ASSERT_EQ(HttpResponse::STATUS_200, response.getStatus()) << response.getBody().substr(0, 200);
      EXPECT_EQ(ids, Common::JsonValue::fromString(response.getBody())("deleted_txs_ids").size());
    }
  }
  // No attacker was charged: the most the budget held was one honest body.
  EXPECT_EQ(body.size(), node.thread->call([this] { return node.rpc->getLargeBodyPeak(); }));
}

// An id echoed in an error answer is cut at a character's start, so the answer stays UTF-8.
TEST_F(NodeRpcServerTest, anEchoedIdIsCutAtACharacterBoundary) {
  const std::string two = "\xc3\xa9";          // e with an acute accent
  const std::string four = "\xf0\x9f\x98\x80";  // a face
  struct Case {
    const char* what;
    std::string id;
    std::string kept;  // what the answer echoes
  };
  const Case cases[] = {
      {"a two-byte character across the cut", std::string(79, 'a') + two + "tail", std::string(79, 'a')},
      {"a four-byte character across the cut", std::string(78, 'a') + four + "tail", std::string(78, 'a')},
      {"a two-byte character ending at the cut", std::string(78, 'a') + two + "tail", std::string(78, 'a') + two},
  };
  // Valid UTF-8 throughout (no cut sequence, no stray continuation byte).
  auto validUtf8 = [](const std::string& text) {
    for (size_t i = 0; i < text.size();) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      const size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
      if (length == 0 || i + length > text.size()) {
        return false;
      }
      for (size_t k = 1; k < length; ++k) {
        if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) {
          return false;
        }
      }
      i += length;
    }
    return true;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpResponse response = post("/queryblocks", "{\"block_ids\":[\"" + c.id + "\"]}");
    EXPECT_EQ(HttpResponse::STATUS_400, response.getStatus());
    EXPECT_TRUE(validUtf8(response.getBody())) << response.getBody();
    EXPECT_NE(std::string::npos, response.getBody().find("not an id: " + c.kept + "\"")) << response.getBody();
  }
}

}  // namespace
