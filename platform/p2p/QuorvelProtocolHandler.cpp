#include "p2p/QuorvelProtocolHandler.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "Serialization/BinarySerializationTools.h"
#include "System/InterruptedException.h"
#include "System/WaitAside.h"
#include "dispatcher/Event.h"
#include "chain-records/ChainRecordHashing.h"
#include "chain-records/ChainRecordSerialization.h"
#include "p2p/KvMessage.h"

namespace Quorvel {

namespace {

// A message that breaks the protocol; the server drops and bans the peer.
class ProtocolError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Above this a message is parsed aside, so the dispatcher serves the other peers and the RPC
// server meanwhile (a block answer may be up to the frame limit).
const size_t PARSE_ASIDE_BYTES = 1024 * 1024;

// No thread could be started to parse a message: a limit of ours, not the peer's doing.
class NoParsingThread : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

}  // namespace

// One thread parses the large messages of all peers, in turn. Its memory stays in one heap of
// the allocator, which the next parse reuses and which goes back to the system once no parse is
// left: a thread per message took a heap of its own each time and kept it, some 200 MB per
// 100 MB block answer. One at a time also bounds the parsed forms in flight to one message's.
class QuorvelProtocolHandler::ParseWorker {
public:
  explicit ParseWorker(System::Dispatcher& dispatcher) : dispatcher(dispatcher) {}

  ~ParseWorker() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    wake.notify_one();
    if (thread.joinable()) {
      thread.join();
    }
  }

  // Runs `job` on the worker thread, after the jobs before it. Throws NoParsingThread when the
  // thread cannot be started.
  void post(std::function<void()>&& job) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!thread.joinable()) {
      try {
        thread = std::thread([this] { run(); });
      } catch (const std::system_error& e) {
        throw NoParsingThread(std::string("no thread to parse a message on: ") + e.what());
      }
    }
    jobs.push_back(std::move(job));
    wake.notify_one();
  }

  // The memory of parses done goes back to the system once no job is waiting.
  void giveBackMemory() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!thread.joinable()) {
        return;
      }
      trimPending = true;
    }
    wake.notify_one();
  }

  System::Dispatcher& dispatcher;

private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      wake.wait(lock, [this] { return stopping || !jobs.empty() || trimPending; });
      if (stopping) {
        return;
      }
      if (jobs.empty()) {
        trimPending = false;
        lock.unlock();
        malloc_trim(0);
        lock.lock();
        continue;
      }
      std::function<void()> job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  bool trimPending = false;
  bool stopping = false;
  std::thread thread;
};

namespace {

template <typename T>
T parseMessage(QuorvelProtocolHandler::ParseWorker& worker, const BinaryArray& body) {
  T record;
  if (body.size() <= PARSE_ASIDE_BYTES) {
    loadFromKv(record, body);
    return record;
  }
  // An interrupted wait (the node stops, the peer is dropped) abandons the parse, which then ends
  // within a few of its values rather than at the end of the body.
  std::atomic<bool> abandon{false};
  System::waitAside(
      worker.dispatcher, [&worker](std::function<void()>&& task) { worker.post(std::move(task)); },
      [&] { loadFromKv(record, body, &abandon); }, [&abandon] { abandon = true; });
  return record;
}

}  // namespace

QuorvelProtocolHandler::QuorvelProtocolHandler(const Currency& currency, System::Dispatcher& dispatcher,
                                               ICore& core, IP2pEndpoint* p2p, Logging::ILogger& log)
    : currency(currency),
      dispatcher(dispatcher),
      core(core),
      blockIntake(dynamic_cast<IBlockIntake*>(&core)),
      logger(log, "protocol"),
      p2p(p2p),
      parseWorker(new ParseWorker(dispatcher)),
      download(core, blockIntake) {
  uint32_t height = 0;
  Crypto::Hash top;
  core.get_blockchain_top(height, top);
  observedHeight = height + 1;
  core.addObserver(this);
}

QuorvelProtocolHandler::~QuorvelProtocolHandler() {
  core.removeObserver(this);
}

void QuorvelProtocolHandler::set_p2p_endpoint(IP2pEndpoint* value) {
  p2p = value;
}

CORE_SYNC_DATA QuorvelProtocolHandler::getSyncData() {
  uint32_t height = 0;
  CORE_SYNC_DATA data{};
  core.get_blockchain_top(height, data.top_id);
  data.current_height = height + 1;
  return data;
}

template <typename T>
void QuorvelProtocolHandler::notifyPeer(uint32_t command, const T& record,
                                        QuorvelConnectionContext& context) {
  if (p2p != nullptr) {
    p2p->invokeNotifyToPeer(command, storeToKv(record), context);
  }
}

void QuorvelProtocolHandler::protocolViolation(QuorvelConnectionContext& context, const std::string& why) {
  logger(Logging::INFO) << "peer " << context.m_peer_id << " broke the protocol: " << why;
  context.m_state = QuorvelConnectionContext::state_shutdown;
  context.m_ban = true;
}

void QuorvelProtocolHandler::leaveBranch(QuorvelConnectionContext& context, const std::string& why) {
  if (context.m_branch_left_top != context.m_remote_top) {
    logger(Logging::INFO) << "peer " << context.m_peer_id << " at height " << context.m_remote_blockchain_height
                          << ": " << why << "; not fetching its branch again until its top changes";
  }
  download.end(context, true);
  updateObservedHeight();
}

bool QuorvelProtocolHandler::countBadTransaction(QuorvelConnectionContext& context) {
  const uint64_t window = 60ull * 1000 * 1000 * 1000;
  const uint64_t now = System::Dispatcher::monotonicNow();
  if (context.m_bad_transactions_since_ns == 0 || now - context.m_bad_transactions_since_ns > window) {
    context.m_bad_transactions_since_ns = now;
    context.m_bad_transactions = 0;
  }
  if (++context.m_bad_transactions > BAD_TRANSACTIONS_PER_MINUTE) {
    protocolViolation(context, std::to_string(context.m_bad_transactions) +
                                   " transactions that failed to parse or validate within a minute");
    return false;
  }
  return true;
}

uint64_t QuorvelProtocolHandler::maxMessageBytes(uint32_t command) const {
  const uint64_t ids = sizeof(Crypto::Hash);
  switch (command) {
    case NOTIFY_NEW_BLOCK_ID:
    case NOTIFY_NEW_TRANSACTIONS_ID:
      // A block's transactions, or transactions no block could hold more of, and the block itself.
      return 2 * static_cast<uint64_t>(currency.upperLimitParameter()) + MESSAGE_OVERHEAD;
    case NOTIFY_REQUEST_GET_OBJECTS_ID:
      return 2 * BLOCKS_PER_REQUEST * ids + MESSAGE_OVERHEAD;
    case NOTIFY_RESPONSE_GET_OBJECTS_ID:
      // We ask for what fits our byte target; a block larger than that comes alone.
      return std::max<uint64_t>(BlockDownload::ANSWER_BYTES, 2 * static_cast<uint64_t>(currency.upperLimitParameter())) +
             MESSAGE_OVERHEAD;
    case NOTIFY_REQUEST_CHAIN_ID:
    case NOTIFY_RESPONSE_CHAIN_ENTRY_ID:
      return MAX_CHAIN_IDS * ids + MESSAGE_OVERHEAD;
    case NOTIFY_REQUEST_TX_POOL_ID:
      return MAX_POOL_IDS * ids + MESSAGE_OVERHEAD;
    default:
      return MESSAGE_OVERHEAD;  // unknown: refused once read
  }
}

void QuorvelProtocolHandler::onConnectionOpened(QuorvelConnectionContext&) {
  size_t count = p2p != nullptr ? p2p->getConnectionsCount() : 0;
  peerCount = count;
  observers.notify(&IQuorvelProtocolObserver::peerCountUpdated, count);
}

void QuorvelProtocolHandler::onConnectionClosed(QuorvelConnectionContext& context) {
  // What the core held for this peer's download goes with it.
  download.end(context, false);
  size_t count = 0;
  uint32_t highest = 0;
  if (p2p != nullptr) {
    p2p->forEachConnection([&](QuorvelConnectionContext& other, uint64_t) {
      ++count;
      highest = std::max(highest, other.m_remote_blockchain_height);
    });
  }
  peersMaxHeight = highest;
  peerCount = count;
  observers.notify(&IQuorvelProtocolObserver::peerCountUpdated, count);
  // A height only the departed peer claimed is no longer known.
  updateObservedHeight();
}

bool QuorvelProtocolHandler::processSyncData(const CORE_SYNC_DATA& data, QuorvelConnectionContext& context,
                                             bool initial) {
  if (context.m_state == QuorvelConnectionContext::state_befor_handshake && !initial) {
    return true;
  }
  updatePeerHeight(context, data.current_height);
  context.m_remote_top = data.top_id;
  CORE_SYNC_DATA own = getSyncData();
  if (initial) {
    context.m_state = QuorvelConnectionContext::state_normal;
  }
  if (context.m_state == QuorvelConnectionContext::state_synchronizing) {
    return true;  // a download is running; it ends with its own checks
  }
  // A top we lack may end a heavier chain whatever height the peer claims: its blocks are
  // fetched and the branch judged by its work as they arrive.
  if (download.wantsChainOf(context, data.top_id)) {
    logger(Logging::DEBUGGING) << "peer " << context.m_peer_id << " at height " << data.current_height
                               << " (ours " << own.current_height << "): synchronising";
    if (data.current_height == own.current_height) {
      requestPool(context);
    }
    requestChain(context);
    return true;
  }
  if (initial) {
    // Same chain, or the peer is behind and will catch up from us: exchange pools now.
    onSynchronizedWith(context);
  }
  return true;
}

void QuorvelProtocolHandler::updatePeerHeight(QuorvelConnectionContext& context, uint32_t height) {
  context.m_remote_blockchain_height = height;
  if (height > peersMaxHeight) {
    peersMaxHeight = height;
  }
  updateObservedHeight();
}

void QuorvelProtocolHandler::updateObservedHeight() {
  uint32_t height = 0;
  Crypto::Hash top;
  core.get_blockchain_top(height, top);
  uint32_t value = std::max(height + 1, peersMaxHeight);
  uint32_t old = observedHeight.exchange(value);
  if (old != value) {
    observers.notify(&IQuorvelProtocolObserver::lastKnownBlockHeightUpdated, value);
  }
}

void QuorvelProtocolHandler::blockchainUpdated() {
  // May come from any thread (the miner, the RPC server); the peers' heights belong to the
  // dispatcher, so only our own height is folded in here.
  uint32_t height = 0;
  Crypto::Hash top;
  core.get_blockchain_top(height, top);
  uint32_t value = height + 1;
  uint32_t old = observedHeight.load();
  while (old < value && !observedHeight.compare_exchange_weak(old, value)) {
  }
  if (old < value) {
    observers.notify(&IQuorvelProtocolObserver::lastKnownBlockHeightUpdated, value);
  }
}

int QuorvelProtocolHandler::handleCommand(bool isNotify, uint32_t command, const BinaryArray& in,
                                          BinaryArray& out, QuorvelConnectionContext& context, bool& handled) {
  struct MemoryBack {
    ParseWorker& worker;
    bool aside;
    ~MemoryBack() {
      if (aside) {
        worker.giveBackMemory();
      }
    }
  } memoryBack{*parseWorker, in.size() > PARSE_ASIDE_BYTES};
  try {
    return dispatchCommand(isNotify, command, in, out, context, handled);
  } catch (const NoParsingThread& e) {
    // Our own limit: the message is dropped with the connection, and the peer is not banned.
    logger(Logging::WARNING) << "peer " << context.m_peer_id << " dropped, not banned: " << e.what();
    handled = true;
    context.m_state = QuorvelConnectionContext::state_shutdown;
    return 0;
  }
}

int QuorvelProtocolHandler::dispatchCommand(bool isNotify, uint32_t command, const BinaryArray& in,
                                            BinaryArray&, QuorvelConnectionContext& context, bool& handled) {
  handled = true;
  if (!isNotify) {
    // Every chain command is a notification.
    handled = false;
    return 0;
  }
  switch (command) {
    case NOTIFY_NEW_BLOCK_ID: {
      auto arg = parseMessage<NOTIFY_NEW_BLOCK_request>(*parseWorker, in);
      handleNewBlock(arg, context);
      break;
    }
    case NOTIFY_NEW_TRANSACTIONS_ID: {
      auto arg = parseMessage<NOTIFY_NEW_TRANSACTIONS_request>(*parseWorker, in);
      handleNewTransactions(arg, context);
      break;
    }
    case NOTIFY_REQUEST_GET_OBJECTS_ID: {
      auto arg = parseMessage<NOTIFY_REQUEST_GET_OBJECTS_request>(*parseWorker, in);
      handleRequestGetObjects(arg, context);
      break;
    }
    case NOTIFY_RESPONSE_GET_OBJECTS_ID: {
      auto arg = parseMessage<NOTIFY_RESPONSE_GET_OBJECTS_request>(*parseWorker, in);
      handleResponseGetObjects(arg, context);
      break;
    }
    case NOTIFY_REQUEST_CHAIN_ID: {
      auto arg = parseMessage<NOTIFY_REQUEST_CHAIN_request>(*parseWorker, in);
      handleRequestChain(arg, context);
      break;
    }
    case NOTIFY_RESPONSE_CHAIN_ENTRY_ID: {
      auto arg = parseMessage<NOTIFY_RESPONSE_CHAIN_ENTRY_request>(*parseWorker, in);
      handleResponseChainEntry(arg, context);
      break;
    }
    case NOTIFY_REQUEST_TX_POOL_ID: {
      auto arg = parseMessage<NOTIFY_REQUEST_TX_POOL_request>(*parseWorker, in);
      handleRequestTxPool(arg, context);
      break;
    }
    default:
      handled = false;
  }
  return 0;
}

bool QuorvelProtocolHandler::addTransactions(const std::vector<BinaryArray>& txs, bool keptByBlock,
                                             QuorvelConnectionContext& context,
                                             std::vector<BinaryArray>* toRelay) {
  core.checkTransactionRingsAhead(txs);
  for (const auto& blob : txs) {
    if (blob.size() > MAX_BLOB_SIZE) {
      protocolViolation(context, "transaction of " + std::to_string(blob.size()) + " bytes");
      return false;
    }
    tx_verification_context tvc{};
    core.handle_incoming_tx(blob, tvc, keptByBlock);
    if (tvc.verificationFailed && keptByBlock) {
      protocolViolation(context, "invalid transaction in a block");
      return false;
    }
    if (tvc.verificationFailed && !countBadTransaction(context)) {
      return false;
    }
    if (tvc.addedToPool) {
      context.m_last_transaction_ns = System::Dispatcher::monotonicNow();
    }
    if (toRelay != nullptr && tvc.addedToPool && tvc.shouldBeRelayed) {
      toRelay->push_back(blob);
    }
    // One message may carry many transactions; the other peers and the RPC server get their
    // turns in between.
    dispatcher.yield();
  }
  return true;
}

bool QuorvelProtocolHandler::submitBlock(const block_complete_entry& entry, block_verification_context& bvc,
                                         QuorvelConnectionContext& context, bool downloaded) {
  for (const auto& blob : entry.txs) {
    if (blob.size() > MAX_BLOB_SIZE) {
      protocolViolation(context, "transaction of " + std::to_string(blob.size()) + " bytes");
      return false;
    }
  }
  if (downloaded && blockIntake != nullptr) {
    download.submit(entry, bvc, context);
    return true;
  }
  if (blockIntake != nullptr) {
    // The transactions serve this block only; the core judges them on their own if it
    // does not take the block onto its main chain.
    blockIntake->handleIncomingBlockWithTransactions(entry.block, entry.txs, bvc, false);
    return true;
  }
  // A core without that: the transactions must pass the pool's tests like any others.
  if (!addTransactions(entry.txs, false, context, nullptr)) {
    return false;
  }
  core.handle_incoming_block_blob(entry.block, bvc, false, false);
  return true;
}

void QuorvelProtocolHandler::handleNewBlock(NOTIFY_NEW_BLOCK_request& arg,
                                            QuorvelConnectionContext& context) {
  if (arg.b.block.size() > MAX_BLOB_SIZE) {
    protocolViolation(context, "block of " + std::to_string(arg.b.block.size()) + " bytes");
    return;
  }
  updatePeerHeight(context, arg.current_blockchain_height);
  if (context.m_state != QuorvelConnectionContext::state_normal) {
    return;  // the running download brings it
  }
  block_verification_context bvc{};
  if (!submitBlock(arg.b, bvc, context, false)) {
    return;
  }
  if (bvc.verificationFailed) {
    // branchInvalid: the block's branch failed a chain switch here, whichever block broke the rule.
    protocolViolation(context, bvc.branchInvalid ? "block of an invalid branch" : "invalid block");
    return;
  }
  if (bvc.addedToMainChain) {
    context.m_last_block_ns = System::Dispatcher::monotonicNow();
    ++arg.hop;
    arg.current_blockchain_height = getSyncData().current_height;
    if (p2p != nullptr) {
      p2p->relayNotifyToAll(NOTIFY_NEW_BLOCK_ID, storeToKv(arg), &context.m_connection_id);
    }
    if (bvc.switchedToAltChain) {
      requestPool(context);
    }
  } else if (bvc.markedAsOrphaned) {
    // We miss its parent: the peer's chain may be heavier, whatever height it claims. A block
    // whose parent we know was judged by its work already: no heavier, nothing to fetch.
    Block block;
    Crypto::Hash id;
    if (fromBinaryArray(block, arg.b.block) && get_block_hash(block, id) && download.wantsChainOf(context, id)) {
      context.m_remote_top = id;
      requestChain(context);
    }
  }
  updateObservedHeight();
}

void QuorvelProtocolHandler::handleNewTransactions(NOTIFY_NEW_TRANSACTIONS_request& arg,
                                                   QuorvelConnectionContext& context) {
  std::vector<BinaryArray> toRelay;
  if (!addTransactions(arg.txs, false, context, &toRelay)) {
    return;
  }
  if (!toRelay.empty() && p2p != nullptr) {
    NOTIFY_NEW_TRANSACTIONS_request relay;
    relay.txs = std::move(toRelay);
    p2p->relayNotifyToAll(NOTIFY_NEW_TRANSACTIONS_ID, storeToKv(relay), &context.m_connection_id);
  }
}

void QuorvelProtocolHandler::handleRequestGetObjects(NOTIFY_REQUEST_GET_OBJECTS_request& arg,
                                                     QuorvelConnectionContext& context) {
  if (arg.blocks.size() > BLOCKS_PER_REQUEST || arg.txs.size() > BLOCKS_PER_REQUEST) {
    protocolViolation(context,
                      "asked for " + std::to_string(arg.blocks.size() + arg.txs.size()) + " objects");
    return;
  }
  NOTIFY_RESPONSE_GET_OBJECTS_request response;
  download.answer(arg, response);
  notifyPeer(NOTIFY_RESPONSE_GET_OBJECTS_ID, response, context);
}

void QuorvelProtocolHandler::handleResponseGetObjects(NOTIFY_RESPONSE_GET_OBJECTS_request& arg,
                                                      QuorvelConnectionContext& context) {
  if (download.dropStaleAnswer(context)) {
    return;  // asked for by a download that ended or started over; answers come in the order asked
  }
  if (context.m_state != QuorvelConnectionContext::state_synchronizing || context.m_block_requests.empty()) {
    protocolViolation(context, "objects not asked for");
    return;
  }
  // The answer to the oldest request on its way.
  std::unordered_set<Crypto::Hash> asked(context.m_block_requests.front().blocks.begin(),
                                         context.m_block_requests.front().blocks.end());
  if (arg.blocks.size() > asked.size()) {
    protocolViolation(context, "more blocks than asked for");
    return;
  }
  if (arg.blocks.empty() && arg.missed_ids.empty()) {
    protocolViolation(context, "an answer with none of the blocks asked for");
    return;
  }
  updatePeerHeight(context, arg.current_blockchain_height);
  // Check every block before handing any to the core.
  std::vector<Crypto::Hash> ids;
  std::vector<Block> blocks;
  for (const auto& entry : arg.blocks) {
    if (entry.block.size() > MAX_BLOB_SIZE) {
      protocolViolation(context, "block of " + std::to_string(entry.block.size()) + " bytes");
      return;
    }
    Block block;
    if (!fromBinaryArray(block, entry.block)) {
      protocolViolation(context, "unreadable block");
      return;
    }
    Crypto::Hash id = get_block_hash(block);
    if (asked.erase(id) == 0) {
      protocolViolation(context, "block not asked for");
      return;
    }
    if (entry.txs.size() != block.transactionHashes.size()) {
      protocolViolation(context, "block without its transactions");
      return;
    }
    ids.push_back(id);
    blocks.push_back(std::move(block));
  }
  download.takeAnswer(context, std::move(arg.blocks), std::move(blocks), ids);
  // The blocks whose turn came, in chain order (some may have come in earlier answers).
  std::vector<QuorvelConnectionContext::PendingBlock> ready = download.readyBlocks(context);
  // Their parsed blocks apart, as the core prepares them (moved: no block is copied).
  std::vector<Block> readyBlocks;
  readyBlocks.reserve(ready.size());
  for (auto& item : ready) {
    readyBlocks.push_back(std::move(item.block));
  }
  if (blockIntake != nullptr && !ready.empty()) {
    std::vector<const BinaryArray*> transactionBlobs;
    for (const auto& item : ready) {
      for (const BinaryArray& blob : item.entry.txs) {
        transactionBlobs.push_back(&blob);
      }
    }
    blockIntake->prepareBlocksAhead(readyBlocks, transactionBlobs);
  }
  // Asking goes on while the core takes them.
  if (arg.missed_ids.empty()) {
    requestMissingObjects(context, false);
  }
  for (size_t i = 0; i < ready.size(); ++i) {
    block_verification_context bvc{};
    if (!submitBlock(ready[i].entry, bvc, context, true)) {
      return;
    }
    if (bvc.verificationFailed) {
      protocolViolation(context, bvc.branchInvalid ? "invalid branch in the chain" : "invalid block in the chain");
      return;
    }
    // Our own limits (an alternative too deep below our top, no room left for this download)
    // refused it or its parent: the peer did nothing wrong, we just cannot follow its branch.
    if (bvc.notKept || (bvc.markedAsOrphaned && context.m_last_taken_block != NULL_HASH &&
                        readyBlocks[i].parentBlockHash == context.m_last_taken_block)) {
      leaveBranch(context, "its branch is not kept here (too deep below our top, or no room left for its download)");
      return;
    }
    if (bvc.markedAsOrphaned) {
      protocolViolation(context, "chain does not connect");
      return;
    }
    download.taken(context, ready[i].id);
    if (bvc.addedToMainChain) {
      context.m_last_block_ns = System::Dispatcher::monotonicNow();
    }
    dispatcher.yield();
  }
  updateObservedHeight();
  if (!arg.missed_ids.empty()) {
    if (!download.startOverAfterMissed(context)) {
      leaveBranch(context, "it answered twice in a row with blocks it named missing");
      return;
    }
    // The peer switched chains meanwhile: start over from its new chain.
    requestChain(context);
    return;
  }
  requestMissingObjects(context, true);
}

void QuorvelProtocolHandler::handleRequestChain(NOTIFY_REQUEST_CHAIN_request& arg,
                                                QuorvelConnectionContext& context) {
  if (arg.block_ids.empty() || arg.block_ids.size() > MAX_CHAIN_IDS) {
    protocolViolation(context, "sparse chain of " + std::to_string(arg.block_ids.size()) + " ids");
    return;
  }
  NOTIFY_RESPONSE_CHAIN_ENTRY_request response;
  if (!download.chainEntry(arg.block_ids, response)) {
    protocolViolation(context, "no shared block (another chain)");
    return;
  }
  notifyPeer(NOTIFY_RESPONSE_CHAIN_ENTRY_ID, response, context);
}

void QuorvelProtocolHandler::handleResponseChainEntry(NOTIFY_RESPONSE_CHAIN_ENTRY_request& arg,
                                                      QuorvelConnectionContext& context) {
  if (context.m_state != QuorvelConnectionContext::state_synchronizing || !download.idle(context) ||
      context.m_stale_answers != 0) {
    protocolViolation(context, "chain entry not asked for");
    return;
  }
  if (arg.m_block_ids.empty() || arg.m_block_ids.size() > MAX_CHAIN_IDS ||
      arg.start_height + arg.m_block_ids.size() > arg.total_height) {
    protocolViolation(context, "malformed chain entry");
    return;
  }
  if (!core.have_block(arg.m_block_ids.front())) {
    protocolViolation(context, "chain entry does not start at a block we have");
    return;
  }
  updatePeerHeight(context, arg.total_height);
  download.takeChainEntry(arg, context);
  requestMissingObjects(context, true);
}

void QuorvelProtocolHandler::handleRequestTxPool(NOTIFY_REQUEST_TX_POOL_request& arg,
                                                 QuorvelConnectionContext& context) {
  if (arg.txs.size() > MAX_POOL_IDS) {
    protocolViolation(context, "pool request of " + std::to_string(arg.txs.size()) + " ids");
    return;
  }
  std::vector<Transaction> added;
  std::vector<Crypto::Hash> deleted;
  core.getPoolChanges(arg.txs, added, deleted);
  if (added.empty()) {
    return;
  }
  // In messages of our answer size (a transaction larger than that alone): each leaves within a
  // timed-sync interval on the slowest link we support.
  const size_t most = BlockDownload::ANSWER_BYTES;
  NOTIFY_NEW_TRANSACTIONS_request response;
  size_t bytes = 0;
  for (const auto& tx : added) {
    BinaryArray blob = toBinaryArray(tx);
    if (!response.txs.empty() && bytes + blob.size() > most) {
      notifyPeer(NOTIFY_NEW_TRANSACTIONS_ID, response, context);
      response.txs.clear();
      bytes = 0;
    }
    bytes += blob.size();
    response.txs.push_back(std::move(blob));
  }
  notifyPeer(NOTIFY_NEW_TRANSACTIONS_ID, response, context);
}

void QuorvelProtocolHandler::requestChain(QuorvelConnectionContext& context) {
  notifyPeer(NOTIFY_REQUEST_CHAIN_ID, download.chainRequest(context), context);
}

void QuorvelProtocolHandler::requestMissingObjects(QuorvelConnectionContext& context, bool mayFinish) {
  NOTIFY_REQUEST_GET_OBJECTS_request request;
  while (download.nextRequest(context, request)) {
    notifyPeer(NOTIFY_REQUEST_GET_OBJECTS_ID, request, context);
  }
  if (!mayFinish || !download.idle(context)) {
    return;  // answers are on their way
  }
  switch (download.finish(context)) {
    case BlockDownload::End::more:
      requestChain(context);  // the peer has more than one chain entry's worth
      return;
    case BlockDownload::End::lighter:
      // Judged by its work, ours stays: we are as synchronised with this peer as we get, and its
      // pool may hold what our chain can take.
      logger(Logging::DEBUGGING) << "peer " << context.m_peer_id << ": its chain is no heavier than ours";
      download.end(context, true);
      onSynchronizedWith(context);
      return;
    case BlockDownload::End::synchronized:
      download.end(context, false);
      onSynchronizedWith(context);
      return;
  }
}

void QuorvelProtocolHandler::onSynchronizedWith(QuorvelConnectionContext& context) {
  bool first = !synchronized.exchange(true);
  context.m_state = QuorvelConnectionContext::state_normal;
  context.m_awaiting_since_ns = 0;
  requestPool(context);
  core.on_synchronized();
  updateObservedHeight();
  if (first) {
    logger(Logging::INFO) << "Synchronized with the network at height " << getSyncData().current_height;
  }
  observers.notify(&IQuorvelProtocolObserver::blockchainSynchronized, getSyncData().current_height - 1);
}

void QuorvelProtocolHandler::requestPool(QuorvelConnectionContext& context) {
  NOTIFY_REQUEST_TX_POOL_request request;
  std::vector<Transaction> pool = core.getPoolTransactions();
  // A peer takes at most that many ids; it sends the rest of ours again, which costs only bytes.
  for (size_t i = 0; i < pool.size() && i < MAX_POOL_IDS; ++i) {
    request.txs.push_back(getObjectHash(pool[i]));
  }
  notifyPeer(NOTIFY_REQUEST_TX_POOL_ID, request, context);
}

void QuorvelProtocolHandler::relay_block(NOTIFY_NEW_BLOCK_request& arg) {
  if (p2p != nullptr) {
    p2p->externalRelayNotifyToAll(NOTIFY_NEW_BLOCK_ID, storeToKv(arg), nullptr);
  }
}

void QuorvelProtocolHandler::relay_transactions(NOTIFY_NEW_TRANSACTIONS_request& arg) {
  if (p2p != nullptr) {
    p2p->externalRelayNotifyToAll(NOTIFY_NEW_TRANSACTIONS_ID, storeToKv(arg), nullptr);
  }
}

bool QuorvelProtocolHandler::addObserver(IQuorvelProtocolObserver* observer) {
  return observers.add(observer);
}

bool QuorvelProtocolHandler::removeObserver(IQuorvelProtocolObserver* observer) {
  return observers.remove(observer);
}

uint32_t QuorvelProtocolHandler::getObservedHeight() const {
  return observedHeight;
}

size_t QuorvelProtocolHandler::getPeerCount() const {
  return peerCount;
}

bool QuorvelProtocolHandler::answersRequest(uint32_t command) const {
  return command == NOTIFY_RESPONSE_GET_OBJECTS_ID || command == NOTIFY_RESPONSE_CHAIN_ENTRY_ID;
}

}  // namespace Quorvel
