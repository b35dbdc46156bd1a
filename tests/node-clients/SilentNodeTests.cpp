// A wallet's node client against a node that stops answering: a stand-in node on 127.0.0.1
// that holds requests (never answers them, as a hung node or a host gone behind an open
// connection) gives the client a network error once nothing has come for the client's silence
// limit, and the client's view of the chain goes on once the node answers again. So does one
// that drips its answers, never silent for the limit but far below any honest pace. Honest slow
// answers (a long one arriving steadily, one after a long think) are still taken.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>

#include "Common/StringTools.h"
#include "Errors/NodeErrors.h"
#include "Serialization/BinarySerializationTools.h"
#include "chain/QuorvelConfig.h"
#include "node-client/NodeRpcProxy.h"
#include "rpc/CoreRpcCommands.h"
#include "rpc/HttpClient.h"
#include "rpc/JsonCommands.h"
#include "rpc/JsonRpc.h"
#include "rpc/NodeRpcServer.h"
#include "ScriptedNode.h"
#include "rpc/SmallestPoolTransaction.h"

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
// for good (the connections stay open and silent until the test ends), and within another
// drips every answer, a byte every `dripPause` (never silent for the client's limit).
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
          TestSupport::ScriptedNode::Answer answer = target == "/get_o_indexes"
                                                         ? TestSupport::ScriptedNode::Answer{indicesAnswer(3, 7)}
                                                         : chainAnswer(target, body, blocks);
          if (Clock::now() < dripUntil.load()) {
            ++dripped;
            answer.sliceBytes = 1;
            answer.slicePause = dripPause;
          }
          return answer;
        }) {}

  std::atomic<uint32_t> blocks{17};
  std::atomic<Clock::time_point> holdUntil{Clock::time_point()};
  std::atomic<int> held{0};
  std::atomic<Clock::time_point> dripUntil{Clock::time_point()};
  std::atomic<int> dripped{0};
  const std::chrono::milliseconds dripPause{4000};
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

// Shuts the client down; how long that took.
int64_t shutdownMilliseconds(Started& client) {
  const auto before = Clock::now();
  EXPECT_TRUE(client.proxy->shutdown());
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before).count();
}

// Until `done`, looked at every 10 ms, for SLACK at most.
template <typename Done>
void waitUntil(Done done) {
  const auto deadline = Clock::now() + SLACK;
  while (!done() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A request for a transaction's output indices: what its callback told, and when.
struct IndicesRequest {
  std::promise<std::error_code> done;
  std::future<std::error_code> result = done.get_future();
  std::vector<uint32_t> indices;
  Clock::time_point at;
};

void ask(Started& client, const Crypto::Hash& id, IndicesRequest& request) {
  client.proxy->getTransactionOutsGlobalIndices(id, request.indices, [&request](std::error_code ec) {
    request.at = Clock::now();
    request.done.set_value(ec);
  });
}

// The id that asks a stand-in node below for case `i`'s indices (its first byte).
Crypto::Hash caseId(size_t i) {
  Crypto::Hash id{};
  id.data[0] = static_cast<uint8_t>(i + 1);
  return id;
}

// The case of `count` that a request to a stand-in node asks for, or -1 for a request of
// another kind.
int caseAsked(const std::string& target, const std::string& body, size_t count) {
  if (target == "/get_o_indexes") {
    for (size_t i = 0; i < count; ++i) {
      if (body.find("\"0" + std::to_string(i + 1)) != std::string::npos) {
        return static_cast<int>(i);
      }
    }
  }
  return -1;
}

// Asks for every case's indices at once, each with its own request.
void askEach(Started& client, std::vector<IndicesRequest>& requests) {
  for (size_t i = 0; i < requests.size(); ++i) {
    ask(client, caseId(i), requests[i]);
  }
}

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
  ASSERT_NO_FATAL_FAILURE(start(client, standIn.node.getPort(), 16));

  const auto holdStart = Clock::now();
  const auto holdEnd = holdStart + std::chrono::seconds(20);
  standIn.holdUntil = holdEnd;
  standIn.blocks = 21;

  IndicesRequest request;
  ShutdownFirst shutdownFirst{client};
  ask(client, Crypto::Hash(), request);
  const auto bound = SILENCE_FOUND + SLACK;
  if (request.result.wait_for(bound) == std::future_status::ready) {
    EXPECT_EQ(nodeError(3), request.result.get()) << "a held request is a network error";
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
  IndicesRequest again;
  ShutdownFirst shutdownBeforeAgain{client};
  ask(client, Crypto::Hash(), again);
  ASSERT_EQ(std::future_status::ready, again.result.wait_for(SLACK));
  EXPECT_FALSE(again.result.get());
  EXPECT_EQ((std::vector<uint32_t>{7, 7, 7}), again.indices);
}

// Honest answers that take long are taken: a 2 MB answer arriving at 100 kB/s (20 s in all, but
// never silent), and one that begins after 8 s of silence (a busy node, within the limit). Both
// requests run at once, each on its own connection, while the poll goes on.
TEST(NodeRpcProxySilence, slowAndLateHonestAnswersAreTaken) {
  struct Case {
    const char* name;
    size_t count;
    TestSupport::ScriptedNode::Answer pace;
  };
  // Each index is written as "1000000": about 2 MB for 262,000 of them, and their commas.
  const size_t twoMegabytes = 2 * 1000 * 1000 / 8;
  std::vector<Case> cases(2);
  cases[0].name = "2 MB at 100 kB/s";
  cases[0].count = twoMegabytes;
  cases[0].pace.sliceBytes = 10 * 1000;
  cases[0].pace.slicePause = std::chrono::milliseconds(100);
  cases[1].name = "an answer after 8 s of silence";
  cases[1].count = 5;
  cases[1].pace.delay = std::chrono::seconds(8);

  TestSupport::ScriptedNode standIn([&](const std::string& target, const std::string& body) {
    const int which = caseAsked(target, body, cases.size());
    if (which >= 0) {
      TestSupport::ScriptedNode::Answer answer = cases[which].pace;
      answer.body = indicesAnswer(cases[which].count, 1000000);
      return answer;
    }
    return chainAnswer(target, body, 17);
  });
  Started client;
  ASSERT_NO_FATAL_FAILURE(start(client, standIn.getPort(), 16));

  std::vector<IndicesRequest> outcomes(cases.size());
  ShutdownFirst shutdownFirst{client};
  askEach(client, outcomes);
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
  ASSERT_NO_FATAL_FAILURE(start(client, standIn.node.getPort(), 16));
  standIn.holdUntil = Clock::now() + std::chrono::hours(1);
  IndicesRequest request;
  ShutdownFirst shutdownFirst{client};
  ask(client, Crypto::Hash(), request);
  // Both held for a moment: the request's and a poll's connection.
  waitUntil([&] { return standIn.held.load() >= 2; });
  ASSERT_GE(standIn.held.load(), 2);
  EXPECT_LT(shutdownMilliseconds(client), 1000 * TIME_FACTOR) << "shutdown waited";
  ASSERT_EQ(std::future_status::ready, request.result.wait_for(std::chrono::seconds(0)));
  EXPECT_EQ(nodeError(1), request.result.get());
}

// The node drips every answer for 15 s, a byte every 4 s: never silent for the limit, but a
// 200-byte answer would take 13 minutes. The request made meanwhile calls back with a network
// error once its answer fell behind the client's pace floor past the grace; the heights resume
// once the node answers properly; and a shutdown while answers drip ends everything at once.
TEST(NodeRpcProxyPace, aDrippingNodeIsGivenUpAndHeightsResumeWhenItAnswersProperly) {
  HoldingNode standIn;
  Started client;
  ASSERT_NO_FATAL_FAILURE(start(client, standIn.node.getPort(), 16));
  ASSERT_LT(standIn.dripPause, HttpClient::SILENCE_LIMIT);

  const auto dripStart = Clock::now();
  const auto dripEnd = dripStart + std::chrono::seconds(15);
  standIn.dripUntil = dripEnd;
  standIn.blocks = 21;

  IndicesRequest request;
  ShutdownFirst shutdownFirst{client};
  ask(client, Crypto::Hash(), request);
  // Behind the floor once the grace is over, found at most a check (an eighth of the silence
  // limit) late, plus a check for the answer's start.
  const auto bound = HttpClient::PACE_GRACE + HttpClient::SILENCE_LIMIT / 4 + SLACK;
  if (request.result.wait_for(bound) == std::future_status::ready) {
    EXPECT_EQ(nodeError(3), request.result.get()) << "a dripped answer is a network error";
    EXPECT_GE(Clock::now() - dripStart, HttpClient::PACE_GRACE) << "given up within the grace";
  } else {
    ADD_FAILURE() << "the request made while the node drips its answers never called back (waited "
                  << std::chrono::duration_cast<std::chrono::seconds>(bound).count() << " s)";
  }
  EXPECT_GE(standIn.dripped.load(), 2) << "the poll and the request were both dripped";

  std::this_thread::sleep_until(dripEnd);
  EXPECT_EQ(16u, client.observer.lastHeight()) << "no whole answer came while the node dripped";
  EXPECT_TRUE(client.observer.waitForHeight(20, bound))
      << "height 20 not told within " << std::chrono::duration_cast<std::chrono::seconds>(bound).count()
      << " s after the node answers properly; the client still tells " << client.observer.lastHeight();

  // Dripping again: a shutdown does not wait for the answers on their way.
  const int drippedBefore = standIn.dripped.load();
  standIn.dripUntil = Clock::now() + std::chrono::hours(1);
  IndicesRequest again;
  ShutdownFirst shutdownBeforeAgain{client};
  ask(client, Crypto::Hash(), again);
  waitUntil([&] { return standIn.dripped.load() >= drippedBefore + 2; });
  ASSERT_GE(standIn.dripped.load(), drippedBefore + 2);
  EXPECT_LT(shutdownMilliseconds(client), 1000 * TIME_FACTOR) << "shutdown waited";
  ASSERT_EQ(std::future_status::ready, again.result.wait_for(std::chrono::seconds(0)));
  EXPECT_EQ(nodeError(1), again.result.get());
}

// The pace floor from both sides, both answers at once: 320 kB at twice the floor (16 kB/s, 20 s)
// is taken; the same at half the floor (4 kB/s, 80 s in all) is given up once it has fallen
// behind, about 20 s after its start.
TEST(NodeRpcProxyPace, anAnswerAboveTheFloorIsTakenOneBelowItIsGivenUp) {
  struct Case {
    const char* name;
    size_t sliceBytes;  // every 100 ms
    bool taken;
  };
  static_assert(HttpClient::MIN_RATE == 8 * 1024, "the cases' paces are set against 8 KiB/s");
  const std::vector<Case> cases = {
      {"twice the floor", 1600, true},
      {"half the floor", 400, false},
  };
  const size_t count = 40000;  // "1000000," each: 320 kB
  TestSupport::ScriptedNode standIn([&](const std::string& target, const std::string& body) {
    const int which = caseAsked(target, body, cases.size());
    if (which >= 0) {
      TestSupport::ScriptedNode::Answer answer{indicesAnswer(count, 1000000)};
      answer.sliceBytes = cases[which].sliceBytes;
      answer.slicePause = std::chrono::milliseconds(100);
      return answer;
    }
    return chainAnswer(target, body, 17);
  });
  Started client;
  ASSERT_NO_FATAL_FAILURE(start(client, standIn.getPort(), 16));
  std::vector<IndicesRequest> outcomes(cases.size());
  ShutdownFirst shutdownFirst{client};
  const auto asked = Clock::now();
  askEach(client, outcomes);
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_EQ(std::future_status::ready, outcomes[i].result.wait_for(std::chrono::seconds(25) + SLACK * 2))
        << cases[i].name << ": no callback";
    const std::error_code ec = outcomes[i].result.get();
    if (cases[i].taken) {
      EXPECT_FALSE(ec) << cases[i].name << ": " << ec.message();
      EXPECT_EQ(count, outcomes[i].indices.size()) << cases[i].name;
    } else {
      EXPECT_EQ(nodeError(3), ec) << cases[i].name;
      EXPECT_GE(outcomes[i].at - asked, std::chrono::seconds(19)) << cases[i].name << ": given up before it fell behind";
    }
  }
}

namespace {

// The peak resident size of this process, in KiB (Linux).
size_t peakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmHWM:") == 0) {
      return std::stoul(line.substr(6));
    }
  }
  return 0;
}

// Makes the peak resident size the current one, so that what follows is measured alone.
void resetPeakResident() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// A 128 MB answer of valid JSON: an honest record padded with a list of zeros.
TestSupport::ScriptedNode::Answer hugeAnswer(const std::string& record) {
  TestSupport::ScriptedNode::Answer answer;
  answer.body = "{" + record + ",\"pad\":[0]}";
  answer.paddingAt = answer.body.size() - 3;
  answer.padding = "0,";
  answer.paddingCount = 64 * 1000 * 1000;
  return answer;
}

}  // namespace

// A node answers the poll's status and a request with 128 MB each (valid JSON, padded with
// zeros). Both are refused from their heads: the request calls back with a network error at
// once, the node gets to send a few of the megabytes at most (what the sockets' buffers take),
// the process's peak memory barely moves, the heights stay, and a shutdown is at once.
TEST(NodeRpcProxyAnswerBounds, aHugeAnswerIsRefusedFromItsHeadWithFlatMemory) {
  std::atomic<bool> huge{false};
  std::atomic<int> hugeAnswers{0};
  TestSupport::ScriptedNode standIn([&](const std::string& target, const std::string& body) {
    if (huge && target == "/getinfo") {
      ++hugeAnswers;
      return hugeAnswer("\"status\":\"OK\",\"height\":21,\"last_known_block_index\":20");
    }
    if (huge && target == "/get_o_indexes") {
      ++hugeAnswers;
      return hugeAnswer("\"status\":\"OK\",\"o_indexes\":[1,2]");
    }
    return chainAnswer(target, body, 17);
  });
  Started client;
  ASSERT_NO_FATAL_FAILURE(start(client, standIn.getPort(), 16));
  resetPeakResident();
  const size_t peakBefore = peakResidentKiB();
  const uint64_t sentBefore = standIn.sentBytes();
  huge = true;

  IndicesRequest request;
  ShutdownFirst shutdownFirst{client};
  ask(client, Crypto::Hash(), request);
  if (request.result.wait_for(SLACK) == std::future_status::ready) {
    EXPECT_EQ(nodeError(3), request.result.get())
        << "a 128 MB answer taken, " << request.indices.size() << " indices";
  } else {
    ADD_FAILURE() << "no callback within " << std::chrono::duration_cast<std::chrono::seconds>(SLACK).count()
                  << " s for a request answered with 128 MB";
  }
  // And two polls meet the same.
  waitUntil([&] { return hugeAnswers.load() >= 3; });
  EXPECT_GE(hugeAnswers.load(), 3) << "the polls did not ask again";
  const uint64_t sentEach = (standIn.sentBytes() - sentBefore) / std::max(1, hugeAnswers.load());
  EXPECT_LT(sentEach, 32u * 1000 * 1000) << "the node got to send " << sentEach << " bytes of each answer";
  const size_t growthKiB = peakResidentKiB() - peakBefore;
  EXPECT_LT(growthKiB, 100u * 1024) << "the peak resident size grew by " << growthKiB / 1024 << " MiB";
  EXPECT_EQ(16u, client.observer.lastHeight()) << "a huge status was taken";

  EXPECT_LT(shutdownMilliseconds(client), 1000 * TIME_FACTOR) << "shutdown waited";
}

// The largest honest pool changes: a wallet that knew a full pool (441,505 ids, the most
// transactions of the smallest kind the node's 32 MiB pool holds) finds every one gone and the
// pool full again of new ones: a 98 MB answer of 883,010 ids and transactions. It is taken
// whole. Asked again, a shutdown once the node has sent it all does not wait for its parse.
TEST(NodeRpcProxyAnswerBounds, aFullPoolsChangesAreTakenAndAShutdownDoesNotWaitForTheirParse) {
  const size_t poolTransactions = NodeRpcServer::maxKnownPoolIds(parameters::MINIMUM_FEE);
  const Transaction tx = TestSupport::smallestPoolTransaction(parameters::MINIMUM_FEE);
  const BinaryArray blob = toBinaryArray(tx);
  ASSERT_EQ(NodeRpcServer::smallestPoolTransactionBytes(parameters::MINIMUM_FEE), blob.size());

  std::vector<Crypto::Hash> known(poolTransactions);
  for (size_t i = 0; i < known.size(); ++i) {
    std::memcpy(known[i].data, &i, sizeof(i));
  }
  std::string poolAnswer = "{\"added_txs\":[";
  const std::string txHex = "\"" + Common::toHex(blob) + "\"";
  for (size_t i = 0; i < poolTransactions; ++i) {
    poolAnswer += (i == 0 ? "" : ",") + txHex;
  }
  poolAnswer += "],\"deleted_txs_ids\":[";
  for (size_t i = 0; i < known.size(); ++i) {
    poolAnswer += (i == 0 ? "\"" : ",\"") + Common::podToHex(known[i]) + "\"";
  }
  poolAnswer += "],\"is_tail_block_actual\":true,\"status\":\"OK\"}";

  TestSupport::ScriptedNode standIn([&](const std::string& target, const std::string& body) {
    if (target == "/get_pool_changes" && body.size() > 1000 * 1000) {
      return TestSupport::ScriptedNode::Answer{poolAnswer};
    }
    return chainAnswer(target, body, 17);
  });
  Started client;
  ASSERT_NO_FATAL_FAILURE(start(client, standIn.getPort(), 16));

  struct Outcome {
    std::promise<std::error_code> done;
    bool actual = false;
    std::vector<std::unique_ptr<ITransactionReader>> added;
    std::vector<Crypto::Hash> deleted;
  };
  Outcome first;
  Outcome second;
  ShutdownFirst shutdownFirst{client};
  auto ask = [&](Outcome& outcome) {
    client.proxy->getPoolSymmetricDifference(std::vector<Crypto::Hash>(known), Crypto::Hash(), outcome.actual,
                                             outcome.added, outcome.deleted,
                                             [&outcome](std::error_code ec) { outcome.done.set_value(ec); });
  };
  auto firstResult = first.done.get_future();
  ask(first);
  ASSERT_EQ(std::future_status::ready, firstResult.wait_for(std::chrono::seconds(30) * TIME_FACTOR))
      << "no callback for a full pool's changes";
  const std::error_code ec = firstResult.get();
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(first.actual);
  EXPECT_EQ(poolTransactions, first.added.size());
  EXPECT_EQ(known, first.deleted);

  auto secondResult = second.done.get_future();
  const uint64_t sentBefore = standIn.sentBytes();
  ask(second);
  const auto deadline = Clock::now() + std::chrono::seconds(30) * TIME_FACTOR;
  while (standIn.sentBytes() - sentBefore < poolAnswer.size() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(standIn.sentBytes() - sentBefore, poolAnswer.size()) << "the node never sent its answer";
  EXPECT_LT(shutdownMilliseconds(client), 1000 * TIME_FACTOR) << "shutdown waited";
  EXPECT_EQ(std::future_status::ready, secondResult.wait_for(std::chrono::seconds(0)));
}

// The JSON values an answer may hold, counted before the parse: a transaction's output indices
// up to 262,144 (the most a transaction of 8 MB has) are taken, a list of zeros past them is
// refused; a status padded with a list of 1.5 million zeros in 3 MB (within its bytes) is
// refused, so the heights stay, while one of a few values is taken.
TEST(NodeRpcProxyAnswerBounds, anAnswersJsonValuesAreBoundedByItsPath) {
  struct Case {
    const char* name;
    size_t count;
    uint64_t value;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"262,144 indices of 7 digits", size_t(1) << 18, 1000000, true},
      {"300,000 zeros (600 kB)", 300000, 0, false},
  };
  std::atomic<bool> paddedStatus{false};
  std::atomic<uint32_t> blocks{17};
  TestSupport::ScriptedNode standIn([&](const std::string& target, const std::string& body) {
    const int which = caseAsked(target, body, cases.size());
    if (which >= 0) {
      return TestSupport::ScriptedNode::Answer{indicesAnswer(cases[which].count, cases[which].value)};
    }
    if (target == "/getinfo" && paddedStatus) {
      TestSupport::ScriptedNode::Answer answer =
          hugeAnswer("\"status\":\"OK\",\"height\":21,\"last_known_block_index\":20");
      answer.paddingCount = 1500 * 1000;
      return answer;
    }
    return chainAnswer(target, body, blocks);
  });
  Started client;
  ASSERT_NO_FATAL_FAILURE(start(client, standIn.getPort(), 16));
  ShutdownFirst shutdownFirst{client};
  for (size_t i = 0; i < cases.size(); ++i) {
    IndicesRequest request;
    ask(client, caseId(i), request);
    ASSERT_EQ(std::future_status::ready, request.result.wait_for(SLACK)) << cases[i].name << ": no callback";
    const std::error_code ec = request.result.get();
    if (cases[i].taken) {
      EXPECT_FALSE(ec) << cases[i].name << ": " << ec.message();
      EXPECT_EQ(cases[i].count, request.indices.size()) << cases[i].name;
    } else {
      EXPECT_EQ(nodeError(3), ec) << cases[i].name << ": taken, " << request.indices.size() << " indices";
    }
  }

  // The padded status (height 21) stays unheard through several polls; then a plain one of the
  // same height is taken.
  blocks = 21;
  paddedStatus = true;
  EXPECT_FALSE(client.observer.waitForHeight(20, std::chrono::seconds(2)))
      << "a status of 1.5 million values was taken";
  paddedStatus = false;
  EXPECT_TRUE(client.observer.waitForHeight(20, SLACK)) << "a plain status was not taken";
}
