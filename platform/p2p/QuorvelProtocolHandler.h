#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "Logging/LoggerRef.h"
#include "Tools/ObserverManager.h"
#include "chain/Currency.h"
#include "core/IBlockIntake.h"
#include "core/ICore.h"
#include "dispatcher/Dispatcher.h"
#include "p2p/BlockDownload.h"
#include "p2p/IP2pEndpoint.h"
#include "p2p/QuorvelProtocolDefinitions.h"

namespace Quorvel {

// The chain protocol between nodes, on top of the peer-to-peer server: chain requests by
// sparse id lists, block download in answers sized by bytes (BlockDownload), relay of new blocks
// and transactions at once, and pool exchange (after a peer's chain has been caught up with, on a
// handshake with a peer at our tip, and at equal heights with different tips). The last known
// height is the highest of our own and our peers'.
//
// Chains are judged by work: a peer whose top we lack is fetched from, whatever height it claims,
// and the core keeps the blocks of its branch for that download only, switching once the branch
// is heavier. A download that ends no heavier than our chain, or whose blocks our core cannot hold
// (too deep below our top, no room left for the download), ends without a ban, and that branch is
// not fetched again from that peer until its top changes.
//
// Nothing from a peer is trusted: sizes and counts are checked before anything is parsed (a
// message's size from its frame header; a block answer holds at most our byte target or one
// block), a message's parsed form is bounded by its body (KvMessage.h), large messages are parsed
// off the dispatcher thread (a parse the node stops waiting for is abandoned), blocks not asked for
// are refused, and a malformed message or an invalid block marks the connection for shutdown with
// a ban. A message we cannot parse for a limit of our own (no thread to parse it on) drops the
// connection without a ban.
//
// Threads: the IPeerProtocol calls come on the server's dispatcher thread; relay_block,
// relay_transactions and the core observer may come from any thread (they post to the
// server); the IQuorvelProtocolQuery getters and the observer list are thread-safe.
class QuorvelProtocolHandler : public IPeerProtocol,
                               public i_quorvel_protocol,
                               public IQuorvelProtocolQuery,
                               public ICoreObserver {
public:
  // A block or transaction blob above this is refused before it is parsed.
  static const size_t MAX_BLOB_SIZE = 4 * 1000 * 1000;
  static const size_t BLOCKS_PER_REQUEST = BlockDownload::BLOCKS_PER_REQUEST;
  static const size_t MAX_CHAIN_IDS = BlockDownload::MAX_CHAIN_IDS;
  // Ids of a peer's pool request: what a full pool of small transactions holds, and what one
  // request may make the core look up.
  static const size_t MAX_POOL_IDS = 10000;
  // Key-value overhead allowed above a message's payload (names, types, lengths).
  static const size_t MESSAGE_OVERHEAD = 64 * 1024;
  // Transactions of one peer that may fail to parse or validate within a minute before the peer
  // is banned: an honest peer relays few (a double spend met on the way, a race with a block).
  static const uint32_t BAD_TRANSACTIONS_PER_MINUTE = 10;

  // REQUIRES: currency, core and logger outlive the handler; `p2p` may be null until
  // set_p2p_endpoint.
  QuorvelProtocolHandler(const Currency& currency, System::Dispatcher& dispatcher, ICore& core,
                         IP2pEndpoint* p2p, Logging::ILogger& log);
  ~QuorvelProtocolHandler() override;
  QuorvelProtocolHandler(const QuorvelProtocolHandler&) = delete;
  QuorvelProtocolHandler& operator=(const QuorvelProtocolHandler&) = delete;

  void set_p2p_endpoint(IP2pEndpoint* p2p);

  // IPeerProtocol
  CORE_SYNC_DATA getSyncData() override;
  bool processSyncData(const CORE_SYNC_DATA& data, QuorvelConnectionContext& context, bool initial) override;
  int handleCommand(bool isNotify, uint32_t command, const BinaryArray& in, BinaryArray& out,
                    QuorvelConnectionContext& context, bool& handled) override;
  // Blocks and transactions messages: what a block can hold; id lists: their bounds in ids;
  // block answers: our byte target, or one block with its transactions when that is larger.
  uint64_t maxMessageBytes(uint32_t command) const override;
  void onConnectionOpened(QuorvelConnectionContext& context) override;
  void onConnectionClosed(QuorvelConnectionContext& context) override;
  // Block answers and chain entries.
  bool answersRequest(uint32_t command) const override;

  // i_quorvel_protocol
  void relay_block(NOTIFY_NEW_BLOCK_request& arg) override;
  void relay_transactions(NOTIFY_NEW_TRANSACTIONS_request& arg) override;

  // IQuorvelProtocolQuery
  bool addObserver(IQuorvelProtocolObserver* observer) override;
  bool removeObserver(IQuorvelProtocolObserver* observer) override;
  uint32_t getObservedHeight() const override;
  size_t getPeerCount() const override;
  bool isSynchronized() const override { return synchronized; }

  // ICoreObserver: our own chain grew (mining, RPC submissions).
  void blockchainUpdated() override;

  class ParseWorker;

private:
  int dispatchCommand(bool isNotify, uint32_t command, const BinaryArray& in, BinaryArray& out,
                      QuorvelConnectionContext& context, bool& handled);
  void handleNewBlock(NOTIFY_NEW_BLOCK_request& arg, QuorvelConnectionContext& context);
  void handleNewTransactions(NOTIFY_NEW_TRANSACTIONS_request& arg, QuorvelConnectionContext& context);
  void handleRequestGetObjects(NOTIFY_REQUEST_GET_OBJECTS_request& arg, QuorvelConnectionContext& context);
  void handleResponseGetObjects(NOTIFY_RESPONSE_GET_OBJECTS_request& arg, QuorvelConnectionContext& context);
  void handleRequestChain(NOTIFY_REQUEST_CHAIN_request& arg, QuorvelConnectionContext& context);
  void handleResponseChainEntry(NOTIFY_RESPONSE_CHAIN_ENTRY_request& arg, QuorvelConnectionContext& context);
  void handleRequestTxPool(NOTIFY_REQUEST_TX_POOL_request& arg, QuorvelConnectionContext& context);

  bool addTransactions(const std::vector<BinaryArray>& txs, bool keptByBlock,
                       QuorvelConnectionContext& context, std::vector<BinaryArray>* toRelay);
  // Hands a block with the transactions that came with it to the core (of the running download
  // when `downloaded`); false after a protocol violation.
  bool submitBlock(const block_complete_entry& entry, block_verification_context& bvc,
                   QuorvelConnectionContext& context, bool downloaded);
  void requestChain(QuorvelConnectionContext& context);
  // Fills the download's window with requests; with `mayFinish`, a download with nothing left to
  // ask for or await ends (or asks for the peer's next chain entry).
  void requestMissingObjects(QuorvelConnectionContext& context, bool mayFinish);
  void requestPool(QuorvelConnectionContext& context);
  void onSynchronizedWith(QuorvelConnectionContext& context);
  void protocolViolation(QuorvelConnectionContext& context, const std::string& why);
  // The peer's branch is left without a ban: its download ends and its present top is not
  // fetched again from it. `why` is said at INFO.
  void leaveBranch(QuorvelConnectionContext& context, const std::string& why);
  // Counts a failed transaction against the peer; false (peer marked for a ban) past the budget.
  bool countBadTransaction(QuorvelConnectionContext& context);
  void updatePeerHeight(QuorvelConnectionContext& context, uint32_t height);
  void updateObservedHeight();

  template <typename T>
  void notifyPeer(uint32_t command, const T& record, QuorvelConnectionContext& context);

  const Currency& currency;
  System::Dispatcher& dispatcher;
  ICore& core;
  IBlockIntake* blockIntake;  // the core's, when it takes blocks with their transactions
  Logging::LoggerRef logger;
  IP2pEndpoint* p2p;

  std::atomic<uint32_t> observedHeight{0};
  std::atomic<size_t> peerCount{0};
  std::atomic<bool> synchronized{false};
  uint32_t peersMaxHeight = 0;  // dispatcher thread only

  Tools::ObserverManager<IQuorvelProtocolObserver> observers;
  std::unique_ptr<ParseWorker> parseWorker;  // large messages are parsed there
  BlockDownload download;
};

}  // namespace Quorvel
