#pragma once

#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "chain/ChainTypes.h"
#include "core/CoreRecords.h"
#include "crypto/CryptoTypes.h"
#include "p2p-types/P2pProtocolTypes.h"

namespace Quorvel {

// What the protocol handler keeps per peer connection. Owned by the peer-to-peer server, which
// hands it to the handler on the server's dispatcher thread only.
struct QuorvelConnectionContext {
  enum state {
    state_befor_handshake = 0,
    state_synchronizing,
    state_idle,
    state_normal,
    state_sync_required,
    state_pool_sync_required,
    state_shutdown
  };

  boost::uuids::uuid m_connection_id{};
  NetworkAddress m_remote{};
  bool m_is_income = false;
  uint64_t m_peer_id = 0;
  uint64_t m_started = 0;  // seconds since the epoch

  state m_state = state_befor_handshake;
  // Set with state_shutdown when the peer broke the protocol: the server bans it.
  bool m_ban = false;
  // Blocks the running download's chain entry named that are not asked for yet, in chain order.
  std::list<Crypto::Hash> m_needed_objects;
  // Blocks named in the requests on their way (BlockDownload keeps several on a long round trip).
  std::unordered_set<Crypto::Hash> m_requested_objects;
  uint32_t m_remote_blockchain_height = 0;
  bool m_pool_requested = false;
  // When the oldest chain or object request now outstanding was sent, or the peer last answered
  // one (its answers come in the order asked), on the dispatcher's monotonic clock in ns; 0:
  // nothing awaited. The server drops a peer that leaves it unanswered too long.
  uint64_t m_awaiting_since_ns = 0;
  // When this peer last gave us a block for our chain, and a transaction for our pool, on the
  // dispatcher's monotonic clock in ns; 0: never. The server keeps the latest of each when it
  // must make room among its incoming connections.
  uint64_t m_last_block_ns = 0;
  uint64_t m_last_transaction_ns = 0;
  // Transactions of this peer that failed to parse or validate, within the window that began
  // at m_bad_transactions_since_ns.
  uint32_t m_bad_transactions = 0;
  uint64_t m_bad_transactions_since_ns = 0;
  // The last block of the running download that our core took (to begin with, the one the
  // chain entry names before the first block we lack). A delivered block on it that the core
  // finds no parent for lost its parent to our own limits; the peer made nothing up.
  Crypto::Hash m_last_taken_block{};
  // The running download's number (0: none): the core holds the blocks of the peer's branch
  // under it while they are not heavier than our chain.
  uint64_t m_download = 0;
  // The block requests on their way, oldest first: the blocks each names and when it was sent.
  struct BlockRequest {
    std::vector<Crypto::Hash> blocks;
    uint64_t sentNs = 0;
  };
  std::deque<BlockRequest> m_block_requests;
  // Answers still owed to requests of a download that ended or started over: taken and dropped.
  size_t m_stale_answers = 0;
  // The blocks of the download asked for and not handed to the core yet, by their place in the
  // chain (numbered as they are first asked for): a block that came ahead of one still missing
  // (an earlier answer was cut for size) waits here, its bytes counted in m_held_bytes.
  struct PendingBlock {
    Crypto::Hash id;
    bool arrived = false;
    block_complete_entry entry;
    Block block;
  };
  std::map<uint64_t, PendingBlock> m_pending_blocks;
  std::unordered_map<Crypto::Hash, uint64_t> m_pending_places;
  uint64_t m_next_place = 0;
  size_t m_held_bytes = 0;
  // Blocks left out of an answer for its size, by place: asked for again before any other.
  std::map<uint64_t, Crypto::Hash> m_asked_again;
  // Answers with blocks missed, in a row, that brought no block we took: the peer lacks what it
  // named (it reorganised, or makes it up); two end the download.
  uint32_t m_fruitless_answers = 0;
  // What the peer's answers tell of its link: the shortest time from a request to its answer,
  // the bytes delivered (cumulative, at each of the last few answers, from when the requests
  // began to flow) and the mean bytes of a block with its transactions.
  struct Delivery {
    uint64_t ns = 0;
    uint64_t bytes = 0;
  };
  uint64_t m_round_trip_ns = 0;
  std::deque<Delivery> m_deliveries;
  uint64_t m_delivered_bytes = 0;
  size_t m_block_bytes = 0;
  // The peer's top as it last told us (handshake, timed sync, a new block, the chain entry that
  // reaches its top), and whether the last chain entry reached it.
  Crypto::Hash m_remote_top{};
  bool m_entry_reaches_top = false;
  // The top of a branch of this peer's that we left (it ended no heavier than ours, or our core
  // could not hold it; zero: none): not fetched again from this peer until its top changes.
  Crypto::Hash m_branch_left_top{};
};

}  // namespace Quorvel
