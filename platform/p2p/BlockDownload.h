#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/IBlockIntake.h"
#include "core/ICore.h"
#include "p2p/QuorvelConnectionContext.h"
#include "p2p/QuorvelProtocolDefinitions.h"

namespace Quorvel {

// The download of peers' chains, beside the connection handling: which peer to fetch from, what
// to ask of it and how much at once, what to answer a peer's request with, and when a download
// ends. One download runs per peer; each has a number of its own, under which the core holds the
// blocks of a branch not (yet) heavier than ours, within a room of its own.
//
// Chains are judged by work, never by the height a peer claims: a peer is fetched from whenever
// its top is a block we lack, and its branch is kept while its blocks arrive only because we
// asked for them. A branch that ends no heavier than ours is dropped without a ban and not fetched
// again from that peer until its top changes.
//
// Both sides size by bytes: a request names at most BLOCKS_PER_REQUEST blocks, the answering node
// sends them in order up to ANSWER_BYTES (always at least one), and the asker asks again for what
// did not come. So every answer, chain entry and pool answer leaves within the timed-sync interval
// on the slowest link the node supports, and no answer is large. Transactions asked for are sized
// alike, each sent once however often it is named.
//
// To fill a link with a long round trip the asker keeps several requests on their way, each
// naming what is expected to fit one answer (by the mean size of the blocks that came): about
// twice what the link delivers in its shortest round trip (measured from the peer's answers), at
// least two once an answer came, at most WINDOW_BYTES of answers and blocks held per peer. A block
// that comes ahead of one still missing (an earlier answer was cut for size) is held until the
// missing one comes, so the core takes them in chain order; with the room full of them only the
// first block missing is asked for. On the slowest link that is two answers of 4 s each, and every
// answer restarts the request clock. Answers come in the order asked; those owed to a download
// that ended or started over are dropped when they come.
//
// A peer that answers with blocks missed twice in a row, taking nothing in between, lacks what it
// named (or makes it up): its download ends without a ban and its top is not fetched again from it
// until it changes. Once is allowed: an honest peer may have left the branch it named.
//
// Everything runs on the server's dispatcher thread.
class BlockDownload {
public:
  // The slowest link the node supports, in bytes per second, and the most an answer holds: at that
  // rate it leaves in 4 s, within the 5 s timed-sync interval.
  static constexpr size_t SLOWEST_LINK_BYTES_PER_SECOND = 24 * 1024;
  static constexpr size_t ANSWER_BYTES = 4 * SLOWEST_LINK_BYTES_PER_SECOND;
  static constexpr size_t BLOCKS_PER_REQUEST = 200;
  // Ids in a chain entry we send: the same budget (a peer's may hold up to MAX_CHAIN_IDS).
  static constexpr size_t CHAIN_ENTRY_IDS = ANSWER_BYTES / sizeof(Crypto::Hash);
  static constexpr size_t MAX_CHAIN_IDS = 10000;
  // What one peer's download may have on its way and held: answers of requests in flight (each
  // counted at ANSWER_BYTES) and blocks that came ahead. 3 MiB fills a 10 MB/s link with a 300 ms
  // round trip.
  static constexpr size_t WINDOW_BYTES = 32 * ANSWER_BYTES;
  static constexpr size_t MAX_REQUESTS_IN_FLIGHT = WINDOW_BYTES / ANSWER_BYTES;

  BlockDownload(ICore& core, IBlockIntake* intake);
  BlockDownload(const BlockDownload&) = delete;
  BlockDownload& operator=(const BlockDownload&) = delete;

  // Whether a peer whose chain ends at `top` has blocks we would fetch: a top we lack, and not the
  // top of a branch already left from that peer.
  bool wantsChainOf(const QuorvelConnectionContext& context, const Crypto::Hash& top) const;

  // Starts a download from the peer (or goes on with the running one): its number, and the
  // request for the peer's chain, from the last block it gave us when that is still held, else
  // from our top.
  NOTIFY_REQUEST_CHAIN_request chainRequest(QuorvelConnectionContext& context);

  // Takes a chain entry the peer sent (already checked for shape and start): the blocks we lack
  // are needed (nextRequest asks for them; with none, see finish); alternatives already held on
  // the way are held for this download too.
  void takeChainEntry(const NOTIFY_RESPONSE_CHAIN_ENTRY_request& entry, QuorvelConnectionContext& context);

  // The next request of the download: false when nothing is needed now or the window is full.
  bool nextRequest(QuorvelConnectionContext& context, NOTIFY_REQUEST_GET_OBJECTS_request& request);
  // Whether nothing of the download is asked for, on its way or waiting: then finish() tells
  // what it came to.
  bool idle(const QuorvelConnectionContext& context) const;

  // Whether a block answer that came is owed to a request of a download that ended or started
  // over: then it is counted off, and its blocks are dropped.
  bool dropStaleAnswer(QuorvelConnectionContext& context);
  // Takes the answer of the oldest request (its blocks checked by the caller: asked for by that
  // request, each once): blocks wait for their turn, those it left out are asked again first.
  void takeAnswer(QuorvelConnectionContext& context, std::vector<block_complete_entry>&& entries,
                  std::vector<Block>&& blocks, const std::vector<Crypto::Hash>& ids);
  // The blocks whose turn has come (every block before them was handed to the core), in chain
  // order; the caller hands them to the core and calls taken() for each it took.
  std::vector<QuorvelConnectionContext::PendingBlock> readyBlocks(QuorvelConnectionContext& context);
  void taken(QuorvelConnectionContext& context, const Crypto::Hash& id);
  // After an answer naming blocks missed: whether the download starts over from the peer's
  // chain (true) or the peer has answered so twice in a row with nothing taken between (false:
  // leave its branch).
  bool startOverAfterMissed(QuorvelConnectionContext& context);

  // Hands a block the download brought to the core's intake, held for this download.
  // REQUIRES: the core takes blocks with their transactions (an intake was given).
  void submit(const block_complete_entry& entry, block_verification_context& bvc, QuorvelConnectionContext& context);

  enum class End {
    more,          // the peer's chain goes on past its last entry: ask for the next one
    synchronized,  // its top is on our main chain
    lighter,       // its top is not: its branch ends no heavier than ours
  };
  // Once the needed blocks are all in: what the download came to.
  End finish(const QuorvelConnectionContext& context);

  // Ends the download (the core drops what it held for it alone); with `leftBranch`, the peer's
  // present top is not fetched again from it.
  void end(QuorvelConnectionContext& context, bool leftBranch);

  // Our answer to a peer's request: the transactions it names that we have (chain or pool), then
  // the blocks it names that we have on our main chain, each once and in order, up to
  // ANSWER_BYTES (at least one object); objects we lack are missed; those left out for size are
  // neither, and the peer asks again.
  void answer(const NOTIFY_REQUEST_GET_OBJECTS_request& request, NOTIFY_RESPONSE_GET_OBJECTS_request& response);

  // Our chain entry for a peer's sparse chain, at most CHAIN_ENTRY_IDS ids.
  bool chainEntry(const std::vector<Crypto::Hash>& sparseChain, NOTIFY_RESPONSE_CHAIN_ENTRY_request& response);

private:
  bool onMainChain(const Crypto::Hash& id);
  // Requests on their way drop their answers when they come, and nothing of the download waits.
  void forgetRequests(QuorvelConnectionContext& context);
  // How many requests may be on their way, and how many blocks one names.
  size_t window(const QuorvelConnectionContext& context) const;
  size_t blocksPerRequest(const QuorvelConnectionContext& context) const;

  ICore& core;
  IBlockIntake* intake;
  uint64_t nextDownload = 1;
};

}  // namespace Quorvel
