#include "node-client/NodeRpcProxy.h"

#include <future>

#include "Common/StringTools.h"
#include "Errors/NodeErrors.h"
#include "Serialization/BinarySerializationTools.h"
#include "System/ContextGroup.h"
#include "System/InterruptedException.h"
#include "chain-records/ChainRecordHashing.h"
#include "dispatcher/Dispatcher.h"
#include "dispatcher/Timer.h"
#include "rpc/CoreRpcCommands.h"
#include "rpc/HttpClient.h"
#include "rpc/JsonCommands.h"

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

std::string tailId(HttpClient& client) {
  EMPTY_STRUCT request;
  BLOCK_HEADER_RESPONSE response;
  JsonRpc::invokeJsonRpcCommand(client, "getlastblockheader", request, response);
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
  COMMAND_RPC_GET_INFO::response info;
  invokeJsonCommand(client, "/getinfo", empty, info);
  if (!isOk(info.status) || info.height == 0) {
    throw std::runtime_error("getinfo: " + info.status);
  }
  BLOCK_HEADER_RESPONSE header;
  JsonRpc::invokeJsonRpcCommand(client, "getlastblockheader", empty, header);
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
  COMMAND_RPC_GET_POOL_CHANGES::response pool;
  invokeJsonCommand(client, "/get_pool_changes", poolRequest, pool);
  bool changed = false;
  if (isOk(pool.status) && pool.is_tail_block_actual) {
    for (const auto& hex : pool.added_txs) {
      BinaryArray blob;
      if (Common::fromHex(hex, blob)) {
        changed |= knownPool.insert(getBinaryArrayHash(blob)).second;
      }
    }
    for (const auto& hex : pool.deleted_txs_ids) {
      Crypto::Hash id;
      if (hexPod(hex, id)) {
        changed |= knownPool.erase(id) != 0;
      }
    }
  }
  return changed;
}

std::error_code NodeRpcProxy::relay(HttpClient& client, const BinaryArray& blob) {
  COMMAND_RPC_SEND_RAW_TX::request request;
  request.tx_as_hex = Common::toHex(blob);
  STATUS_STRUCT response;
  invokeJsonCommand(client, "/sendrawtransaction", request, response);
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
    COMMAND_RPC_GET_POOL_CHANGES::response pool;
    invokeJsonCommand(client, "/get_pool_changes", poolRequest, pool);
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
        COMMAND_RPC_GET_RANDOM_OUTPUTS::response response;
        invokeJsonCommand(client, "/getrandom_outs", request, response);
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

// One /queryblocks exchange: the answer's items, decoded.
bool queryBlocksRpc(HttpClient& client, const std::vector<Crypto::Hash>& ids, uint64_t timestamp,
                    COMMAND_RPC_QUERY_BLOCKS::response& response) {
  COMMAND_RPC_QUERY_BLOCKS::request request;
  request.block_ids = idsToHex(ids);
  request.timestamp = timestamp;
  invokeJsonCommand(client, "/queryblocks", request, response);
  return isOk(response.status);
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
        COMMAND_RPC_QUERY_BLOCKS::response response;
        if (!queryBlocksRpc(client, ids, 0, response)) {
          return nodeError(INTERNAL_NODE_ERROR);
        }
        std::vector<block_complete_entry> blocks;
        for (const auto& item : response.items) {
          block_complete_entry entry;
          if (!Common::fromHex(item.block, entry.block)) {
            return nodeError(INTERNAL_NODE_ERROR);
          }
          for (const auto& tx : item.txs) {
            BinaryArray blob;
            if (!Common::fromHex(tx, blob)) {
              return nodeError(INTERNAL_NODE_ERROR);
            }
            entry.txs.push_back(std::move(blob));
          }
          blocks.push_back(std::move(entry));
        }
        newBlocks = std::move(blocks);
        startHeight = static_cast<uint32_t>(response.start_height);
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
        COMMAND_RPC_GET_TX_GLOBAL_OUTPUTS_INDEXES::response response;
        invokeJsonCommand(client, "/get_o_indexes", request, response);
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
        COMMAND_RPC_QUERY_BLOCKS::response response;
        if (!queryBlocksRpc(client, ids, timestamp, response)) {
          return nodeError(INTERNAL_NODE_ERROR);
        }
        std::vector<BlockShortEntry> entries;
        for (const auto& item : response.items) {
          BlockShortEntry entry;
          if (!hexPod(item.block_id, entry.blockHash)) {
            return nodeError(INTERNAL_NODE_ERROR);
          }
          if (!item.block.empty()) {
            BinaryArray blob;
            if (!Common::fromHex(item.block, blob) || !fromBinaryArray(entry.block, blob)) {
              return nodeError(INTERNAL_NODE_ERROR);
            }
            entry.hasBlock = true;
            for (const auto& txHex : item.txs) {
              BinaryArray txBlob;
              Transaction tx;
              if (!Common::fromHex(txHex, txBlob) || !fromBinaryArray(tx, txBlob)) {
                return nodeError(INTERNAL_NODE_ERROR);
              }
              TransactionShortInfo info;
              info.txId = getBinaryArrayHash(txBlob);
              info.txPrefix = tx;
              entry.txsShortInfo.push_back(std::move(info));
            }
          }
          entries.push_back(std::move(entry));
        }
        newBlocks = std::move(entries);
        startHeight = static_cast<uint32_t>(response.start_height);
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
        COMMAND_RPC_GET_POOL_CHANGES::response response;
        invokeJsonCommand(client, "/get_pool_changes", request, response);
        if (!isOk(response.status)) {
          return nodeError(INTERNAL_NODE_ERROR);
        }
        isBlockchainActual = response.is_tail_block_actual;
        if (!isBlockchainActual) {
          return std::error_code();
        }
        std::vector<std::unique_ptr<ITransactionReader>> added;
        std::vector<Crypto::Hash> deleted;
        for (const auto& hex : response.added_txs) {
          BinaryArray blob;
          Transaction tx;
          if (!Common::fromHex(hex, blob) || !fromBinaryArray(tx, blob)) {
            return nodeError(INTERNAL_NODE_ERROR);
          }
          added.push_back(createTransactionPrefix(tx));
        }
        for (const auto& hex : response.deleted_txs_ids) {
          Crypto::Hash id;
          if (!hexPod(hex, id)) {
            return nodeError(INTERNAL_NODE_ERROR);
          }
          deleted.push_back(id);
        }
        for (auto& tx : added) {
          newTxs.push_back(std::move(tx));
        }
        deletedTxIds.insert(deletedTxIds.end(), deleted.begin(), deleted.end());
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
