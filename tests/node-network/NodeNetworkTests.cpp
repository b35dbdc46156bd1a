#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>

#include "node-network/CommandOutput.h"
#include "node-network/DaemonProcess.h"
#include "rpc/RawSocket.h"

using namespace NodeNetworkTests;
using namespace std::chrono_literals;

namespace {

class NodeNetworkTest : public testing::Test {
protected:
  NodeNetworkTest() {
    char pattern[] = "/tmp/quorvel-network-XXXXXX";
    root = ::mkdtemp(pattern);
  }
  ~NodeNetworkTest() override {
    if (!HasFailure()) {
      std::system(("rm -rf " + root).c_str());
    } else {
      std::printf("node data kept in %s\n", root.c_str());
    }
  }

  std::string makeDir(const std::string& name) {
    std::string dir = root + "/" + name;
    std::system(("mkdir -p " + dir).c_str());
    return dir;
  }

  std::string root;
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
  const std::vector<HttpCase> httpCases = {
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
  for (const auto& c : httpCases) {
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

}  // namespace
