/*
 * Exercises a peer manager that keeps two lists, white and gray, each ordered from the most
 * recently seen entry to the oldest. Every test builds its own managers and calls init before
 * anything is added, so no state passes between tests. Entries go in through the append calls, a
 * merge, a just-seen mark or a stored byte string, and come back out by count, by index or as full
 * copies. The store and load helpers drive one serialize method in both directions, which lets the
 * last tests alter the bytes in between.
 */
#include <gtest/gtest.h>

#include <list>
#include <vector>

#include "Common/MemoryInputStream.h"
#include "Common/VectorOutputStream.h"
#include "P2p/PeerlistManager.h"
#include "Serialization/BinaryInputStreamSerializer.h"
#include "Serialization/BinaryOutputStreamSerializer.h"

using Quorvel::NetworkAddress;
using Quorvel::PeerlistEntry;
using Quorvel::PeerlistManager;

namespace {

// a.b.c.d with the first octet in the lowest byte, as the peer list stores addresses.
uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  // The parameters are unsigned 32-bit, so an octet of 128 or more can be shifted by 24 without
  // signed overflow. ip(10, 0, 0, 1) gives 0x0100000a.
  return a | (b << 8) | (c << 16) | (d << 24);
}

PeerlistEntry entry(uint32_t address, uint32_t port, uint64_t id, uint64_t lastSeen) {
  PeerlistEntry e;
  e.adr.ip = address;
  e.adr.port = port;
  e.id = id;
  e.last_seen = lastSeen;
  return e;
}

// A public address per index, all distinct.
uint32_t publicIp(uint32_t i) {
  // The index fills the lower three octets, so addresses repeat only from 2^24 on. Index 5000
  // gives 100.0.19.136.
  return ip(100, (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
}

bool sameEntry(const PeerlistEntry& a, const PeerlistEntry& b) {
  return a.adr == b.adr && a.id == b.id && a.last_seen == b.last_seen;
}

std::vector<PeerlistEntry> whiteEntries(const PeerlistManager& plm) {
  std::list<PeerlistEntry> gray;
  std::list<PeerlistEntry> white;
  // Gray comes first, white second. Both arguments have the same type, so swapping them would
  // still compile and return the wrong list.
  plm.get_peerlist_full(gray, white);
  return {white.begin(), white.end()};
}

std::vector<PeerlistEntry> grayEntries(const PeerlistManager& plm) {
  std::list<PeerlistEntry> gray;
  std::list<PeerlistEntry> white;
  plm.get_peerlist_full(gray, white);
  return {gray.begin(), gray.end()};
}

}  // namespace

TEST(PeerlistManager, addressRules) {
  struct Case {
    uint32_t address;
    bool allowedWithoutLocal;
    bool allowedWithLocal;
  };
  const Case cases[] = {
      {ip(127, 0, 0, 1), false, false},     {ip(127, 255, 255, 255), false, false},
      {ip(10, 0, 0, 1), false, true},       {ip(172, 16, 0, 255), false, true},
      {ip(172, 31, 255, 255), false, true}, {ip(192, 168, 1, 1), false, true},
      {ip(172, 15, 255, 255), true, true},  {ip(172, 32, 0, 0), true, true},
      {ip(192, 169, 0, 0), true, true},     {ip(123, 43, 12, 1), true, true},
      {ip(8, 8, 4, 4), true, true},         {ip(255, 255, 255, 255), true, true},
  };
  for (bool allowLocal : {false, true}) {
    for (const Case& c : cases) {
      // A new manager for each address keeps the counts below at 0 or 1.
      PeerlistManager plm;
      plm.init(allowLocal);
      bool expected = allowLocal ? c.allowedWithLocal : c.allowedWithoutLocal;
      EXPECT_EQ(plm.is_ip_allowed(c.address), expected) << std::hex << c.address;
      // A refused address is not a failure: the append reports true and keeps nothing.
      EXPECT_TRUE(plm.append_with_peer_gray(entry(c.address, 1, 2, 3)));
      EXPECT_EQ(plm.get_gray_peers_count(), expected ? 1u : 0u) << std::hex << c.address;
      EXPECT_TRUE(plm.append_with_peer_white(entry(c.address, 1, 2, 3)));
      EXPECT_EQ(plm.get_white_peers_count(), expected ? 1u : 0u) << std::hex << c.address;
      // Holds in both cases: an allowed peer has moved from gray to white, and a refused one was
      // never in gray.
      EXPECT_EQ(plm.get_gray_peers_count(), 0u);
    }
  }
}

TEST(PeerlistManager, whiteReplacesAndLeavesGrayUntouchedForWhitePeers) {
  PeerlistManager plm;
  plm.init(false);
  ASSERT_TRUE(plm.append_with_peer_white(entry(publicIp(1), 80, 7, 100)));
  // Address and port identify a peer, not its id, so id 8 replaces id 7 instead of adding a second
  // entry.
  ASSERT_TRUE(plm.append_with_peer_white(entry(publicIp(1), 80, 8, 200)));
  ASSERT_EQ(plm.get_white_peers_count(), 1u);
  PeerlistEntry stored{};
  ASSERT_TRUE(plm.get_white_peer_by_index(stored, 0));
  EXPECT_EQ(stored.id, 8u);
  EXPECT_EQ(stored.last_seen, 200u);

  // Another port is another peer.
  ASSERT_TRUE(plm.append_with_peer_white(entry(publicIp(1), 81, 9, 50)));
  EXPECT_EQ(plm.get_white_peers_count(), 2u);

  // A white peer heard of again stays out of the gray list.
  ASSERT_TRUE(plm.append_with_peer_gray(entry(publicIp(1), 80, 7, 999)));
  EXPECT_EQ(plm.get_gray_peers_count(), 0u);
  // Index 0 is still the port 80 entry, although port 81 was added later, because 200 is more
  // recent than 50. The offered time of 999 must not have refreshed it.
  ASSERT_TRUE(plm.get_white_peer_by_index(stored, 0));
  EXPECT_EQ(stored.last_seen, 200u);
}

TEST(PeerlistManager, getCountsFromNewestAndRefusesPastTheEnd) {
  PeerlistManager plm;
  plm.init(false);
  // Times 300, 100, 200 for ids 1, 2, 3 make the expected order 1, 3, 2, which neither insertion
  // order nor id order would give.
  plm.append_with_peer_white(entry(publicIp(1), 1, 1, 300));
  plm.append_with_peer_white(entry(publicIp(2), 1, 2, 100));
  plm.append_with_peer_white(entry(publicIp(3), 1, 3, 200));

  PeerlistEntry e{};
  ASSERT_TRUE(plm.getWhite().get(e, 0));
  EXPECT_EQ(e.id, 1u);
  ASSERT_TRUE(plm.getWhite().get(e, 1));
  EXPECT_EQ(e.id, 3u);
  ASSERT_TRUE(plm.getWhite().get(e, 2));
  EXPECT_EQ(e.id, 2u);

  PeerlistEntry untouched = entry(9, 9, 9, 9);
  // An index equal to the count is the first invalid one. The call must return false and leave the
  // output entry unchanged.
  EXPECT_FALSE(plm.getWhite().get(untouched, plm.getWhite().count()));
  EXPECT_TRUE(sameEntry(untouched, entry(9, 9, 9, 9)));
  EXPECT_FALSE(plm.get_gray_peer_by_index(untouched, 0));
  EXPECT_TRUE(sameEntry(untouched, entry(9, 9, 9, 9)));
}

TEST(PeerlistManager, listsAreBoundedByDroppingTheOldest) {
  struct Case {
    bool white;
    size_t limit;
  };
  // The loop appends one entry more than the limit. For white that is 1001 entries with times 1 to
  // 1001; those with times 2 to 1001 remain, so index 999 holds 2 and index 0 holds 1001.
  for (Case c : {Case{true, 1000}, Case{false, 5000}}) {
    PeerlistManager plm;
    plm.init(false);
    // Entry i was last seen at time i + 1, so entry 0 is the oldest.
    for (uint32_t i = 0; i <= c.limit; ++i) {
      PeerlistEntry e = entry(publicIp(i), 1000, i, i + 1);
      ASSERT_TRUE(c.white ? plm.append_with_peer_white(e) : plm.append_with_peer_gray(e));
    }
    // Taken by reference, so the checks read the manager's own list.
    PeerlistManager::Peerlist& list = c.white ? plm.getWhite() : plm.getGray();
    ASSERT_EQ(list.count(), c.limit);
    PeerlistEntry oldest{};
    ASSERT_TRUE(list.get(oldest, c.limit - 1));
    EXPECT_EQ(oldest.last_seen, 2u) << "the entry last seen at 1 is gone";
    PeerlistEntry newest{};
    ASSERT_TRUE(list.get(newest, 0));
    EXPECT_EQ(newest.last_seen, c.limit + 1);
  }
}

TEST(PeerlistManager, headSkipsNeverSeenPeersAndReturnsAtMostTheDepth) {
  PeerlistManager plm;
  plm.init(false);
  plm.append_with_peer_white(entry(publicIp(1), 1, 1, 0));
  plm.append_with_peer_white(entry(publicIp(2), 1, 2, 40));
  plm.append_with_peer_white(entry(publicIp(3), 1, 3, 10));
  plm.append_with_peer_white(entry(publicIp(4), 1, 4, 30));
  plm.append_with_peer_white(entry(publicIp(5), 1, 5, 20));

  struct Case {
    uint32_t depth;
    std::vector<uint64_t> ids;
  };
  // Id 1 has time 0 and is skipped, which leaves 2, 4, 5, 3 by times 40, 30, 20, 10. Depth 5
  // equals the white count yet still yields four entries.
  const Case cases[] = {
      {0, {}}, {1, {2}}, {2, {2, 4}}, {4, {2, 4, 5, 3}}, {5, {2, 4, 5, 3}}, {100, {2, 4, 5, 3}},
  };
  for (const Case& c : cases) {
    // Needs to be empty for each case, since the call adds to the list it is given.
    std::list<PeerlistEntry> head;
    ASSERT_TRUE(plm.get_peerlist_head(head, c.depth));
    std::vector<uint64_t> ids;
    for (const PeerlistEntry& e : head) {
      ids.push_back(e.id);
    }
    EXPECT_EQ(ids, c.ids) << "depth " << c.depth;
  }

  // The head is appended to what the list already holds.
  std::list<PeerlistEntry> head{entry(publicIp(9), 9, 9, 9)};
  plm.get_peerlist_head(head, 1);
  EXPECT_EQ(head.size(), 2u);
}

TEST(PeerlistManager, mergeAndJustSeen) {
  PeerlistManager plm;
  plm.init(false);
  plm.append_with_peer_white(entry(publicIp(1), 1, 1, 5));
  // Only one of the four reaches gray: the first is already white, the loopback address is
  // refused, and the two for publicIp(2) collapse into one.
  std::list<PeerlistEntry> received{entry(publicIp(1), 1, 1, 7), entry(publicIp(2), 1, 2, 7),
                                    entry(ip(127, 0, 0, 1), 1, 3, 7), entry(publicIp(2), 1, 4, 8)};
  ASSERT_TRUE(plm.merge_peerlist(received));
  ASSERT_EQ(plm.get_gray_peers_count(), 1u);
  std::vector<PeerlistEntry> gray = grayEntries(plm);
  EXPECT_EQ(gray[0].id, 4u) << "a later entry for one address replaces the earlier one";

  // Moves the peer from gray to white, and the id passed here replaces the stored id 4.
  ASSERT_TRUE(plm.set_peer_just_seen(42, publicIp(2), 1));
  EXPECT_EQ(plm.get_gray_peers_count(), 0u);
  ASSERT_EQ(plm.get_white_peers_count(), 2u);
  PeerlistEntry newest{};
  ASSERT_TRUE(plm.get_white_peer_by_index(newest, 0));
  EXPECT_EQ(newest.id, 42u);
  // A lower bound avoids depending on the exact clock, and the received times 7 and 8 are far
  // below it.
  EXPECT_GT(newest.last_seen, 1000000000u) << "stamped with the current time";

  // This peer was in neither list, so being seen is enough to enter white directly.
  NetworkAddress address{publicIp(3), 2};
  ASSERT_TRUE(plm.set_peer_just_seen(43, address));
  EXPECT_EQ(plm.get_white_peers_count(), 3u);
}

namespace {

// The manager is taken by non-const reference because the same serialize call also loads.
std::vector<uint8_t> store(PeerlistManager& plm) {
  std::vector<uint8_t> bytes;
  Common::VectorOutputStream stream(bytes);
  Quorvel::BinaryOutputStreamSerializer s(stream);
  plm.serialize(s);
  return bytes;
}

void load(PeerlistManager& plm, const std::vector<uint8_t>& bytes) {
  Common::MemoryInputStream stream(bytes.data(), bytes.size());
  Quorvel::BinaryInputStreamSerializer s(stream);
  plm.serialize(s);
  // Input left over counts as a failure, so this helper does not suit a test where reading stops
  // early.
  EXPECT_TRUE(stream.endOfStream());
}

}  // namespace

TEST(PeerlistManager, roundTripThroughCompactSerializers) {
  PeerlistManager original;
  original.init(false);
  for (uint32_t i = 0; i < 20; ++i) {
    // Times repeat every 11 entries, so i = 0 and i = 11 share time 0. The index-by-index
    // comparison below therefore also requires ties to come back in the same order.
    original.append_with_peer_white(entry(publicIp(i), 8000 + i, 1000 + i, (i * 7) % 11));
    // These times need 40 bits or more, so a time cut to 32 bits on the way would show up.
    original.append_with_peer_gray(entry(publicIp(100 + i), 9000, 2000 + i, 0xffffffffffull + i));
  }
  std::vector<uint8_t> bytes = store(original);
  // Version 1, then each list as a count and its entries in address order.
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes[0], 1);
  // Both lists hold 20 entries, so this check does not tell which one is stored first.
  EXPECT_EQ(bytes[1], 20);

  PeerlistManager restored;
  restored.init(false);
  load(restored, bytes);
  std::vector<PeerlistEntry> white = whiteEntries(restored);
  std::vector<PeerlistEntry> expectedWhite = whiteEntries(original);
  ASSERT_EQ(white.size(), expectedWhite.size());
  for (size_t i = 0; i < white.size(); ++i) {
    EXPECT_TRUE(sameEntry(white[i], expectedWhite[i])) << i;
  }
  std::vector<PeerlistEntry> gray = grayEntries(restored);
  std::vector<PeerlistEntry> expectedGray = grayEntries(original);
  ASSERT_EQ(gray.size(), expectedGray.size());
  for (size_t i = 0; i < gray.size(); ++i) {
    EXPECT_TRUE(sameEntry(gray[i], expectedGray[i])) << i;
  }
  // Storing the restored manager must reproduce the same bytes, not just equal entries.
  EXPECT_EQ(store(restored), bytes);
}

TEST(PeerlistManager, loadingKeepsStoredEntriesAsTheyAre) {
  // Stored lists are taken whole: no address rules, no bound; a duplicate address is dropped.
  PeerlistManager source;
  // Local addresses are allowed here so that the private one gets into the stored bytes at all.
  source.init(true);
  source.append_with_peer_white(entry(ip(10, 0, 0, 1), 1, 1, 1));
  std::vector<uint8_t> bytes = store(source);

  PeerlistManager target;
  target.init(false);
  target.append_with_peer_white(entry(ip(10, 0, 0, 1), 1, 5, 5));  // refused: private
  load(target, bytes);
  // The append above was refused, so this one entry can only have come from the load.
  ASSERT_EQ(target.get_white_peers_count(), 1u);

  load(target, bytes);
  EXPECT_EQ(target.get_white_peers_count(), 1u);
}

TEST(PeerlistManager, otherStoredVersionIsIgnored) {
  PeerlistManager source;
  source.init(false);
  source.append_with_peer_white(entry(publicIp(1), 1, 1, 1));
  source.append_with_peer_gray(entry(publicIp(2), 1, 2, 1));
  std::vector<uint8_t> bytes = store(source);
  // Confirms that the first byte is the version before the next line overwrites it.
  ASSERT_EQ(bytes[0], 1);
  bytes[0] = 2;

  PeerlistManager target;
  target.init(false);
  target.append_with_peer_white(entry(publicIp(3), 1, 3, 3));
  // Reads without the load helper, which expects the whole input to be consumed.
  Common::MemoryInputStream stream(bytes.data(), bytes.size());
  Quorvel::BinaryInputStreamSerializer s(stream);
  target.serialize(s);
  EXPECT_EQ(stream.getPosition(), 1u) << "nothing past the version is read";
  ASSERT_EQ(target.get_white_peers_count(), 1u);
  EXPECT_EQ(target.get_gray_peers_count(), 0u);
  // The entry held before is still there, and neither stored entry was added.
  EXPECT_EQ(whiteEntries(target)[0].id, 3u);
}

TEST(PeerlistManager, truncatedStoreThrows) {
  PeerlistManager source;
  source.init(false);
  source.append_with_peer_white(entry(publicIp(1), 1, 1, 1));
  std::vector<uint8_t> bytes = store(source);
  bytes.resize(bytes.size() - 1);
  PeerlistManager target;
  target.init(false);
  // The helper's own end-of-stream check only records a failure, so the exception has to come from
  // the reading itself.
  EXPECT_ANY_THROW(load(target, bytes));
}
