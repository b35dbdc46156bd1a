// Fuzz target: a node's answers into the node client `NodeRpcProxy`. A stand-in node on
// 127.0.0.1 answers from the input where it has a scripted answer and as a real node would
// otherwise. Input: records {tag, length, body}: tag % 7 picks the request path
// (StandInNode.h); with tag bit 7 the body is the whole HTTP answer, else it is the JSON body
// of a 200 answer. The client is started, asked one of each operation, and shut down: every
// callback arrives, and none twice.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "Chain/ObjectHash.h"
#include "FuzzSupport.h"
#include "StandInNode.h"
#include "chain-records/ChainRecordHashing.h"
#include "node-client/NodeRpcProxy.h"

using namespace Quorvel;
using FuzzSupport::fail;

namespace {

const int OPERATIONS = 13;

struct Calls {
  std::atomic<int> count[OPERATIONS] = {};
  INode::Callback callback(int index) {
    return [this, index](std::error_code) {
      if (count[index].fetch_add(1) != 0) {
        fail("node client callback " + std::to_string(index) + " arrived twice");
      }
    };
  }
  bool all(int upTo) const { return allFrom(0, upTo); }
  bool allFrom(int from, int upTo) const {
    for (int i = from; i < upTo; ++i) {
      if (count[i].load() == 0) {
        return false;
      }
    }
    return true;
  }
  int missing(int upTo) const {
    for (int i = 0; i < upTo; ++i) {
      if (count[i].load() == 0) {
        return i;
      }
    }
    return -1;
  }
};

// What the operations fill in; outlives the client.
struct Results {
  std::vector<COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_outs_for_amount> outs;
  std::vector<block_complete_entry> newBlocks;
  uint32_t startHeight = 0;
  std::vector<uint32_t> indexes;
  std::vector<BlockShortEntry> shortBlocks;
  uint32_t queryStart = 0;
  bool actual = false;
  std::vector<std::unique_ptr<ITransactionReader>> added;
  std::vector<Crypto::Hash> deleted;
  MultisignatureOutput multisignature;
  std::vector<std::vector<BlockDetails>> blocksByHeight;
  std::vector<BlockDetails> blocksByHash;
  std::vector<TransactionDetails> transactions;
  std::vector<TransactionDetails> byPaymentId;
  bool synchronized = false;
};

template <typename Predicate>
bool waitUntil(Predicate done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzSupport::Chain::get();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const FuzzSupport::Chain& chain = FuzzSupport::Chain::get();
  FuzzSupport::resetRandom(2);
  std::vector<std::deque<std::string>> answers(FuzzSupport::standInPaths().size());
  FuzzSupport::Reader in(data, size);
  uint8_t tag;
  std::vector<uint8_t> body;
  while (in.record(tag, body)) {
    std::string text = FuzzSupport::toString(body);
    answers[(tag & 0x7f) % answers.size()].push_back((tag & 0x80) != 0 ? text : FuzzSupport::httpAnswer(200, text));
  }
  FuzzSupport::StandInNode node(std::move(answers));

  Calls calls;
  Results r;
  const Crypto::Hash top = get_block_hash(chain.blocks.back());
  const Crypto::Hash first = get_block_hash(chain.blocks.front());
  {
    NodeRpcProxy proxy("127.0.0.1", node.getPort());
    // Operations go in while the client is still starting: they run beside its first status
    // poll. A scripted status the client refuses would hold init back until the next poll
    // (200 ms); the shutdown below then answers it instead.
    proxy.init(calls.callback(0));

    proxy.relayTransaction(chain.spends[0], calls.callback(1));
    proxy.getRandomOutsByAmounts({chain.blocks[1].baseTransaction.outputs[0].amount}, 2, r.outs, calls.callback(2));
    proxy.getNewBlocks({first}, r.newBlocks, r.startHeight, calls.callback(3));
    proxy.getTransactionOutsGlobalIndices(getObjectHash(chain.blocks[3].baseTransaction), r.indexes,
                                          calls.callback(4));
    proxy.queryBlocks({top, first}, 0, r.shortBlocks, r.queryStart, calls.callback(5));
    proxy.getPoolSymmetricDifference({getObjectHash(chain.spends[1])}, top, r.actual, r.added, r.deleted,
                                     calls.callback(6));
    proxy.getMultisignatureOutputByGlobalIndex(0, 0, r.multisignature, calls.callback(7));
    proxy.getBlocks(std::vector<uint32_t>{1, 2}, r.blocksByHeight, calls.callback(8));
    proxy.getBlocks(std::vector<Crypto::Hash>{top}, r.blocksByHash, calls.callback(9));
    proxy.getTransactions({getObjectHash(chain.spends[0])}, r.transactions, calls.callback(10));
    proxy.isSynchronized(r.synchronized, calls.callback(11));
    proxy.getTransactionsByPaymentId(top, r.byPaymentId, calls.callback(12));

    // Every request is answered or refused by the stand-in within its 5 s timeouts; what is
    // still pending then (init at most) is answered at shutdown.
    waitUntil([&] { return calls.allFrom(1, OPERATIONS); }, std::chrono::seconds(10));
    proxy.shutdown();
    if (!waitUntil([&] { return calls.all(OPERATIONS); }, std::chrono::seconds(30))) {
      fail("node client callback " + std::to_string(calls.missing(OPERATIONS)) + " never arrived");
    }
  }
  if (!calls.all(OPERATIONS)) {
    fail("a node client callback was lost");
  }
  return 0;
}
