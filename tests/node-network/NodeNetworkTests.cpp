#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include "kv-json/KvBytes.h"
#include "node-network/CommandOutput.h"
#include "node-network/DaemonProcess.h"
#include "node-network/ScratchFolderTest.h"
#include "p2p-node/PeerFrames.h"
#include "p2p/QuorvelProtocolDefinitions.h"
#include "rpc/HttpServer.h"
#include "rpc/RawSocket.h"

using namespace NodeNetworkTests;
using namespace std::chrono_literals;

#ifndef QUORVEL_TIME_FACTOR
#define QUORVEL_TIME_FACTOR 1  // sanitizer builds define a larger one
#endif

namespace {

class NodeNetworkTest : public ScratchFolderTest {
protected:
  NodeNetworkTest() : ScratchFolderTest("quorvel-network") {}
};

TEST_F(NodeNetworkTest, twoNodesSyncRelayAndSurviveAKill) {
  // A starts from a 20-block seed chain, for which the seed writer also signs a transaction.
  std::string dirA = makeDir("nodeA");
  std::string tx =
      runCommand(std::string(QUORVEL_SEED_CHAIN_PATH) + " " + dirA + " 20 --spend 2");
  ASSERT_FALSE(tx.empty());
  std::string address = runCommand(std::string(QUORVEL_SEED_CHAIN_PATH) + " " + root + " --print-address");
  DaemonProcess a(dirA, 9200, 9000, {});
  a.start();
  ASSERT_TRUE(waitFor([&] { return a.height() == 20; }, 20s)) << "node A did not come up with its seed chain";

  ASSERT_EQ("OK",
            a.post("/start_mining", "{\"miner_address\":\"" + address + "\",\"threads_count\":1}")("status")
                .getString());
  ASSERT_TRUE(waitFor([&] { return a.height() >= 50; }, 30s)) << "node A did not mine 30 blocks";
  ASSERT_EQ("OK", a.post("/stop_mining", "{}")("status").getString());

  DaemonProcess b(makeDir("nodeB"), 9201, 9001, {9000});
  b.start(true);
  ASSERT_TRUE(waitFor([&] { return b.height() != 0 && b.tip() == a.tip(); }, 20s))
      << "node B did not sync to A";

  // A block mined on B reaches A.
  uint64_t before = b.height();
  ASSERT_EQ("OK",
            b.post("/start_mining", "{\"miner_address\":\"" + address + "\",\"threads_count\":1}")("status")
                .getString());
  ASSERT_TRUE(waitFor([&] { return b.height() > before; }, 10s));
  ASSERT_EQ("OK", b.post("/stop_mining", "{}")("status").getString());
  ASSERT_TRUE(waitFor([&] { return a.tip() == b.tip(); }, 5s)) << "B's block did not reach A";

  // A transaction sent to A reaches B's pool.
  ASSERT_EQ("OK", a.post("/sendrawtransaction", "{\"tx_as_hex\":\"" + tx + "\"}")("status").getString());
  ASSERT_TRUE(waitFor([&] { return b.poolSize() == 1; }, 5s)) << "the transaction did not reach B's pool";

  // A killed while mining restarts from its files; the two nodes agree again.
  a.post("/start_mining", "{\"miner_address\":\"" + address + "\",\"threads_count\":2}");
  uint64_t mid = a.height();
  ASSERT_TRUE(waitFor([&] { return a.height() >= mid + 3; }, 10s));
  a.kill(SIGKILL);
  ASSERT_EQ(128 + SIGKILL, a.waitExit(5s));
  uint64_t atKill = b.height();
  a.start();
  ASSERT_TRUE(waitFor([&] { return a.height() != 0; }, 20s)) << "node A did not restart";
  EXPECT_GE(a.height() + 1, atKill) << "node A lost more than its last block";
  ASSERT_TRUE(waitFor([&] { return a.tip() == b.tip(); }, 10s)) << "nodes did not agree after the restart";

  // A stop request ends each node with status 0 within two seconds.
  for (DaemonProcess* node : {&a, &b}) {
    ASSERT_EQ("OK", node->post("/stop_daemon", "{}")("status").getString());
    EXPECT_EQ(0, node->waitExit(2s)) << node->dataDir;
  }
}

// Two honest nodes on branches that fork at height 1: A with 300 blocks, B with 1,100, more than
// the 720 blocks below its top that a node keeps alternatives for. B has nothing to take from the
// shorter branch and must neither fetch it nor ban A for it; A must get B's chain and switch.
TEST_F(NodeNetworkTest, nodesOnBranchesForkingDeepConvergeOnTheLongerChain) {
  std::string dirA = makeDir("nodeA");
  std::string dirB = makeDir("nodeB");
  // Every run of the writer makes its own base transactions: the two chains share only block 0.
  runCommand(std::string(QUORVEL_SEED_CHAIN_PATH) + " " + dirA + " 300");
  runCommand(std::string(QUORVEL_SEED_CHAIN_PATH) + " " + dirB + " 1100");
  DaemonProcess b(dirB, 9251, 9051, {});
  b.start();
  ASSERT_TRUE(waitFor([&] { return b.height() == 1100; }, 20s * QUORVEL_TIME_FACTOR))
      << "node B did not come up with its seed chain";
  const std::string longerTip = b.tip();
  DaemonProcess a(dirA, 9250, 9050, {9051});
  a.start();
  const bool converged =
      waitFor([&] { return a.height() == 1100 && a.tip() == longerTip; }, 30s * QUORVEL_TIME_FACTOR);
  std::ifstream logB(dirB + "/node.log");
  std::string textB((std::istreambuf_iterator<char>(logB)), std::istreambuf_iterator<char>());
  EXPECT_EQ(std::string::npos, textB.find("broke the protocol"))
      << "node B banned its honest peer on the shorter branch";
  ASSERT_TRUE(converged) << "node A did not take B's longer chain within " << 30 * QUORVEL_TIME_FACTOR
                         << " s: A at height " << a.height() << ", B at " << b.height();
  EXPECT_EQ(1100u, b.height()) << "node B left its longer chain";
  for (DaemonProcess* node : {&a, &b}) {
    ASSERT_EQ("OK", node->post("/stop_daemon", "{}")("status").getString());
    EXPECT_EQ(0, node->waitExit(2s * QUORVEL_TIME_FACTOR)) << node->dataDir;
  }
}

// A node whose peer has a longer chain forking more than 720 blocks below its top refuses that
// reorganisation, as it should, and keeps its peer: the refusal is its own limit, not the peer's
// fault.
TEST_F(NodeNetworkTest, nodeRefusingADeepReorganisationKeepsItsPeer) {
  std::string dirN = makeDir("node");
  std::string dirP = makeDir("peer");
  runCommand(std::string(QUORVEL_SEED_CHAIN_PATH) + " " + dirN + " 750");
  runCommand(std::string(QUORVEL_SEED_CHAIN_PATH) + " " + dirP + " 800");
  DaemonProcess p(dirP, 9253, 9053, {});
  p.start();
  ASSERT_TRUE(waitFor([&] { return p.height() == 800; }, 20s * QUORVEL_TIME_FACTOR))
      << "the peer did not come up with its seed chain";
  DaemonProcess n(dirN, 9252, 9052, {9053});
  n.start();
  auto logOf = [](const std::string& dir) {
    std::ifstream log(dir + "/node.log");
    return std::string((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  };
  ASSERT_TRUE(waitFor([&] { return logOf(dirN).find("its branch is not kept here") != std::string::npos; },
                      20s * QUORVEL_TIME_FACTOR))
      << "the node did not try the peer's longer chain, or did not say it left it";
  EXPECT_EQ(std::string::npos, logOf(dirN).find("broke the protocol")) << "the node banned its honest peer";
  Common::JsonValue info = n.post("/getinfo", "{}");
  EXPECT_EQ(1,
            info("outgoing_connections_count").getInteger() + info("incoming_connections_count").getInteger())
      << "the node dropped its peer";
  EXPECT_EQ(750u, n.height());
  EXPECT_EQ(800u, p.height());
  for (DaemonProcess* node : {&n, &p}) {
    ASSERT_EQ("OK", node->post("/stop_daemon", "{}")("status").getString());
    EXPECT_EQ(0, node->waitExit(2s * QUORVEL_TIME_FACTOR)) << node->dataDir;
  }
}

TEST_F(NodeNetworkTest, sigtermEndsTheNodeWithStatusZeroAndItsPoolIsReloaded) {
  std::string dir = makeDir("node");
  std::string tx = runCommand(std::string(QUORVEL_SEED_CHAIN_PATH) + " " + dir + " 15 --spend 2");
  ASSERT_FALSE(tx.empty());
  DaemonProcess a(dir, 9210, 9010, {});
  a.start();
  ASSERT_TRUE(waitFor([&] { return a.height() == 15; }, 20s));
  ASSERT_EQ("OK", a.post("/sendrawtransaction", "{\"tx_as_hex\":\"" + tx + "\"}")("status").getString());
  a.kill(SIGTERM);
  EXPECT_EQ(0, a.waitExit(2s));
  a.start();
  ASSERT_TRUE(waitFor([&] { return a.height() == 15; }, 20s));
  EXPECT_EQ(1u, a.poolSize()) << "the pool was not saved at the stop and reloaded";
  a.kill(SIGINT);
  EXPECT_EQ(0, a.waitExit(2s));
}

TEST_F(NodeNetworkTest, rpcBadInputIsAnsweredWithErrorsAndTheNodeKeepsServing) {
  DaemonProcess a(makeDir("node"), 9220, 9020, {});
  a.start();
  ASSERT_TRUE(waitFor([&] { return a.height() != 0; }, 20s));

  struct HttpCase {
    const char* path;
    std::string body;
    Quorvel::HttpResponse::HTTP_STATUS status;
  };
  // A wallet's pool poll naming `count` transactions it knows.
  auto knownIds = [](size_t count) {
    std::string body = "{\"tail_block_id\":\"" + std::string(64, '0') + "\",\"known_txs_ids\":[";
    for (size_t i = 0; i < count; ++i) {
      body += (i == 0 ? "\"" : ",\"") + std::string(64, 'a') + "\"";
    }
    return body + "]}";
  };
  // A pool holds at most 441,505 transactions: 32 MiB of the smallest (76 bytes).
  const std::vector<HttpCase> httpCases = {
      {"/get_pool_changes", knownIds(10001), Quorvel::HttpResponse::STATUS_200},
      {"/get_pool_changes", knownIds(441505), Quorvel::HttpResponse::STATUS_200},
      {"/get_pool_changes", knownIds(441506), Quorvel::HttpResponse::STATUS_400},
      {"/getinfo", "{not json", Quorvel::HttpResponse::STATUS_400},
      {"/getinfo", "[1,2]", Quorvel::HttpResponse::STATUS_400},
      {"/start_mining", "{\"miner_address\":5,\"threads_count\":1}", Quorvel::HttpResponse::STATUS_400},
      {"/start_mining", "{\"miner_address\":\"x\",\"threads_count\":-1}", Quorvel::HttpResponse::STATUS_400},
      {"/sendrawtransaction", "{\"tx_as_hex\":[]}", Quorvel::HttpResponse::STATUS_400},
      {"/queryblocks", "{\"block_ids\":[\"abc\"]}", Quorvel::HttpResponse::STATUS_400},
      {"/queryblocks", "{\"block_ids\":[]}", Quorvel::HttpResponse::STATUS_400},
      {"/get_o_indexes", "{\"txid\":\"zz\"}", Quorvel::HttpResponse::STATUS_400},
      {"/getrandom_outs", "{\"amounts\":[1],\"outs_count\":100000}", Quorvel::HttpResponse::STATUS_400},
      {"/no_such_path", "{}", Quorvel::HttpResponse::STATUS_404},
  };
  // The node program keeps its real-time bounds in every build: a request's time-out T, moved on
  // by each body byte at the body rate R. A sanitizer build may read as much as F =
  // QUORVEL_TIME_FACTOR times slower than R on a loaded machine: b bytes then take it b F / R
  // while the node allows T + b / R, so only bodies up to T R / (F - 1) bytes surely get in. A
  // longer one (a full pool's poll) could be cut by the node's own slowness; it is left to
  // node-rpc-server-tests, whose node scales its bounds with the build.
  const Quorvel::HttpServer::Limits nodeLimits;
  const uint64_t slower = QUORVEL_TIME_FACTOR - 1;
  const uint64_t readSurely = slower == 0 ? UINT64_MAX
                                          : static_cast<uint64_t>(nodeLimits.minBodyRate) *
                                                static_cast<uint64_t>(nodeLimits.requestTimeout.count()) / 1000 /
                                                std::max<uint64_t>(slower, 1);
  for (const auto& c : httpCases) {
    if (c.body.size() > readSurely) {
      continue;
    }
    Quorvel::HttpResponse raw;
    try {
      a.post(c.path, c.body, &raw);
    } catch (const std::exception&) {
      // A body that is not JSON is fine here; the status is what counts.
    }
    EXPECT_EQ(c.status, raw.getStatus()) << c.path << " " << c.body.substr(0, 60);
  }

  // An oversized body is refused from its declared length, before it is read.
  {
    TestSupport::RawSocket socket(9220);
    socket.send("POST /getinfo HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n");
    EXPECT_EQ(0u, socket.readUntil("\r\n", 5000ms).find("HTTP/1.1 413"));
  }

  struct StatusCase {
    const char* path;
    const char* body;
  };
  const StatusCase statusCases[] = {
      {"/start_mining", "{\"miner_address\":\"not an address\",\"threads_count\":1}"},
      {"/start_mining", "{\"miner_address\":\"x\",\"threads_count\":0}"},
      {"/sendrawtransaction", "{\"tx_as_hex\":\"zz\"}"},
      {"/sendrawtransaction", "{\"tx_as_hex\":\"00ff\"}"},
  };
  for (const auto& c : statusCases) {
    EXPECT_NE("OK", a.post(c.path, c.body)("status").getString()) << c.path << " " << c.body;
  }

  struct RpcCase {
    const char* body;
    int64_t code;
  };
  const RpcCase rpcCases[] = {
      {"{not json", -32700},
      {"{\"jsonrpc\":\"2.0\",\"id\":1}", -32600},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"nope\",\"params\":{}}", -32601},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"getblocktemplate\",\"params\":{\"reserve_size\":\"a\"}}",
       -32602},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"getblocktemplate\",\"params\":{\"wallet_address\":\"x\"}}",
       -2},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"getblocktemplate\",\"params\":{\"reserve_size\":1000}}",
       -1},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"submitblock\",\"params\":[\"zz\"]}", -6},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"submitblock\",\"params\":[\"00\"]}", -7},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"submitblock\",\"params\":{}}", -1},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"getblockheaderbyheight\",\"params\":{\"height\":99999}}",
       -8},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"getblockheaderbyhash\",\"params\":{\"hash\":\"12\"}}", -1},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"on_getblockhash\",\"params\":[-1]}", -1},
  };
  for (const auto& c : rpcCases) {
    Common::JsonValue answer = a.post("/json_rpc", c.body);
    ASSERT_TRUE(answer.contains("error")) << c.body;
    EXPECT_EQ(c.code, answer("error")("code").getInteger()) << c.body;
  }
  EXPECT_NE(0u, a.height()) << "the node stopped serving";
  a.kill(SIGTERM);
  EXPECT_EQ(0, a.waitExit(2s));
}

// What a web page can make a browser send (a plain GET, a cross-origin form or fetch, a name
// rebound to this address) is refused; the node's own clients (HttpClient: POST,
// application/json, Host 127.0.0.1) are served as before.
TEST_F(NodeNetworkTest, rpcRefusesWhatWebPagesSendAndServesItsClients) {
  DaemonProcess a(makeDir("node"), 9230, 9030, {});
  {
    // Reachable on every address: the node warns at start.
    std::ofstream conf(a.dataDir + "/daemon.conf", std::ios::app);
    conf << "rpc-bind-ip=0.0.0.0\n";
  }
  a.start();
  ASSERT_TRUE(waitFor([&] { return a.height() != 0; }, 20s)) << "the node did not come up";

  auto request = [](const std::string& method, const std::string& path, const std::string& headers,
                    const std::string& body) {
    return method + " " + path + " HTTP/1.1\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  const std::string json = "Content-Type: application/json\r\n";
  const std::string local = "Host: 127.0.0.1:9230\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"stop by a plain GET", request("GET", "/stop_daemon", local, ""), "405"},
      {"stop mining by GET", request("GET", "/stop_mining", local + json, "{}"), "405"},
      {"cross-origin text/plain POST",
       request("POST", "/stop_mining", local + "Origin: http://page.example\r\nContent-Type: text/plain\r\n", "{}"),
       "403"},
      {"JSON POST with an Origin", request("POST", "/stop_daemon", local + json + "Origin: null\r\n", "{}"), "403"},
      {"text/plain POST without Origin", request("POST", "/stop_mining", local + "Content-Type: text/plain\r\n", "{}"),
       "415"},
      {"form POST without a body", request("POST", "/stop_daemon", local, ""), "415"},
      {"JSON-RPC as text/plain", request("POST", "/json_rpc", local + "Content-Type: text/plain\r\n", "{}"), "415"},
      {"rebound host name", request("POST", "/getinfo", "Host: page.example:9230\r\n" + json, "{}"), "403"},
      {"rebound host name without port", request("GET", "/getinfo", "Host: page.example\r\n", ""), "403"},
      {"other method", request("OPTIONS", "/getinfo", local, ""), "405"},
      {"reading by GET", request("GET", "/getinfo", local, ""), "200"},
      {"localhost with port", request("POST", "/getheight", "Host: localhost:9230\r\n" + json, "{}"), "200"},
      {"JSON with a charset", request("POST", "/getheight", local + "Content-Type: Application/JSON; charset=utf-8\r\n", "{}"),
       "200"},
      {"no Host at all", request("POST", "/getheight", json, "{}"), "200"},
  };
  for (const auto& c : cases) {
    TestSupport::RawSocket socket(9230);
    socket.send(c.bytes);
    std::string answer = socket.readUntil("\r\n", 5000ms);
    EXPECT_EQ(0u, answer.find(std::string("HTTP/1.1 ") + c.status)) << c.name << " -> " << answer.substr(0, 40);
  }
  EXPECT_NE(0u, a.height()) << "a refused request stopped the node";
  std::ifstream log(a.dataDir + "/node.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(std::string::npos, text.find("outside the loopback network")) << "no warning for RPC on 0.0.0.0";
  ASSERT_EQ("OK", a.post("/stop_daemon", "{}")("status").getString());
  EXPECT_EQ(0, a.waitExit(5s));
}

// Clients that never finish a request's head neither lock the node's RPC out nor stay.
TEST_F(NodeNetworkTest, rpcServesPromptClientsWhileAllSlotsHoldHalfSentRequests) {
  DaemonProcess a(makeDir("node"), 9240, 9040, {});
  a.start();
  ASSERT_TRUE(waitFor([&] { return a.height() != 0; }, 20s)) << "the node did not come up";
  std::vector<std::unique_ptr<TestSupport::RawSocket>> stalled;
  for (int i = 0; i < 64; ++i) {
    stalled.emplace_back(new TestSupport::RawSocket(9240));
    stalled.back()->send("POST /getinfo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le");
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_NE(0u, a.height()) << "a prompt client was locked out (attempt " << i << ")";
  }
  size_t closed = 0;
  for (auto& socket : stalled) {
    bool gone = false;
    socket->readUntilClosed(10000ms, gone);
    closed += gone ? 1 : 0;
  }
  EXPECT_EQ(stalled.size(), closed) << "half-sent requests kept their connections";
  a.kill(SIGTERM);
  // A sanitizer build's node writes its report at exit, which takes a while on a loaded machine.
  EXPECT_EQ(0, a.waitExit(2s * QUORVEL_TIME_FACTOR));
}

// Resident memory of a process, in bytes (0 when it is gone).
uint64_t residentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) {
      return std::stoull(line.substr(6)) * 1024;
    }
  }
  return 0;
}

// A peer sends a large message and leaves; the node is stopped while it handles it: it exits
// within its usual bound, whatever the parse. The node is stopped once it has closed the
// sender's connection (the message judged) or its memory shows the parse under way.
TEST_F(NodeNetworkTest, sigtermWhileALargeMessageIsParsedEndsTheNodeInItsUsualTime) {
  // The densest body: one member holding 25,000,000 one-byte integers, as a block answer.
  KvJsonTests::KvBytes bytes;
  const uint64_t count = 25 * 1000 * 1000;
  bytes.header().packed(1).entry("x", 0x84).packed(count, 4).raw(std::string(count, '\x07'));
  // The largest honest-looking one: a block answer of 128-byte transactions up to the frame limit.
  Quorvel::NOTIFY_RESPONSE_GET_OBJECTS_request answer;
  answer.txs.assign((100 * 1000 * 1000 - 64) / 130, Quorvel::BinaryArray(128, 0x33));
  const Quorvel::BinaryArray honestLooking = Quorvel::storeToKv(answer);
  answer.txs.clear();
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"25 MB of one-byte integers", bytes.data},
      {"100 MB of 128-byte transactions", std::string(honestLooking.begin(), honestLooking.end())},
  };
  uint16_t port = 9250;
  for (const auto& c : cases) {
    DaemonProcess a(makeDir("node" + std::to_string(port)), port, port - 200, {});
    a.start();
    ASSERT_TRUE(waitFor([&] { return a.height() != 0; }, 20s)) << c.name << ": the node did not come up";
    const uint64_t before = residentBytes(a.pid);
    {
      TestSupport::RawSocket peer(port - 200, "127.0.0.77");
      ASSERT_TRUE(peer.send(PeerFrames::handshake(7700, 1)));
      const Quorvel::BinaryArray body(c.body.begin(), c.body.end());
      peer.send(PeerFrames::frame(Quorvel::NOTIFY_RESPONSE_GET_OBJECTS_ID, body, false));
      bool closed = false;
      EXPECT_TRUE(waitFor(
          [&] {
            peer.readUntilClosed(10ms, closed);
            return closed || residentBytes(a.pid) > before + body.size() + body.size() / 4;
          },
          20s * QUORVEL_TIME_FACTOR))
          << c.name << ": the node neither judged the message nor began its parse";
    }
    a.kill(SIGTERM);
    // A sanitizer build's node writes its report at exit, which takes a while on a loaded machine.
    EXPECT_EQ(0, a.waitExit(2s * QUORVEL_TIME_FACTOR)) << c.name << ": the node did not exit in time";
    port += 1;
  }
}

}  // namespace
