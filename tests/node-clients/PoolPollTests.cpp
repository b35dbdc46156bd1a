// A wallet's node client follows blocks whatever its pool step answers: a stand-in node on
// 127.0.0.1 that refuses every pool poll, and an in-memory node asked for its blocks and about
// pools above 10,000 transactions by the client and by the blockchain synchronizer over it.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>

#include "Common/StringTools.h"
#include "Serialization/BinarySerializationTools.h"
#include "chain-records/ChainRecordHashing.h"
#include "Logging/ConsoleLogger.h"
#include "chain/Currency.h"
#include "node-client/NodeRpcProxy.h"
#include "rpc/CoreRpcCommands.h"
#include "rpc/DispatcherThread.h"
#include "rpc/HttpServer.h"
#include "rpc/InMemoryNode.h"
#include "rpc/JsonCommands.h"
#include "rpc/JsonRpc.h"
#include "transfers/BlockchainSynchronizer.h"

using namespace Quorvel;

namespace {

// Bounds each wait in these tests, so a callback that fails to come ends in a reported failure and
// not in a hang.
const auto BOUND = std::chrono::seconds(10);

// On a timeout the result is an error, so a caller that asserts success stops there. The future is
// used up by get(), so each one can be waited for once.
std::error_code waitFor(std::future<std::error_code>& result, const char* what) {
  if (result.wait_for(BOUND) != std::future_status::ready) {
    ADD_FAILURE() << what << ": no callback within 10 s";
    return std::make_error_code(std::errc::timed_out);
  }
  return result.get();
}

// `count` distinct ids.
std::vector<Crypto::Hash> someIds(size_t count) {
  std::vector<Crypto::Hash> ids(count);
  for (size_t i = 0; i < count; ++i) {
    // The index fills the first bytes and makes each id distinct. The vector has zeroed the rest,
    // and the fixed last byte lies beyond the bytes of the index.
    std::memcpy(ids[i].data, &i, sizeof(i));
    ids[i].data[31] = 0xa5;
  }
  return ids;
}

// A stand-in node's RPC: status and top block from `blocks`, and every pool poll refused as a
// node refuses one over its bound (HTTP 400).
class PoolRefusingNode : public HttpServer {
public:
  PoolRefusingNode(System::Dispatcher& dispatcher, Logging::ILogger& log) : HttpServer(dispatcher, log) {}

  // Atomic because the test changes the block count and reads the poll count from its own thread
  // while the server answers requests on the dispatcher's thread.
  std::atomic<uint32_t> blocks{1};
  std::atomic<size_t> poolPolls{0};

protected:
  void processRequest(const HttpRequest& request, HttpResponse& response) override {
    // Read once per request, so all the fields of one answer agree even if the test raises the
    // count meanwhile.
    const uint32_t count = blocks;
    if (request.getUrl() == "/getinfo") {
      COMMAND_RPC_GET_INFO::response info;
      // The height sent here is the number of blocks, and the index below is one less: 3 blocks
      // give height 3 and top index 2.
      info.height = count;
      info.last_known_block_index = count - 1;
      info.status = CORE_RPC_STATUS_OK;
      response.setBody(storeToJson(info));
    } else if (request.getUrl() == "/json_rpc") {
      JsonRpc::JsonRpcRequest call;
      call.parseRequest(request.getBody());
      BLOCK_HEADER_RESPONSE header;
      header.block_header.height = count - 1;
      Crypto::Hash top{};
      // The top hash is derived from the count, so each new block also shows a new top hash.
      std::memcpy(top.data, &count, sizeof(count));
      header.block_header.hash = Common::podToHex(top);
      header.status = CORE_RPC_STATUS_OK;
      JsonRpc::JsonRpcResponse answer;
      // A JSON-RPC answer carries the id of its request, which lets the client match the two.
      answer.setId(call.getId());
      answer.setResultRecord(header);
      response.setBody(answer.getBody());
    } else if (request.getUrl() == "/get_pool_changes") {
      // Counted before the refusal, so the test can tell that the pool was asked although no poll
      // succeeded.
      ++poolPolls;
      response.setStatus(HttpResponse::STATUS_400);
      response.setBody("{\"status\":\"Failed: too many known_txs_ids\"}");
    } else {
      response.setStatus(HttpResponse::STATUS_404);
    }
  }
};

// The local heights a node client told, with a bounded wait for one.
class HeightObserver : public INodeObserver {
public:
  // Notified under the lock, after the height is stored, so a waiter that wakes finds the new
  // value.
  void localBlockchainUpdated(uint32_t height) override {
    std::lock_guard<std::mutex> lock(mutex);
    heights.push_back(height);
    changed.notify_all();
  }
  bool waitForHeight(uint32_t height) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is checked before sleeping, so a height told earlier is not missed. It looks
    // at the latest height alone, so a wait for 2 fails if 3 has already arrived and nothing else
    // follows.
    return changed.wait_for(lock, BOUND, [&] { return !heights.empty() && heights.back() == height; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint32_t> heights;
};

TEST(NodeRpcProxyPoolStep, heightsAreFollowedWhileEveryPoolPollIsRefused) {
  Logging::ConsoleLogger logger(Logging::ERROR);
  std::unique_ptr<PoolRefusingNode> standIn;
  uint16_t port = 0;
  // The server is created, started and stopped through these two functions, which get the
  // dispatcher's side of the work. It listens on port 0, and the port it really got is read back
  // for the client.
  TestSupport::DispatcherThread thread(
      [&](System::Dispatcher& dispatcher) {
        standIn.reset(new PoolRefusingNode(dispatcher, logger));
        standIn->start("127.0.0.1", 0);
        port = standIn->getPort();
      },
      [&] { standIn->stop(); });

  NodeRpcProxy proxy("127.0.0.1", port);
  HeightObserver observer;
  // Added before init so that the first height, told during the first poll, is recorded too.
  proxy.addObserver(&observer);
  std::promise<std::error_code> init;
  auto initResult = init.get_future();
  proxy.init([&](std::error_code ec) { init.set_value(ec); });
  ASSERT_FALSE(waitFor(initResult, "init")) << "the first status poll counts, whatever the pool step said";
  EXPECT_TRUE(observer.waitForHeight(0));
  // Block counts 2, 3 and 4 must be told as heights 1, 2 and 3. Each is awaited before the count
  // is raised again, so none can be skipped between two polls.
  for (uint32_t blocks = 2; blocks <= 4; ++blocks) {
    standIn->blocks = blocks;
    EXPECT_TRUE(observer.waitForHeight(blocks - 1)) << "local height " << blocks - 1 << " never told";
    EXPECT_EQ(blocks - 1, proxy.getLastLocalBlockHeight());
  }
  // Four heights, 0 to 3, were seen one after another, which takes at least four status polls,
  // each with its pool step.
  EXPECT_GE(standIn->poolPolls.load(), 4u) << "the pool was asked at each poll";
  // The observer is declared after the proxy and so is destroyed first; shutting down here ends
  // the notifications while it still exists.
  proxy.shutdown();
}

class InMemoryNodeClient : public testing::Test {
protected:
  InMemoryNodeClient()
      : currency(CurrencyBuilder(logger).testnet(true).currency()),
        node(currency, logger),
        proxy("127.0.0.1", node.rpcPort) {
    std::promise<std::error_code> init;
    auto result = init.get_future();
    // The callback refers to a local promise, so the constructor waits for it before returning. It
    // uses EXPECT, since a fatal ASSERT returns from the function and cannot be used in a
    // constructor.
    proxy.init([&](std::error_code ec) { init.set_value(ec); });
    EXPECT_FALSE(waitFor(result, "init"));
  }
  // Runs before any member is destroyed, so the client stops while the node it polls is still up.
  ~InMemoryNodeClient() override { proxy.shutdown(); }

  Logging::ConsoleLogger logger{Logging::ERROR};
  Currency currency;
  // Declared before the proxy, whose constructor needs the node's port.
  TestSupport::InMemoryNode node;
  NodeRpcProxy proxy;
};

TEST_F(InMemoryNodeClient, aPoolDifferenceAboveTenThousandKnownIdsIsAnswered) {
  // One more than 10,000, the smallest count above that bound.
  const size_t count = 10001;
  // Starts as false, so the check below passes only if the call has written to it.
  bool actual = false;
  std::vector<std::unique_ptr<ITransactionReader>> added;
  std::vector<Crypto::Hash> deleted;
  std::promise<std::error_code> done;
  auto result = done.get_future();
  // The tail id given is the node's own, so the client's view counts as current. The outputs are
  // taken by reference and must stay alive until the callback has run.
  proxy.getPoolSymmetricDifference(someIds(count), node.chain.get_tail_id(), actual, added, deleted,
                                   [&](std::error_code ec) { done.set_value(ec); });
  std::error_code ec = waitFor(result, "getPoolSymmetricDifference");
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(actual);
  EXPECT_TRUE(added.empty());
  EXPECT_EQ(count, deleted.size()) << "none of them is in the node's empty pool";
}

// Both block queries over /queryblocks, decoded where the answer is read: the genesis block,
// whole and as a short entry.
TEST_F(InMemoryNodeClient, theBlockQueriesDecodeTheChainsBlocks) {
  const Crypto::Hash genesis = node.chain.get_tail_id();
  std::vector<block_complete_entry> blocks;
  // Starts at 1, so the expected 0 shows that the answer set it.
  uint32_t blocksStart = 1;
  std::promise<std::error_code> blocksDone;
  auto blocksResult = blocksDone.get_future();
  proxy.getNewBlocks({genesis}, blocks, blocksStart, [&](std::error_code ec) { blocksDone.set_value(ec); });
  std::error_code ec = waitFor(blocksResult, "getNewBlocks");
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(0u, blocksStart);
  // ASSERT and not EXPECT, because the next lines index the first element.
  ASSERT_EQ(1u, blocks.size());
  Block block;
  ASSERT_TRUE(fromBinaryArray(block, blocks[0].block));
  // The block came as serialized bytes, so hashing the decoded block and comparing it with the
  // chain's own id checks the whole content.
  EXPECT_EQ(genesis, get_block_hash(block));

  std::vector<BlockShortEntry> entries;
  uint32_t entriesStart = 1;
  std::promise<std::error_code> entriesDone;
  auto entriesResult = entriesDone.get_future();
  proxy.queryBlocks({genesis}, 0, entries, entriesStart, [&](std::error_code ec) { entriesDone.set_value(ec); });
  ec = waitFor(entriesResult, "queryBlocks");
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(0u, entriesStart);
  ASSERT_EQ(1u, entries.size());
  // The id sent with the entry and the hash computed from its block are checked separately, so a
  // wrong block under the right id would show.
  EXPECT_EQ(genesis, entries[0].blockHash);
  EXPECT_TRUE(entries[0].hasBlock);
  EXPECT_EQ(genesis, get_block_hash(entries[0].block));
}

// Holds the pool ids it is given; records what the pool step tells it.
class PoolConsumer : public IBlockchainConsumer {
public:
  explicit PoolConsumer(std::vector<Crypto::Hash> known) : known(std::move(known)) {}
  SyncStart getSyncStart() override { return SyncStart(); }
  void onBlockchainDetach(uint32_t) override {}
  // Accepts each batch, so the blocks cannot hold up the pool step this consumer is for.
  bool onNewBlocks(const CompleteBlock*, uint32_t, uint32_t) override { return true; }
  std::error_code onPoolUpdated(const std::vector<std::unique_ptr<ITransactionReader>>&,
                                const std::vector<Crypto::Hash>& deletedTransactions) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Adds up over calls while `known` stays unchanged, so the same 10,001 ids reported twice
    // would show as 20,002.
    deleted += deletedTransactions.size();
    return std::error_code();
  }
  void getKnownPoolTxIds(std::vector<Crypto::Hash>& ids) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Appends and leaves what the caller already has in the vector.
    ids.insert(ids.end(), known.begin(), known.end());
  }
  std::mutex mutex;
  std::vector<Crypto::Hash> known;
  size_t deleted = 0;
};

class FirstCompletion : public IBlockchainSynchronizerObserver {
public:
  void synchronizationCompleted(std::error_code result) override {
    // A synchronizer can complete more than one round. The first result is kept, as a second
    // set_value would throw.
    std::call_once(once, [&] { promise.set_value(result); });
  }
  std::once_flag once;
  std::promise<std::error_code> promise;
};

TEST_F(InMemoryNodeClient, theSynchronizersPoolStepAboveTenThousandKnownIdsSucceeds) {
  const size_t count = 10001;
  PoolConsumer consumer(someIds(count));
  FirstCompletion completion;
  auto result = completion.promise.get_future();
  BlockchainSynchronizer sync(proxy, currency.genesisBlockHash());
  // Consumer and observer are both added before start, so the first round already includes the ids
  // and its completion is not missed.
  sync.addConsumer(&consumer);
  sync.addObserver(&completion);
  sync.start();
  std::error_code ec = waitFor(result, "synchronizationCompleted");
  // Stopped before the total is read, so the check does not compete with a further round.
  sync.stop();
  EXPECT_FALSE(ec) << ec.message();
  std::lock_guard<std::mutex> lock(consumer.mutex);
  // The node's pool is empty, so each id the consumer holds must come back as deleted.
  EXPECT_EQ(count, consumer.deleted);
}

}  // namespace
