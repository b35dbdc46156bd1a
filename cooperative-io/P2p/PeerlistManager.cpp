/*
 * Keeps known peers in two containers, each searchable by address and ordered by last_seen. A peer
 * reported as seen goes to the white list and leaves the gray one; a peer merged from a list goes
 * to the gray one unless its address is already white. New insertions are followed by a trim that
 * drops the oldest entries, and reads walk the time order backwards. Loading goes straight into
 * the containers, past those steps.
 */
#include "P2p/PeerlistManager.h"

#include <ctime>
#include <exception>
#include <iterator>

#include "P2p/PeerlistSerialization.h"
#include "System/Ipv4Address.h"

namespace Quorvel {

const size_t PeerlistManager::WHITE_LIST_MAX_SIZE;
const size_t PeerlistManager::GRAY_LIST_MAX_SIZE;

PeerlistManager::Peerlist::Peerlist(peers_indexed& peers, size_t maxSize)
    : m_peers(peers), m_maxSize(maxSize) {}

size_t PeerlistManager::Peerlist::count() const {
  return m_peers.size();
}

// Walks i steps back from the newest entry, so the cost grows with i.
bool PeerlistManager::Peerlist::get(PeerlistEntry& entry, size_t i) const {
  if (i >= m_peers.size()) {
    return false;
  }
  const auto& byTime = m_peers.get<by_time>();
  auto it = byTime.rbegin();
  std::advance(it, i);
  entry = *it;
  return true;
}

void PeerlistManager::Peerlist::trim() {
  auto& byTime = m_peers.get<by_time>();
  while (m_peers.size() > m_maxSize) {
    byTime.erase(byTime.begin());
  }
}

// The views hold references to this object's own containers, which is why a copy, whose views
// would point into the original, is ruled out.
PeerlistManager::PeerlistManager()
    : m_allow_local_ip(false),
      m_whitePeerlist(m_peers_white, WHITE_LIST_MAX_SIZE),
      m_grayPeerlist(m_peers_gray, GRAY_LIST_MAX_SIZE) {}

bool PeerlistManager::init(bool allowLocalIp) {
  m_allow_local_ip = allowLocalIp;
  return true;
}

bool PeerlistManager::is_ip_allowed(uint32_t ip) const {
  // Stored with the first octet in the lowest byte; Ipv4Address wants it in the highest.
  uint32_t hostOrder = ((ip & 0xffu) << 24) | ((ip & 0xff00u) << 8) | ((ip >> 8) & 0xff00u) | (ip >> 24);
  System::Ipv4Address address(hostOrder);
  if (address.isLoopback()) {
    return false;
  }
  if (!m_allow_local_ip && address.isPrivate()) {
    return false;
  }
  return true;
}

bool PeerlistManager::append_with_peer_white(const PeerlistEntry& entry) {
  try {
    if (!is_ip_allowed(entry.adr.ip)) {
      return true;
    }
    auto& whiteByAddr = m_peers_white.get<by_addr>();
    auto it = whiteByAddr.find(entry.adr);
    if (it == whiteByAddr.end()) {
      whiteByAddr.insert(entry);
      trim_white_peerlist();
    } else {
      // Replacing refreshes id and last_seen and re-sorts the time index; the size is unchanged,
      // so no trim is needed.
      whiteByAddr.replace(it, entry);
    }
    auto& grayByAddr = m_peers_gray.get<by_addr>();
    auto grayIt = grayByAddr.find(entry.adr);
    if (grayIt != grayByAddr.end()) {
      grayByAddr.erase(grayIt);
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool PeerlistManager::append_with_peer_gray(const PeerlistEntry& entry) {
  try {
    if (!is_ip_allowed(entry.adr.ip)) {
      return true;
    }
    // What others report must not overwrite a peer's white record, so an address already on the
    // white list ends the call.
    const auto& whiteByAddr = m_peers_white.get<by_addr>();
    if (whiteByAddr.find(entry.adr) != whiteByAddr.end()) {
      return true;
    }
    auto& grayByAddr = m_peers_gray.get<by_addr>();
    auto it = grayByAddr.find(entry.adr);
    if (it == grayByAddr.end()) {
      grayByAddr.insert(entry);
      // With 5000 entries present the new one is the 5001st, and the smallest last_seen goes,
      // which may be the new entry itself.
      trim_gray_peerlist();
    } else {
      grayByAddr.replace(it, entry);
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool PeerlistManager::set_peer_just_seen(uint64_t peer, uint32_t ip, uint32_t port) {
  NetworkAddress address;
  address.ip = ip;
  address.port = port;
  return set_peer_just_seen(peer, address);
}

bool PeerlistManager::set_peer_just_seen(uint64_t peer, const NetworkAddress& address) {
  try {
    PeerlistEntry entry;
    entry.adr = address;
    entry.id = peer;
    entry.last_seen = static_cast<uint64_t>(time(nullptr));
    return append_with_peer_white(entry);
  } catch (const std::exception&) {
    return false;
  }
}

bool PeerlistManager::merge_peerlist(const std::list<PeerlistEntry>& entries) {
  for (const PeerlistEntry& entry : entries) {
    // The result is ignored, so one failed entry does not stop the rest.
    append_with_peer_gray(entry);
  }
  // Appending trims only after a new insertion; this also cuts a list that loading left over its
  // bound when the entries were all replacements or refused.
  trim_gray_peerlist();
  return true;
}

bool PeerlistManager::get_peerlist_head(std::list<PeerlistEntry>& bs_head, uint32_t depth) const {
  // Stops at `depth` entries: a peer asking for N gets no more than N.
  const auto& byTime = m_peers_white.get<by_time>();
  uint32_t appended = 0;
  for (auto it = byTime.rbegin(); it != byTime.rend() && appended < depth; ++it) {
    // Zero is the smallest last_seen, so these entries come last in this walk; they do not count
    // towards depth.
    if (it->last_seen == 0) {
      continue;
    }
    bs_head.push_back(*it);
    ++appended;
  }
  return true;
}

bool PeerlistManager::get_peerlist_full(std::list<PeerlistEntry>& gray,
                                        std::list<PeerlistEntry>& white) const {
  const auto& grayByTime = m_peers_gray.get<by_time>();
  for (auto it = grayByTime.rbegin(); it != grayByTime.rend(); ++it) {
    gray.push_back(*it);
  }
  const auto& whiteByTime = m_peers_white.get<by_time>();
  for (auto it = whiteByTime.rbegin(); it != whiteByTime.rend(); ++it) {
    white.push_back(*it);
  }
  return true;
}

bool PeerlistManager::get_white_peer_by_index(PeerlistEntry& entry, size_t i) const {
  return m_whitePeerlist.get(entry, i);
}

bool PeerlistManager::get_gray_peer_by_index(PeerlistEntry& entry, size_t i) const {
  return m_grayPeerlist.get(entry, i);
}

void PeerlistManager::trim_white_peerlist() {
  m_whitePeerlist.trim();
}

void PeerlistManager::trim_gray_peerlist() {
  m_grayPeerlist.trim();
}

PeerlistManager::Peerlist& PeerlistManager::getWhite() {
  return m_whitePeerlist;
}

PeerlistManager::Peerlist& PeerlistManager::getGray() {
  return m_grayPeerlist;
}

void PeerlistManager::serialize(ISerializer& s) {
  const uint8_t currentVersion = 1;
  uint8_t version = currentVersion;
  // Writing leaves version at 1; reading overwrites it with the stored number, so the check below
  // matters only when loading.
  s(version, "version");
  if (version != currentVersion) {
    return;
  }
  s(m_peers_white, "whitelist");
  s(m_peers_gray, "graylist");
}

}  // namespace Quorvel
