// A wallet's node client against a node that stops answering: a stand-in node on 127.0.0.1
// that holds requests (never answers them, as a hung node or a host gone behind an open
// connection) gives the client a network error once nothing has come for the client's silence
// limit, and the client's view of the chain goes on once the node answers again. Honest slow
// answers (a long one arriving steadily, one after a long think) are still taken.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>

#include "Common/StringTools.h"
#include "Errors/NodeErrors.h"
#include "node-client/NodeRpcProxy.h"
#include "rpc/CoreRpcCommands.h"
#include "rpc/HttpClient.h"
#include "rpc/JsonCommands.h"
#include "rpc/JsonRpc.h"
#include "ScriptedNode.h"

using namespace Quorvel;
using Clock = std::chrono::steady_clock;

namespace {

#if defined(QUORVEL_TIME_FACTOR)
const int TIME_FACTOR = QUORVEL_TIME_FACTOR;
#else
const int TIME_FACTOR = 1;
#endif

// Slack on top of the client's own bounds, for a loaded machine.
const auto SLACK = std::chrono::seconds(5) * TIME_FACTOR;
// The client finds a silence at most an eighth of its limit late.
const auto SILENCE_FOUND = HttpClient::SILENCE_LIMIT + HttpClient::SILENCE_LIMIT / 8;

std::error_code nodeError(int code) {
  return std::error_code(code, error::NodeErrorCategory::INSTANCE);
}

// The answer to /get_o_indexes: `count` indices, all `value`.
std::string indicesAnswer(size_t count, uint64_t value) {
  std::string body = "{\"o_indexes\":[";
  const std::string item = std::to_string(value);
  for (size_t i = 0; i < count; ++i) {
    body += (i == 0 ? "" : ",") + item;
  }
  return body + "],\"status\":\"OK\"}";
}

// Status, top block and pool answers for a chain of `blocks` blocks with an empty pool.
TestSupport::ScriptedNode::Answer chainAnswer(const std::string& target, const std::string& body, uint32_t blocks) {
  TestSupport::ScriptedNode::Answer answer;
  if (target == "/getinfo") {
    COMMAND_RPC_GET_INFO::response info;
    info.height = blocks;
    info.last_known_block_index = blocks - 1;
    info.status = CORE_RPC_STATUS_OK;
    answer.body = storeToJson(info);
  } else if (target == "/json_rpc") {
    JsonRpc::JsonRpcRequest call;
    call.parseRequest(body);
    BLOCK_HEADER_RESPONSE header;
    header.block_header.height = blocks - 1;
    Crypto::Hash top{};
    std::memcpy(top.data, &blocks, sizeof(blocks));
    header.block_header.hash = Common::podToHex(top);
    header.status = CORE_RPC_STATUS_OK;
    JsonRpc::JsonRpcResponse response;
    response.setId(call.getId());
    response.setResultRecord(header);
    answer.body = response.getBody();
  } else if (target == "/get_pool_changes") {
    COMMAND_RPC_GET_POOL_CHANGES::response pool;
    pool.is_tail_block_actual = true;
    pool.status = CORE_RPC_STATUS_OK;
    answer.body = storeToJson(pool);
  } else {
    answer.body = "{\"status\":\"unknown\"}";
  }
  return answer;
}

// The local heights a node client told.
class HeightObserver : public INodeObserver {
public:
  void localBlockchainUpdated(uint32_t height) override {
    std::lock_guard<std::mutex> lock(mutex);
    last = height;
    told = true;
    changed.notify_all();
  }
  // True once `height` is the last height told, within `bound`.
  bool waitForHeight(uint32_t height, Clock::duration bound) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, bound, [&] { return told && last == height; });
  }
  uint32_t lastHeight() {
    std::lock_guard<std::mutex> lock(mutex);
    return last;
  }

private:
  std::mutex mutex;
  std::condition_variable changed;
  bool told = false;
  uint32_t last = 0;
};

// A node whose chain grows on demand and that, within a window, holds every request it gets
// for good (the connections stay open and silent until the test ends).
class HoldingNode {
public:
  HoldingNode()
      : node([this](const std::string& target, const std::string& body) {
          if (Clock::now() < holdUntil.load()) {
            ++held;
            TestSupport::ScriptedNode::Answer never;
            never.never = true;
            return never;
          }
          if (target == "/get_o_indexes") {
            return TestSupport::ScriptedNode::Answer{indicesAnswer(3, 7)};
          }
          return chainAnswer(target, body, blocks);
        }) {}

  std::atomic<uint32_t> blocks{17};
  std::atomic<Clock::time_point> holdUntil{Clock::time_point()};
  std::atomic<int> held{0};
  TestSupport::ScriptedNode node;
};

struct Started {
  HeightObserver observer;  // outlives the client
  std::unique_ptr<NodeRpcProxy> proxy;
};

// Shuts the client down when it goes, before the callbacks' targets declared above it (a test
// that stops early must not leave a callback pointing at them).
struct ShutdownFirst {
  Started& client;
  ~ShutdownFirst() { client.proxy->shutdown(); }
};

void start(Started& client, uint16_t port, uint32_t height) {
  client.proxy.reset(new NodeRpcProxy("127.0.0.1", port));
  client.proxy->addObserver(&client.observer);
  std::promise<std::error_code> init;
  auto result = init.get_future();
  client.proxy->init([&](std::error_code ec) { init.set_value(ec); });
  ASSERT_EQ(std::future_status::ready, result.wait_for(SLACK)) << "init never called back";
  ASSERT_FALSE(result.get());
  ASSERT_TRUE(client.observer.waitForHeight(height, SLACK)) << "height " << height << " never told";
}

}  // namespace

// The node holds every request for 20 s and then answers again: the request made meanwhile
// calls back with a network error once the client's silence limit has passed, and the heights
// resume within that limit once the node answers (the held poll is given up, a fresh
// connection asks again).
TEST(NodeRpcProxySilence, heightsResumeAfterANodeThatHeldEveryRequestAnswersAgain) {
  HoldingNode standIn;
  Started client;
  start(client, standIn.node.getPort(), 16);
  if (HasFatalFailure()) {
    return;
  }

  const auto holdStart = Clock::now();
  const auto holdEnd = holdStart + std::chrono::seconds(20);
  standIn.holdUntil = holdEnd;
  standIn.blocks = 21;

  std::promise<std::error_code> answered;
  auto result = answered.get_future();
  std::vector<uint32_t> indices;
  ShutdownFirst shutdownFirst{client};
  client.proxy->getTransactionOutsGlobalIndices(Crypto::Hash(), indices,
                                                [&](std::error_code ec) { answered.set_value(ec); });
  const auto bound = SILENCE_FOUND + SLACK;
  if (result.wait_for(bound) == std::future_status::ready) {
    EXPECT_EQ(nodeError(3), result.get()) << "a held request is a network error";
    EXPECT_GE(Clock::now() - holdStart, HttpClient::SILENCE_LIMIT - std::chrono::milliseconds(100))
        << "given up before the silence limit";
  } else {
    ADD_FAILURE() << "the request made while the node holds everything never called back (waited "
                  << std::chrono::duration_cast<std::chrono::seconds>(bound).count() << " s)";
  }

  std::this_thread::sleep_until(holdEnd);
  EXPECT_EQ(16u, client.observer.lastHeight()) << "nothing was answered during the hold";
  EXPECT_TRUE(client.observer.waitForHeight(20, bound))
      << "height 20 not told within " << std::chrono::duration_cast<std::chrono::seconds>(bound).count()
      << " s after the node answers again; the client still tells " << client.observer.lastHeight();
  EXPECT_GE(standIn.held.load(), 2) << "the poll and the request were both held";

  // And requests are answered again.
  std::promise<std::error_code> again;
  auto againResult = again.get_future();
  std::vector<uint32_t> answeredIndices;
  ShutdownFirst shutdownBeforeAgain{client};
  client.proxy->getTransactionOutsGlobalIndices(Crypto::Hash(), answeredIndices,
                                                [&](std::error_code ec) { again.set_value(ec); });
  ASSERT_EQ(std::future_status::ready, againResult.wait_for(SLACK));
  EXPECT_FALSE(againResult.get());
  EXPECT_EQ((std::vector<uint32_t>{7, 7, 7}), answeredIndices);
}

// Honest answers that take long are taken: a 2 MB answer arriving at 100 kB/s (20 s in all, but
// never silent), and one that begins after 8 s of silence (a busy node, within the limit). Both
// requests run at once, each on its own connection, while the poll goes on.
TEST(NodeRpcProxySilence, slowAndLateHonestAnswersAreTaken) {
  struct Case {
    const char* name;
    uint64_t marker;  // the txid's first byte picks the case
    size_t count;
    TestSupport::ScriptedNode::Answer pace;
  };
  // Each index is written as "1000000": about 2 MB for 262,000 of them, and their commas.
  const size_t twoMegabytes = 2 * 1000 * 1000 / 8;
  std::vector<Case> cases(2);
  cases[0].name = "2 MB at 100 kB/s";
  cases[0].marker = 1;
  cases[0].count = twoMegabytes;
  cases[0].pace.sliceBytes = 10 * 1000;
  cases[0].pace.slicePause = std::chrono::milliseconds(100);
  cases[1].name = "an answer after 8 s of silence";
  cases[1].marker = 2;
  cases[1].count = 5;
  cases[1].pace.delay = std::chrono::seconds(8);

  TestSupport::ScriptedNode standIn([&](const std::string& target, const std::string& body) {
    if (target == "/get_o_indexes") {
      for (const Case& c : cases) {
        if (body.find("\"0" + std::to_string(c.marker)) != std::string::npos) {
          TestSupport::ScriptedNode::Answer answer = c.pace;
          answer.body = indicesAnswer(c.count, 1000000);
          return answer;
        }
      }
    }
    return chainAnswer(target, body, 17);
  });
  Started client;
  start(client, standIn.getPort(), 16);
  if (HasFatalFailure()) {
    return;
  }

  struct Outcome {
    std::promise<std::error_code> done;
    std::future<std::error_code> result = done.get_future();
    std::vector<uint32_t> indices;
  };
  std::vector<Outcome> outcomes(cases.size());
  ShutdownFirst shutdownFirst{client};
  for (size_t i = 0; i < cases.size(); ++i) {
    Crypto::Hash id{};
    id.data[0] = static_cast<uint8_t>(cases[i].marker);
    client.proxy->getTransactionOutsGlobalIndices(id, outcomes[i].indices,
                                                  [&, i](std::error_code ec) { outcomes[i].done.set_value(ec); });
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_EQ(std::future_status::ready, outcomes[i].result.wait_for(std::chrono::seconds(20) + SLACK * 2))
        << cases[i].name << ": no callback";
    const std::error_code ec = outcomes[i].result.get();
    EXPECT_FALSE(ec) << cases[i].name << ": " << ec.message();
    EXPECT_EQ(cases[i].count, outcomes[i].indices.size()) << cases[i].name;
  }
}

// A shutdown while the poll and a request are held ends both at once: the request is told
// "Object was not initialized", not a network error after the silence limit.
TEST(NodeRpcProxySilence, shutdownWhileHeldEndsEverythingAtOnce) {
  HoldingNode standIn;
  Started client;
  start(client, standIn.node.getPort(), 16);
  if (HasFatalFailure()) {
    return;
  }
  standIn.holdUntil = Clock::now() + std::chrono::hours(1);
  std::promise<std::error_code> answered;
  auto result = answered.get_future();
  std::vector<uint32_t> indices;
  ShutdownFirst shutdownFirst{client};
  client.proxy->getTransactionOutsGlobalIndices(Crypto::Hash(), indices,
                                                [&](std::error_code ec) { answered.set_value(ec); });
  // Both held for a moment: the request's and a poll's connection.
  const auto deadline = Clock::now() + SLACK;
  while (standIn.held.load() < 2 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(standIn.held.load(), 2);
  const auto before = Clock::now();
  EXPECT_TRUE(client.proxy->shutdown());
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(1) * TIME_FACTOR) << "shutdown waited";
  ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(0)));
  EXPECT_EQ(nodeError(1), result.get());
}
