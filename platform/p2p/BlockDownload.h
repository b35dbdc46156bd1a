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
// on the slowest link the node supports, and no answer is large.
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

  // The next request of the download: false when nothing is needed now.
  bool nextRequest(QuorvelConnectionContext& context, NOTIFY_REQUEST_GET_OBJECTS_request& request);
  // After an answer was taken: blocks asked for and not sent (the answer was full) are needed
  // again, first.
  void askAgainForUnanswered(QuorvelConnectionContext& context);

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

  // Our answer to a peer's request: the blocks it names that we have on our main chain, in order,
  // up to ANSWER_BYTES (at least one); blocks we lack are missed; those left out for size are
  // neither, and the peer asks again.
  void answer(const NOTIFY_REQUEST_GET_OBJECTS_request& request, NOTIFY_RESPONSE_GET_OBJECTS_request& response);

  // Our chain entry for a peer's sparse chain, at most CHAIN_ENTRY_IDS ids.
  bool chainEntry(const std::vector<Crypto::Hash>& sparseChain, NOTIFY_RESPONSE_CHAIN_ENTRY_request& response);

private:
  bool onMainChain(const Crypto::Hash& id);

  ICore& core;
  IBlockIntake* intake;
  uint64_t nextDownload = 1;
};

}  // namespace Quorvel
