#pragma once

#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <list>
#include <unordered_set>
#include <vector>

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
  std::list<Crypto::Hash> m_needed_objects;
  std::unordered_set<Crypto::Hash> m_requested_objects;
  uint32_t m_remote_blockchain_height = 0;
  // Chain blocks asked for and not yet delivered; bounds what a peer may send unasked.
  size_t m_outstanding_blocks = 0;
  bool m_pool_requested = false;
  // When a chain request or object request now outstanding was sent (or last answered in
  // part), on the dispatcher's monotonic clock in ns; 0: nothing awaited. The server drops a
  // peer that leaves it unanswered too long.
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
  // Blocks asked for in the last request, in chain order (those not answered are asked again).
  std::vector<Crypto::Hash> m_requested_order;
  // The peer's top as it last told us (handshake, timed sync, a new block, the chain entry that
  // reaches its top), and whether the last chain entry reached it.
  Crypto::Hash m_remote_top{};
  bool m_entry_reaches_top = false;
  // The top of a branch of this peer's that we left (it ended no heavier than ours, or our core
  // could not hold it; zero: none): not fetched again from this peer until its top changes.
  Crypto::Hash m_branch_left_top{};
};

}  // namespace Quorvel
