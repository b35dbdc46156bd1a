#include "node-client/NodeRpcProxy.h"

#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "Common/StringTools.h"
#include "Errors/NodeErrors.h"
#include "Serialization/BinarySerializationTools.h"
#include "System/ContextGroup.h"
#include "System/InterruptedException.h"
#include "chain-records/ChainRecordHashing.h"
#include "chain/QuorvelConfig.h"
#include "core/Core.h"
#include "dispatcher/Dispatcher.h"
#include "dispatcher/Event.h"
#include "dispatcher/Timer.h"
#include "rpc/CoreRpcCommands.h"
#include "rpc/HttpClient.h"
#include "rpc/JsonCommands.h"
#include "serialization/JsonElementCount.h"

namespace Quorvel {

namespace {

const int NOT_INITIALIZED = 1;
const int ALREADY_INITIALIZED = 2;
const int NETWORK_ERROR = 3;
const int INTERNAL_NODE_ERROR = 5;
const int REQUEST_ERROR = 6;

std::error_code nodeError(int code) {
  return std::error_code(code, error::NodeErrorCategory::INSTANCE);
}

template <typename Pod>
std::string podHex(const Pod& value) {
  return Common::toHex(&value, sizeof(value));
}

template <typename Pod>
bool hexPod(const std::string& text, Pod& value) {
  return Common::fromHex(text, &value, sizeof(value));
}

std::vector<std::string> idsToHex(const std::vector<Crypto::Hash>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    out.push_back(podHex(id));
  }
  return out;
}

bool isOk(const std::string& status) {
  return status == "OK";
}

// What a path's answer may hold, in body bytes and in JSON values (counted before the parse):
// what an honest node's answer can carry, so that no node makes the wallet hold or parse more.
// A parsed value costs the wallet a few tens of bytes; every bound below keeps that within a
// few times the path's bytes.
struct AnswerBound {
  size_t bytes;
  size_t elements;
};

// Records of a few fields (status, heights, a block's header, a relay's verdict); the bytes
// leave room for long texts an honest node never sends.
const size_t FEW_ELEMENTS = 256;
const AnswerBound SMALL_ANSWER{4 * 1024 * 1024, FEW_ELEMENTS};
// A transaction's output indices: 262,144 outputs take a transaction of more than 8 MB.
const AnswerBound OUTPUT_INDICES{4 * 1024 * 1024, (size_t(1) << 18) + FEW_ELEMENTS};
// The node answers /queryblocks with at most 10,000 block ids and 100 whole blocks (the bytes:
// blocks averaging 1.3 MB, near the currency's 2 MB bound), each block and transaction one hex
// text of more than 128 characters.
const size_t QUERY_BLOCKS_BYTES = 256 * 1024 * 1024;
const AnswerBound QUERY_BLOCKS{QUERY_BLOCKS_BYTES, QUERY_BLOCKS_BYTES / 128 + 4 * 10000 + FEW_ELEMENTS};

// The smallest transaction a pool can hold, as the node counts it: one multisignature input,
// one signature, no output and an empty extra (an amount of 0 is the shortest).
size_t smallestPoolTransactionBytes() {
  Transaction tx;
  tx.version = TRANSACTION_VERSION_1;
  MultisignatureInput input;
  input.amount = 0;
  input.signatureCount = 1;
  tx.inputs.push_back(input);
  tx.signatures.push_back({Crypto::Signature()});
  return toBinaryArray(tx).size();
}

// A pool's changes against `knownIds` ids the wallet sent: the transactions a full pool holds
// (its byte bound in hex, each quoted and parted by a comma) and, deleted, at most the ids sent.
AnswerBound poolChangesBound(size_t knownIds) {
  static const size_t poolBytes = CoreSettings::node().poolByteLimit;
  static const size_t poolTransactions = poolBytes / smallestPoolTransactionBytes();
  return AnswerBound{2 * poolBytes + 3 * poolTransactions + (64 + 3) * knownIds + 64 * 1024,
                     poolTransactions + knownIds + FEW_ELEMENTS};
}

// The node answers at most 100 outputs for each of at most 1,000 amounts; this bounds what was
// asked: per output an object of an index and a key (3 values, under 128 bytes).
AnswerBound randomOutputsBound(size_t amounts, uint64_t outputs) {
  const uint64_t asked = std::min<uint64_t>(amounts, 1000) * std::min<uint64_t>(outputs, 100);
  return AnswerBound{SMALL_ANSWER.bytes + 64 * amounts + 128 * asked, FEW_ELEMENTS + 4 * amounts + 3 * asked};
}

// An answer longer than this is read on a thread of its own.
const size_t ASIDE_BYTES = 1024 * 1024;

template <typename Result>
struct Aside {
  std::mutex mutex;
  bool abandoned = false;  // the waiter left (an interrupt)
  bool signalled = false;  // the work is done and its end is on the way to the waiter
  Result result;
  std::exception_ptr error;
};

// Runs `work` (which owns all it uses) on a thread of its own while the dispatcher's other
// contexts go on. An interrupt ends the wait at once: the thread finishes by itself and drops
// its result, so a shutdown never waits for a long parse.
template <typename Result, typename Work>
Result runAside(System::Dispatcher& d, Work work) {
  auto aside = std::make_shared<Aside<Result>>();
  System::Event done(d);
  System::Event* signal = &done;
  std::thread([aside, work, &d, signal]() mutable {
    try {
      aside->result = work();
    } catch (...) {
      aside->error = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(aside->mutex);
    if (!aside->abandoned) {
      aside->signalled = true;
      d.remoteSpawn([signal] { signal->set(); });
    }
  }).detach();
  bool interrupted = false;
  while (!done.get()) {
    try {
      done.wait();
    } catch (const System::InterruptedException&) {
      std::lock_guard<std::mutex> lock(aside->mutex);
      if (!aside->signalled) {
        aside->abandoned = true;
        throw;
      }
      interrupted = true;  // done meanwhile: its signal is about to come
    }
  }
  if (interrupted) {
    throw System::InterruptedException();
  }
  if (aside->error) {
    std::rethrow_exception(aside->error);
  }
  return std::move(aside->result);
}

// A Response read from an answer's body of at most `elements` JSON values, handed to `decode`,
// which makes of it what the caller keeps (it may not touch the caller's frame: it may run
// aside, and be left there).
// Each stage frees what the next no longer needs (the text once parsed, the tree once read), so
// an answer costs at most its text and its tree, or its tree and its record, at once.
template <typename Response, typename Decode>
auto readAnswer(System::Dispatcher& d, std::shared_ptr<HttpResponse> answer, size_t elements, Decode decode)
    -> decltype(decode(std::declval<Response&>())) {
  using Result = decltype(decode(std::declval<Response&>()));
  auto work = [answer, elements, decode]() -> Result {
    if (Common::countJsonElements(answer->getBody(), elements) > elements) {
      throw std::runtime_error("answer of more than " + std::to_string(elements) + " JSON values");
    }
    Response response;
    if (!answer->getBody().empty()) {
      try {
        Common::JsonValue tree = Common::JsonValue::fromString(answer->getBody());
        answer->setBody(std::string());
        JsonInputValueSerializer s(std::move(tree));
        serialize(response, s);
      } catch (const std::exception&) {
        throw std::runtime_error("Failed to parse JSON response");
      }
    }
    return decode(response);
  };
  if (answer->getBody().size() <= ASIDE_BYTES) {
    return work();
  }
  return runAside<Result>(d, std::move(work));
}

// One JSON exchange on `path` whose answer stays within `bound`; `decode` as for readAnswer.
template <typename Response, typename Request, typename Decode>
auto invoke(HttpClient& client, const std::string& path, const Request& request, AnswerBound bound,
            Decode decode) -> decltype(decode(std::declval<Response&>())) {
  HttpRequest httpRequest;
  httpRequest.setUrl(path);
  httpRequest.setBody(storeToJson(request));
  auto answer = std::make_shared<HttpResponse>();
  client.request(httpRequest, *answer, bound.bytes);
  if (answer->getStatus() != HttpResponse::STATUS_200) {
    throw std::runtime_error("HTTP status: " + std::to_string(HttpResponse::statusCode(answer->getStatus())));
  }
  return readAnswer<Response>(client.getDispatcher(), std::move(answer), bound.elements, decode);
}

template <typename Response, typename Request>
Response invoke(HttpClient& client, const std::string& path, const Request& request, AnswerBound bound) {
  return invoke<Response>(client, path, request, bound, [](Response& response) { return std::move(response); });
}

BLOCK_HEADER_RESPONSE lastBlockHeader(HttpClient& client) {
  JsonRpc::JsonRpcRequest call;
  call.setMethod("getlastblockheader");
  call.setParams(Common::JsonValue(Common::JsonValue::OBJECT));
  JsonRpc::JsonRpcResponse answer;
  JsonRpc::invokeJsonRpcCommand(client, call, answer, SMALL_ANSWER.bytes, SMALL_ANSWER.elements);
  BLOCK_HEADER_RESPONSE header;
  Common::JsonValue result;
  if (answer.getResult(result)) {
    loadFromJsonValue(header, result);
  }
  return header;
}

std::string tailId(HttpClient& client) {
  BLOCK_HEADER_RESPONSE response = lastBlockHeader(client);
  if (!isOk(response.status)) {
    throw std::runtime_error("getlastblockheader: " + response.status);
  }
  return response.block_header.hash;
}

}  // namespace

NodeRpcProxy::NodeRpcProxy(const std::string& host, uint16_t port) : host(host), port(port) {}

NodeRpcProxy::~NodeRpcProxy() {
  shutdown();
}

void NodeRpcProxy::setPollInterval(std::chrono::milliseconds interval) {
  std::lock_guard<std::mutex> lock(mutex);
  pollInterval = std::max(interval, std::chrono::milliseconds(200));
}

void NodeRpcProxy::init(const Callback& callback) {
  std::unique_lock<std::mutex> lock(mutex);
  if (state != State::stopped) {
    lock.unlock();
    refuse(callback, ALREADY_INITIALIZED);
    return;
  }
  state = State::initializing;
  pending[0] = callback;
  firstPoll = true;
  syncedHeight = UINT32_MAX;
  knownPool.clear();
  std::promise<void> started;
  std::future<void> published = started.get_future();
  std::chrono::milliseconds interval = pollInterval;
  worker = std::thread([this, interval, &started] { workerThread(interval, started); });
  lock.unlock();
  // The worker publishes its dispatcher before anything can be scheduled on it.
  published.wait();
}

bool NodeRpcProxy::shutdown() {
  std::unique_lock<std::mutex> lock(mutex);
  if (state != State::initializing && state != State::running) {
    return false;
  }
  state = State::stopping;
  System::Dispatcher* d = dispatcher;
  System::ContextGroup* g = group;
  // No request is scheduled after this: the stop runs after every request already posted.
  d->remoteSpawn([g] { g->interrupt(); });
  lock.unlock();
  worker.join();
  completions.drain();
  lock.lock();
  state = State::stopped;
  return true;
}

void NodeRpcProxy::refuse(const Callback& callback, int code) {
  completions.post([callback, code] { callback(nodeError(code)); });
}

void NodeRpcProxy::schedule(Request request, const Callback& callback) {
  std::lock_guard<std::mutex> lock(mutex);
  if ((state != State::initializing && state != State::running) || dispatcher == nullptr) {
    refuse(callback, NOT_INITIALIZED);
    return;
  }
  uint64_t id = nextRequestId++;
  pending[id] = callback;
  System::Dispatcher* d = dispatcher;
  System::ContextGroup* g = group;
  d->remoteSpawn([this, d, g, id, request] {
    g->spawn([this, d, id, request] {
      std::error_code result;
      try {
        HttpClient client(*d, host, port);
        result = request(client);
      } catch (const System::InterruptedException&) {
        result = nodeError(NOT_INITIALIZED);
      } catch (const std::exception&) {
        result = nodeError(NETWORK_ERROR);
      }
      complete(id, result);
    });
  });
}

void NodeRpcProxy::complete(uint64_t id, std::error_code result) {
  Callback callback;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = pending.find(id);
    if (it == pending.end()) {
      return;
    }
    callback = std::move(it->second);
    pending.erase(it);
  }
  completions.post([callback, result] { callback(result); });
}

void NodeRpcProxy::workerThread(std::chrono::milliseconds interval, std::promise<void>& started) {
  {
    System::Dispatcher d;
    System::ContextGroup g(d);
    {
      std::lock_guard<std::mutex> lock(mutex);
      dispatcher = &d;
      group = &g;
    }
    started.set_value();
    g.spawn([this, &d, interval] { pollLoop(d, interval); });
    g.wait();
    std::lock_guard<std::mutex> lock(mutex);
    dispatcher = nullptr;
    group = nullptr;
  }
  // What the interrupt cut short (init included) is answered here, once.
  std::map<uint64_t, Callback> left;
  {
    std::lock_guard<std::mutex> lock(mutex);
    left.swap(pending);
  }
  for (auto& entry : left) {
    refuse(entry.second, NOT_INITIALIZED);
  }
}

void NodeRpcProxy::pollLoop(System::Dispatcher& d, std::chrono::milliseconds interval) {
  HttpClient client(d, host, port);
  System::Timer timer(d);
  for (;;) {
    try {
      pollOnce(client);
      bool wasInitializing = false;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (state == State::initializing) {
          state = State::running;
          wasInitializing = true;
        }
      }
      if (wasInitializing) {
        complete(0, std::error_code());
      }
    } catch (const System::InterruptedException&) {
      return;
    } catch (const std::exception&) {
      // The node does not answer (yet, or while it restarts): keep what we knew and ask again.
      client.disconnect();
    }
    try {
      timer.sleep(interval);
    } catch (const System::InterruptedException&) {
      return;
    }
  }
}

void NodeRpcProxy::pollOnce(HttpClient& client) {
  EMPTY_STRUCT empty;
  const auto info = invoke<COMMAND_RPC_GET_INFO::response>(client, "/getinfo", empty, SMALL_ANSWER);
  if (!isOk(info.status) || info.height == 0) {
    throw std::runtime_error("getinfo: " + info.status);
  }
  const BLOCK_HEADER_RESPONSE header = lastBlockHeader(client);
  if (!isOk(header.status)) {
    throw std::runtime_error("getlastblockheader: " + header.status);
  }
  // The pool step comes last and on its own: whatever it answers (a refusal, a failure), the
  // heights below are told.
  bool poolChanged = false;
  try {
    poolChanged = pollPool(client, header.block_header.hash);
  } catch (const System::InterruptedException&) {
    throw;
  } catch (const std::exception&) {
    // Kept as it was; asked again at the next poll.
    client.disconnect();
  }

  uint32_t newLocal = static_cast<uint32_t>(info.height - 1);
  uint32_t newKnown = std::max(info.last_known_block_index, newLocal);
  size_t newPeers = static_cast<size_t>(info.outgoing_connections_count + info.incoming_connections_count);
  lastTimestamp = header.block_header.timestamp;

  bool localChanged = firstPoll || localHeight.exchange(newLocal) != newLocal;
  bool knownChanged = firstPoll || knownHeight.exchange(newKnown) != newKnown;
  bool peersChanged = firstPoll || peerCount.exchange(newPeers) != newPeers;
  if (firstPoll) {
    localHeight = newLocal;
    knownHeight = newKnown;
    peerCount = newPeers;
  }
  firstPoll = false;
  bool synced = newLocal >= newKnown && syncedHeight != newLocal;
  if (synced) {
    syncedHeight = newLocal;
  }
  completions.post(
      [this, localChanged, knownChanged, peersChanged, poolChanged, synced, newLocal, newKnown, newPeers] {
        if (peersChanged) {
          observers.notify([&](INodeObserver* o) { o->peerCountUpdated(newPeers); });
        }
        if (knownChanged) {
          observers.notify([&](INodeObserver* o) { o->lastKnownBlockHeightUpdated(newKnown); });
        }
        if (localChanged) {
          observers.notify([&](INodeObserver* o) { o->localBlockchainUpdated(newLocal); });
        }
        if (poolChanged) {
          observers.notify([](INodeObserver* o) { o->poolChanged(); });
        }
        if (synced) {
          observers.notify([&](INodeObserver* o) { o->blockchainSynchronized(newLocal); });
        }
      });
}

bool NodeRpcProxy::pollPool(HttpClient& client, const std::string& tailBlockId) {
  COMMAND_RPC_GET_POOL_CHANGES::request poolRequest;
  poolRequest.tail_block_id = tailBlockId;
  poolRequest.known_txs_ids.reserve(knownPool.size());
  for (const auto& id : knownPool) {
    poolRequest.known_txs_ids.push_back(podHex(id));
  }
  // The ids of what was added and deleted, decoded where the answer is read.
  struct Changes {
    bool actual = false;
    std::vector<Crypto::Hash> added;
    std::vector<Crypto::Hash> deleted;
  };
  const Changes changes = invoke<COMMAND_RPC_GET_POOL_CHANGES::response>(
      client, "/get_pool_changes", poolRequest, poolChangesBound(poolRequest.known_txs_ids.size()),
      [](COMMAND_RPC_GET_POOL_CHANGES::response& pool) {
        Changes found;
        found.actual = isOk(pool.status) && pool.is_tail_block_actual;
        if (!found.actual) {
          return found;
        }
        for (const auto& hex : pool.added_txs) {
          BinaryArray blob;
          if (Common::fromHex(hex, blob)) {
            found.added.push_back(getBinaryArrayHash(blob));
          }
        }
        for (const auto& hex : pool.deleted_txs_ids) {
          Crypto::Hash id;
          if (hexPod(hex, id)) {
            found.deleted.push_back(id);
          }
        }
        return found;
      });
  bool changed = false;
  for (const auto& id : changes.added) {
    changed |= knownPool.insert(id).second;
  }
  for (const auto& id : changes.deleted) {
    changed |= knownPool.erase(id) != 0;
  }
  return changed;
}

std::error_code NodeRpcProxy::relay(HttpClient& client, const BinaryArray& blob) {
  COMMAND_RPC_SEND_RAW_TX::request request;
  request.tx_as_hex = Common::toHex(blob);
  const auto response = invoke<STATUS_STRUCT>(client, "/sendrawtransaction", request, SMALL_ANSWER);
  if (!isOk(response.status)) {
    return nodeError(REQUEST_ERROR);
  }
  // "OK" also answers a transaction the node already had, or had mined meanwhile: success only
  // when the pool holds it now.
  Crypto::Hash id = getBinaryArrayHash(blob);
  for (int attempt = 0; attempt < 3; ++attempt) {
    COMMAND_RPC_GET_POOL_CHANGES::request poolRequest;
    poolRequest.tail_block_id = tailId(client);
    poolRequest.known_txs_ids.push_back(podHex(id));
    const auto pool =
        invoke<COMMAND_RPC_GET_POOL_CHANGES::response>(client, "/get_pool_changes", poolRequest, poolChangesBound(1));
    if (!isOk(pool.status)) {
      return nodeError(INTERNAL_NODE_ERROR);
    }
    if (pool.is_tail_block_actual) {
      if (!pool.deleted_txs_ids.empty()) {
        return nodeError(REQUEST_ERROR);
      }
      return std::error_code();
    }
    // The top moved between the two calls: ask again.
  }
  return nodeError(NETWORK_ERROR);
}

void NodeRpcProxy::relayTransaction(const Transaction& transaction, const Callback& callback) {
  BinaryArray blob = toBinaryArray(transaction);
  schedule(
      [this, blob](HttpClient& client) {
        std::error_code result = relay(client, blob);
        if (!result) {
          // Tell observers at once; the next poll then finds the id known and stays quiet.
          Crypto::Hash id = getBinaryArrayHash(blob);
          if (knownPool.insert(id).second) {
            completions.post([this] { observers.notify([](INodeObserver* o) { o->poolChanged(); }); });
          }
        }
        return result;
      },
      callback);
}

void NodeRpcProxy::getRandomOutsByAmounts(
    std::vector<uint64_t>&& amounts, uint64_t outsCount,
    std::vector<COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_outs_for_amount>& result,
    const Callback& callback) {
  COMMAND_RPC_GET_RANDOM_OUTPUTS::request request;
  request.amounts = std::move(amounts);
  request.outs_count = outsCount;
  schedule(
      [request, &result](HttpClient& client) {
        const auto response = invoke<COMMAND_RPC_GET_RANDOM_OUTPUTS::response>(
            client, "/getrandom_outs", request, randomOutputsBound(request.amounts.size(), request.outs_count));
        if (!isOk(response.status)) {
          return nodeError(INTERNAL_NODE_ERROR);
        }
        std::vector<COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_outs_for_amount> outs;
        for (const auto& forAmount : response.outs) {
          COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_outs_for_amount entry;
          entry.amount = forAmount.amount;
          for (const auto& out : forAmount.outs) {
            COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_out_entry e;
            e.global_amount_index = out.global_amount_index;
            if (!hexPod(out.out_key, e.out_key)) {
              return nodeError(INTERNAL_NODE_ERROR);
            }
            entry.outs.push_back(e);
          }
          outs.push_back(std::move(entry));
        }
        result = std::move(outs);
        return std::error_code();
      },
      callback);
}

namespace {

// What a /queryblocks answer decodes to: its entries and start height, or an error.
template <typename Entry>
struct QueriedBlocks {
  std::error_code error;
  std::vector<Entry> entries;
  uint32_t startHeight = 0;
};

// One /queryblocks exchange, its items decoded by `decodeItem` (false: the answer is wrong)
// where the answer is read: a hundred whole blocks take a while.
template <typename Entry, typename DecodeItem>
QueriedBlocks<Entry> queryBlocksRpc(HttpClient& client, const std::vector<Crypto::Hash>& ids, uint64_t timestamp,
                                    DecodeItem decodeItem) {
  COMMAND_RPC_QUERY_BLOCKS::request request;
  request.block_ids = idsToHex(ids);
  request.timestamp = timestamp;
  return invoke<COMMAND_RPC_QUERY_BLOCKS::response>(
      client, "/queryblocks", request, QUERY_BLOCKS, [decodeItem](COMMAND_RPC_QUERY_BLOCKS::response& response) {
        QueriedBlocks<Entry> queried;
        if (!isOk(response.status)) {
          queried.error = nodeError(INTERNAL_NODE_ERROR);
          return queried;
        }
        for (const auto& item : response.items) {
          Entry entry;
          if (!decodeItem(item, entry)) {
            queried.error = nodeError(INTERNAL_NODE_ERROR);
            return queried;
          }
          queried.entries.push_back(std::move(entry));
        }
        queried.startHeight = static_cast<uint32_t>(response.start_height);
        return queried;
      });
}

}  // namespace

void NodeRpcProxy::getNewBlocks(std::vector<Crypto::Hash>&& knownBlockIds,
                                std::vector<block_complete_entry>& newBlocks, uint32_t& startHeight,
                                const Callback& callback) {
  std::vector<Crypto::Hash> ids = std::move(knownBlockIds);
  schedule(
      [ids, &newBlocks, &startHeight](HttpClient& client) {
        if (ids.empty()) {
          return nodeError(REQUEST_ERROR);
        }
        auto queried = queryBlocksRpc<block_complete_entry>(
            client, ids, 0, [](const block_complete_entry_json& item, block_complete_entry& entry) {
              if (!Common::fromHex(item.block, entry.block)) {
                return false;
              }
              for (const auto& tx : item.txs) {
                BinaryArray blob;
                if (!Common::fromHex(tx, blob)) {
                  return false;
                }
                entry.txs.push_back(std::move(blob));
              }
              return true;
            });
        if (queried.error) {
          return queried.error;
        }
        newBlocks = std::move(queried.entries);
        startHeight = queried.startHeight;
        return std::error_code();
      },
      callback);
}

void NodeRpcProxy::getTransactionOutsGlobalIndices(const Crypto::Hash& transactionHash,
                                                   std::vector<uint32_t>& outsGlobalIndices,
                                                   const Callback& callback) {
  COMMAND_RPC_GET_TX_GLOBAL_OUTPUTS_INDEXES::request request;
  request.txid = podHex(transactionHash);
  schedule(
      [request, &outsGlobalIndices](HttpClient& client) {
        const auto response = invoke<COMMAND_RPC_GET_TX_GLOBAL_OUTPUTS_INDEXES::response>(
            client, "/get_o_indexes", request, OUTPUT_INDICES);
        if (!isOk(response.status)) {
          return nodeError(INTERNAL_NODE_ERROR);
        }
        outsGlobalIndices.assign(response.o_indexes.begin(), response.o_indexes.end());
        return std::error_code();
      },
      callback);
}

void NodeRpcProxy::queryBlocks(std::vector<Crypto::Hash>&& knownBlockIds, uint64_t timestamp,
                               std::vector<BlockShortEntry>& newBlocks, uint32_t& startHeight,
                               const Callback& callback) {
  std::vector<Crypto::Hash> ids = std::move(knownBlockIds);
  schedule(
      [ids, timestamp, &newBlocks, &startHeight](HttpClient& client) {
        if (ids.empty()) {
          return nodeError(REQUEST_ERROR);
        }
        auto queried = queryBlocksRpc<BlockShortEntry>(
            client, ids, timestamp, [](const block_complete_entry_json& item, BlockShortEntry& entry) {
              if (!hexPod(item.block_id, entry.blockHash)) {
                return false;
              }
              if (item.block.empty()) {
                return true;
              }
              BinaryArray blob;
              if (!Common::fromHex(item.block, blob) || !fromBinaryArray(entry.block, blob)) {
                return false;
              }
              entry.hasBlock = true;
              for (const auto& txHex : item.txs) {
                BinaryArray txBlob;
                Transaction tx;
                if (!Common::fromHex(txHex, txBlob) || !fromBinaryArray(tx, txBlob)) {
                  return false;
                }
                TransactionShortInfo info;
                info.txId = getBinaryArrayHash(txBlob);
                info.txPrefix = tx;
                entry.txsShortInfo.push_back(std::move(info));
              }
              return true;
            });
        if (queried.error) {
          return queried.error;
        }
        newBlocks = std::move(queried.entries);
        startHeight = queried.startHeight;
        return std::error_code();
      },
      callback);
}

void NodeRpcProxy::getPoolSymmetricDifference(std::vector<Crypto::Hash>&& knownPoolTxIds,
                                              Crypto::Hash knownBlockId, bool& isBlockchainActual,
                                              std::vector<std::unique_ptr<ITransactionReader>>& newTxs,
                                              std::vector<Crypto::Hash>& deletedTxIds,
                                              const Callback& callback) {
  COMMAND_RPC_GET_POOL_CHANGES::request request;
  request.tail_block_id = podHex(knownBlockId);
  request.known_txs_ids = idsToHex(knownPoolTxIds);
  schedule(
      [request, &isBlockchainActual, &newTxs, &deletedTxIds](HttpClient& client) {
        // Decoded where the answer is read: a full pool's transactions take a while.
        struct Changes {
          std::error_code error;
          bool actual = false;
          std::vector<std::unique_ptr<ITransactionReader>> added;
          std::vector<Crypto::Hash> deleted;
        };
        Changes changes = invoke<COMMAND_RPC_GET_POOL_CHANGES::response>(
            client, "/get_pool_changes", request, poolChangesBound(request.known_txs_ids.size()),
            [](COMMAND_RPC_GET_POOL_CHANGES::response& response) {
              Changes found;
              if (!isOk(response.status)) {
                found.error = nodeError(INTERNAL_NODE_ERROR);
                return found;
              }
              found.actual = response.is_tail_block_actual;
              if (!found.actual) {
                return found;
              }
              for (const auto& hex : response.added_txs) {
                BinaryArray blob;
                Transaction tx;
                if (!Common::fromHex(hex, blob) || !fromBinaryArray(tx, blob)) {
                  found.error = nodeError(INTERNAL_NODE_ERROR);
                  return found;
                }
                found.added.push_back(createTransactionPrefix(tx));
              }
              for (const auto& hex : response.deleted_txs_ids) {
                Crypto::Hash id;
                if (!hexPod(hex, id)) {
                  found.error = nodeError(INTERNAL_NODE_ERROR);
                  return found;
                }
                found.deleted.push_back(id);
              }
              return found;
            });
        if (changes.error) {
          return changes.error;
        }
        isBlockchainActual = changes.actual;
        if (!isBlockchainActual) {
          return std::error_code();
        }
        for (auto& tx : changes.added) {
          newTxs.push_back(std::move(tx));
        }
        deletedTxIds.insert(deletedTxIds.end(), changes.deleted.begin(), changes.deleted.end());
        return std::error_code();
      },
      callback);
}

void NodeRpcProxy::isSynchronized(bool& syncStatus, const Callback& callback) {
  schedule(
      [this, &syncStatus](HttpClient&) {
        syncStatus = localHeight >= knownHeight;
        return std::error_code();
      },
      callback);
}

// Our node's RPC has no counterpart for these; they answer through the same path so the
// callback still comes once, from the library's thread, and after a shutdown says so.
#define QUORVEL_NO_RPC_FOR_THIS(callback) \
  schedule([](HttpClient&) { return nodeError(INTERNAL_NODE_ERROR); }, callback)

void NodeRpcProxy::getMultisignatureOutputByGlobalIndex(uint64_t, uint32_t, MultisignatureOutput&,
                                                        const Callback& callback) {
  QUORVEL_NO_RPC_FOR_THIS(callback);
}
void NodeRpcProxy::getBlocks(const std::vector<uint32_t>&, std::vector<std::vector<BlockDetails>>&,
                             const Callback& callback) {
  QUORVEL_NO_RPC_FOR_THIS(callback);
}
void NodeRpcProxy::getBlocks(const std::vector<Crypto::Hash>&, std::vector<BlockDetails>&,
                             const Callback& callback) {
  QUORVEL_NO_RPC_FOR_THIS(callback);
}
void NodeRpcProxy::getBlocks(uint64_t, uint64_t, uint32_t, std::vector<BlockDetails>&, uint32_t&,
                             const Callback& callback) {
  QUORVEL_NO_RPC_FOR_THIS(callback);
}
void NodeRpcProxy::getTransactions(const std::vector<Crypto::Hash>&, std::vector<TransactionDetails>&,
                                   const Callback& callback) {
  QUORVEL_NO_RPC_FOR_THIS(callback);
}
void NodeRpcProxy::getTransactionsByPaymentId(const Crypto::Hash&, std::vector<TransactionDetails>&,
                                              const Callback& callback) {
  QUORVEL_NO_RPC_FOR_THIS(callback);
}
void NodeRpcProxy::getPoolTransactions(uint64_t, uint64_t, uint32_t, std::vector<TransactionDetails>&,
                                       uint64_t&, const Callback& callback) {
  QUORVEL_NO_RPC_FOR_THIS(callback);
}

#undef QUORVEL_NO_RPC_FOR_THIS

}  // namespace Quorvel
