#pragma once

#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>
#include <cstddef>
#include <cstdint>
#include <list>

#include "Serialization/ISerializer.h"
#include "p2p-types/P2pProtocolTypes.h"

namespace Quorvel {

// What the node knows about other peers, in two bounded lists: the white list (peers it was
// in contact with itself) and the gray list (peers it only heard of). Loopback addresses are
// never kept; private ones only after init(true). Not thread-safe: one thread at a time.
class PeerlistManager {
public:
  struct by_addr {};
  struct by_time {};

  using peers_indexed = boost::multi_index_container<
      PeerlistEntry,
      boost::multi_index::indexed_by<
          boost::multi_index::ordered_unique<
              boost::multi_index::tag<by_addr>,
              boost::multi_index::member<PeerlistEntry, NetworkAddress, &PeerlistEntry::adr>>,
          boost::multi_index::ordered_non_unique<
              boost::multi_index::tag<by_time>,
              boost::multi_index::member<PeerlistEntry, uint64_t, &PeerlistEntry::last_seen>>>>;

  // A view of one container with its size bound. Borrows the container.
  class Peerlist {
  public:
    Peerlist(peers_indexed& peers, size_t maxSize);
    size_t count() const;
    // The i-th entry counted from the newest (i = 0: largest last_seen). False, leaving
    // `entry` untouched, when i >= count().
    bool get(PeerlistEntry& entry, size_t i) const;
    // Drops the oldest entries until at most maxSize remain.
    void trim();

  private:
    peers_indexed& m_peers;
    size_t m_maxSize;
  };

  static const size_t WHITE_LIST_MAX_SIZE = 1000;
  static const size_t GRAY_LIST_MAX_SIZE = 5000;

  PeerlistManager();
  PeerlistManager(const PeerlistManager&) = delete;
  PeerlistManager& operator=(const PeerlistManager&) = delete;

  // Stores whether private addresses may be kept. Always true.
  bool init(bool allowLocalIp);

  // `ip` in network byte order. False for loopback, and for private addresses unless allowed.
  bool is_ip_allowed(uint32_t ip) const;

  // Each returns true also when the address is refused; false only when a std::exception
  // escaped the list operations.
  bool append_with_peer_white(const PeerlistEntry& entry);
  bool append_with_peer_gray(const PeerlistEntry& entry);
  // Marks the peer as seen now (white list).
  bool set_peer_just_seen(uint64_t peer, const NetworkAddress& address);
  bool set_peer_just_seen(uint64_t peer, uint32_t ip, uint32_t port);
  // Gray-appends every entry in order, then trims the gray list.
  bool merge_peerlist(const std::list<PeerlistEntry>& entries);

  // Appends at most `depth` white entries with a non-zero last_seen, newest first.
  bool get_peerlist_head(std::list<PeerlistEntry>& bs_head, uint32_t depth) const;
  // Appends all gray entries to `gray` and all white entries to `white`, newest first.
  bool get_peerlist_full(std::list<PeerlistEntry>& gray, std::list<PeerlistEntry>& white) const;

  bool get_white_peer_by_index(PeerlistEntry& entry, size_t i) const;
  bool get_gray_peer_by_index(PeerlistEntry& entry, size_t i) const;
  void trim_white_peerlist();
  void trim_gray_peerlist();
  Peerlist& getWhite();
  Peerlist& getGray();
  size_t get_white_peers_count() const { return m_peers_white.size(); }
  size_t get_gray_peers_count() const { return m_peers_gray.size(); }

  // "version" (uint8, 1), "whitelist", "graylist". A stored version other than 1 is ignored
  // and the lists stay as they were. Loading inserts without trimming or address checks.
  void serialize(ISerializer& s);

private:
  peers_indexed m_peers_gray;
  peers_indexed m_peers_white;
  bool m_allow_local_ip;
  Peerlist m_whitePeerlist;
  Peerlist m_grayPeerlist;
};

}  // namespace Quorvel
