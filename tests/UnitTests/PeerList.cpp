/*
 * Checks that a peer added to the white list leaves the gray one, and that adding a known gray
 * peer again creates no duplicate.
 */
#include <gtest/gtest.h>

#include <iostream>
#include <list>

#include "P2p/PeerlistManager.h"

namespace {

// 123.43.12.<lastOctet>, with the first octet in the lowest byte.
uint32_t peerIp(uint32_t lastOctet) {
  // For lastOctet 5 this gives 0x050C2B7B: 0x7B is 123, 0x2B is 43 and 0x0C is 12.
  return (lastOctet << 24) | 0x000C2B7Bu;
}

}  // namespace

TEST(peer_list, peer_list_general) {
  Quorvel::PeerlistManager plm;
  plm.init(false);

  Quorvel::PeerlistEntry ple;
  ple.adr.port = 8080;
  ple.id = 121241;
  ple.last_seen = 34345;

  for (uint32_t i = 1; i <= 5; ++i) {
    ple.adr.ip = peerIp(i);
    plm.append_with_peer_gray(ple);
  }
  for (uint32_t i = 1; i <= 4; ++i) {
    ple.adr.ip = peerIp(i);
    plm.append_with_peer_white(ple);
  }

  size_t gray_list_size = plm.get_gray_peers_count();
  ASSERT_EQ(gray_list_size, 1);

  std::list<Quorvel::PeerlistEntry> bs_head;
  bool r = plm.get_peerlist_head(bs_head, 100);
  std::cout << bs_head.size() << std::endl;
  ASSERT_TRUE(r);

  // The limit of 100 is not reached; the four entries match the white peers, without the remaining
  // gray one.
  ASSERT_EQ(bs_head.size(), 4);

  ple.adr.ip = peerIp(5);
  plm.append_with_peer_gray(ple);
  ASSERT_EQ(plm.get_gray_peers_count(), 1);
  ASSERT_EQ(plm.get_white_peers_count(), 4);
}

TEST(peer_list, merge_peer_lists) {
  Quorvel::PeerlistManager plm;
  plm.init(false);
}
