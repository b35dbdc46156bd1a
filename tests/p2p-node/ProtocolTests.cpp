#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <algorithm>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "System/ContextGroup.h"
#include "System/InterruptedException.h"
#include "core-storage/FileBlockchainStorage.h"
#include "core/BlockchainStorage.h"
#include "core/Core.h"
#include "core/CoreMiner.h"
#include "core/CoreTestChain.h"
#include "kv-json/AllocationProbe.h"
#include "kv-json/KvBytes.h"
#include "p2p-node/ChainNode.h"
#include "p2p-node/PeerFrames.h"
#include "p2p/KvMessage.h"
#include "p2p/NodeServer.h"
#include "p2p/QuorvelProtocolHandler.h"
#include "rpc/DispatcherThread.h"
#include "rpc/RawSocket.h"

#ifndef QUORVEL_TIME_FACTOR
#define QUORVEL_TIME_FACTOR 1  // sanitizer builds define a larger one
#endif

using namespace Quorvel;
using TestSupport::DispatcherThread;
using TestSupport::ChainNode;

namespace {

class ProtocolTest : public testing::Test {
protected:
  ProtocolTest() : currency(CurrencyBuilder(logger).currency()), chain(currency) {}

  // `count` blocks after `from`; `variant` changes their timestamps so branches differ.
  std::vector<Block> extend(std::vector<Block> from, size_t count, uint64_t variant = 0) {
    for (size_t i = 0; i < count; ++i) {
      Block b = chain.next(from.back());
      if (variant != 0) {
        b.timestamp += variant;
        chain.record(b, from.back(), getObjectBinarySize(b.baseTransaction), 0);
      }
      from.push_back(b);
    }
    return from;
  }

  CoreTests::NullLogger logger;
  Currency currency;
  CoreTests::TestChain chain;
};

TEST_F(ProtocolTest, freshNodeSyncsThenBlocksAndTransactionsRelayBothWays) {
  std::vector<Block> blocks = extend({chain.first()}, 30);
  ChainNode a(currency, blocks);
  ChainNode b(currency, {blocks.front()}, {a.port});
  ASSERT_TRUE(ChainNode::waitFor([&] { return b.tail() == a.tail(); })) << "B did not sync to A's 31 blocks";
  EXPECT_EQ(31u, b.core.get_current_blockchain_height());
  EXPECT_TRUE(ChainNode::waitFor([&] { return b.handler->isSynchronized(); }));
  EXPECT_EQ(31u, a.handler->getObservedHeight());

  // A block added on B (as the miner or the RPC server adds it) reaches A.
  blocks = extend(blocks, 1);
  block_verification_context bvc{};
  b.core.handle_incoming_block(blocks.back(), bvc, true, true);
  ASSERT_TRUE(bvc.addedToMainChain);
  ASSERT_TRUE(ChainNode::waitFor([&] { return a.tail() == get_block_hash(blocks.back()); }))
      << "a block on B did not reach A";

  // A transaction taken by A reaches B's pool.
  AccountBase to;
  to.generate();
  chain.setChain(blocks);
  Transaction tx = chain.spend({blocks[1]}, blocks, 1, currency.minimumFee(), to);
  tx_verification_context tvc{};
  a.core.handle_incoming_tx(toBinaryArray(tx), tvc, false);
  ASSERT_TRUE(tvc.addedToPool);
  NOTIFY_NEW_TRANSACTIONS_request relay;
  relay.txs.push_back(toBinaryArray(tx));
  a.handler->relay_transactions(relay);
  ASSERT_TRUE(ChainNode::waitFor([&] { return b.core.get_pool_transactions_count() == 1; }))
      << "a transaction on A did not reach B's pool";
}

TEST_F(ProtocolTest, nodeSwitchesToHeavierChainOfFortyBlocksAndExchangesPools) {
  std::vector<Block> base = extend({chain.first()}, 12);
  std::vector<Block> shorter = extend(base, 8, 1);
  std::vector<Block> longer = extend(base, 50, 2);
  // A transaction only A knows; valid on both branches (it spends a shared block).
  AccountBase to;
  to.generate();
  chain.setChain(base);
  Transaction tx = chain.spend({base[1]}, base, 1, currency.minimumFee(), to);
  ChainNode a(currency, shorter, {}, {tx});

  ChainNode b(currency, longer, {a.port});
  ASSERT_TRUE(ChainNode::waitFor([&] { return a.tail() == get_block_hash(longer.back()); }))
      << "A did not switch to the longer chain";
  EXPECT_EQ(longer.size(), a.core.get_current_blockchain_height());
  EXPECT_EQ(longer.size(), a.handler->getObservedHeight());
  ASSERT_TRUE(ChainNode::waitFor([&] { return b.core.get_pool_transactions_count() == 1; }))
      << "B did not get A's pool after the sync";
}

// A loopback port free when asked (for a node that must be dialled before it listens; the
// dialler retries until it does).
uint16_t unusedLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  EXPECT_EQ(0, ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length));
  ::close(fd);
  return ntohs(address.sin_port);
}

// After a split, node L mined more blocks on slow timestamps (its difficulty fell) and node H
// fewer on fast ones (its difficulty rose), so H's shorter branch carries more work. Both run
// the node's rules (proof of work, timestamps). However they meet, both end on H's top and
// neither bans the other: the longer branch H is offered first is only a lighter download.
TEST_F(ProtocolTest, longerLighterAndShorterHeavierNodesConvergeOnTheHeavier) {
  CoreTests::Miner miner(currency);
  const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  const uint64_t target = currency.blockTimeTarget();
  const size_t fast = 60, steady = 40, heavyCount = 20, lightCount = 30;
  // The base: a faster start raises the difficulty from 1, then blocks on target. The light
  // branch, the slowest, ends at the clock; nothing is stamped ahead of it.
  uint64_t stamp = now - (fast * target / 3 + steady * target + lightCount * target * 4);
  std::vector<Block> base{miner.first()};
  for (size_t i = 1; i <= fast + steady; ++i) {
    stamp += i <= fast ? target / 3 : target;
    base.push_back(miner.next(base.back(), stamp));
  }
  std::vector<Block> heavy = base;
  for (size_t i = 1; i <= heavyCount; ++i) {
    heavy.push_back(miner.next(heavy.back(), stamp + i * target / 4));
  }
  std::vector<Block> light = base;
  for (size_t i = 1; i <= lightCount; ++i) {
    light.push_back(miner.next(light.back(), stamp + i * target * 4));
  }
  ASSERT_LT(heavy.size(), light.size());
  ASSERT_GT(miner.workOf(heavy.back()), miner.workOf(light.back()))
      << "heavy " << miner.workOf(heavy.back()) << ", light " << miner.workOf(light.back()) << ", base "
      << miner.workOf(base.back());
  ASSERT_GT(miner.difficultyOf(base.back()), 10u) << "the base should be costly to mine";
  const Crypto::Hash heavyTop = get_block_hash(heavy.back());

  struct Case {
    const char* name;
    bool lightDials;
    bool heavyDials;
  };
  const Case cases[] = {
      {"L dials H", true, false},
      {"H dials L", false, true},
      {"each dials the other", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The node dialled first-built listens at once; the other, when dialled too, on a port
    // chosen ahead.
    std::unique_ptr<ChainNode> h, l;
    const auto make = [&](const std::vector<Block>& chain, std::vector<uint16_t> dial, uint16_t bindPort) {
      return std::unique_ptr<ChainNode>(new ChainNode(currency, chain, dial, {}, bindPort,
                                                      ChainNode::defaultLimits(), CoreSettings::node()));
    };
    if (c.lightDials && c.heavyDials) {
      const uint16_t lightPort = unusedLoopbackPort();
      h = make(heavy, {lightPort}, 0);
      l = make(light, {h->port}, lightPort);
    } else if (c.lightDials) {
      h = make(heavy, {}, 0);
      l = make(light, {h->port}, 0);
    } else {
      l = make(light, {}, 0);
      h = make(heavy, {l->port}, 0);
    }
    EXPECT_TRUE(ChainNode::waitFor([&] { return l->tail() == heavyTop && h->tail() == heavyTop; }, 20))
        << "L at height " << l->core.get_current_blockchain_height() << (l->tail() == heavyTop ? " on" : " not on")
        << " H's top, H at height " << h->core.get_current_blockchain_height()
        << (h->tail() == heavyTop ? " on" : " not on") << " its own";
    EXPECT_EQ(heavy.size(), l->core.get_current_blockchain_height());
    for (ChainNode* node : {h.get(), l.get()}) {
      EXPECT_FALSE(node->thread->call([&] { return node->server->isBanned(0x0100007f); }))
          << (node == h.get() ? "H" : "L") << " banned its peer";
    }
  }
}

TEST_F(ProtocolTest, equalHeightsWithDifferentTipsExchangePools) {
  std::vector<Block> base = extend({chain.first()}, 12);
  std::vector<Block> x = extend(base, 3, 1);
  std::vector<Block> y = extend(base, 3, 2);
  AccountBase to;
  to.generate();
  chain.setChain(base);
  Transaction txA = chain.spend({base[1]}, base, 1, currency.minimumFee(), to);
  Transaction txB = chain.spend({base[2]}, base, 1, currency.minimumFee(), to);
  ChainNode a(currency, x, {}, {txA});
  ChainNode b(currency, y, {a.port}, {txB});
  EXPECT_TRUE(ChainNode::waitFor([&] {
    return a.core.get_pool_transactions_count() == 2 && b.core.get_pool_transactions_count() == 2;
  })) << "pools not exchanged at equal heights with different tips";
  // Neither branch is heavier, so each keeps its own (the other's blocks become alternatives).
  EXPECT_NE(a.tail(), b.tail());
  EXPECT_TRUE(ChainNode::waitFor([&] { return a.core.get_alternative_blocks_count() == 3; }));
}

// Two branches of equal length meet; a block relayed on one of them makes the other node switch.
// Its pool then holds exactly what holds on the winning branch: its own transaction spending a
// shared block stays, the one spending a block of the losing branch goes, and the winner's own
// transaction comes from the peer that sent the block.
TEST_F(ProtocolTest, nodeSwitchingOnARelayedBlockKeepsOnlyWhatHoldsOnTheNewChainAndGetsThePeersPool) {
  const size_t unlockWindow = currency.minedMoneyUnlockWindow();
  std::vector<Block> base = extend({chain.first()}, 12);
  std::vector<Block> x = extend(base, unlockWindow + 1, 1);
  std::vector<Block> y = extend(base, unlockWindow + 1, 2);
  AccountBase to;
  to.generate();
  chain.setChain(x);
  const Transaction shared = chain.spend({base[1]}, base, 1, currency.minimumFee(), to);
  const Transaction onlyOnX = chain.spend({x[13]}, x, 1, currency.minimumFee(), to);
  chain.setChain(y);
  const Transaction onlyOnY = chain.spend({y[13]}, y, 1, currency.minimumFee(), to);
  ChainNode a(currency, x, {}, {shared, onlyOnX});
  ChainNode b(currency, y, {a.port}, {onlyOnY});
  ASSERT_TRUE(ChainNode::waitFor([&] {
    return a.core.get_alternative_blocks_count() == unlockWindow + 1 &&
           b.core.get_alternative_blocks_count() == unlockWindow + 1 &&
           b.core.get_pool_transactions_count() == 2;
  })) << "the branches were not exchanged, or B did not take A's shared transaction";
  ASSERT_EQ(2u, a.core.get_pool_transactions_count())
      << "A took a transaction that does not hold on its chain";

  y = extend(y, 1, 2);
  block_verification_context bvc{};
  b.core.handle_incoming_block(y.back(), bvc, true, true);
  ASSERT_TRUE(bvc.addedToMainChain);
  ASSERT_TRUE(ChainNode::waitFor([&] { return a.tail() == get_block_hash(y.back()); }))
      << "A did not switch to B's branch";

  auto ids = [](const std::vector<Transaction>& pool) {
    std::set<Crypto::Hash> result;
    for (const auto& tx : pool) {
      result.insert(getObjectHash(tx));
    }
    return result;
  };
  const std::set<Crypto::Hash> expected{getObjectHash(shared), getObjectHash(onlyOnY)};
  EXPECT_TRUE(ChainNode::waitFor([&] { return ids(a.core.getPoolTransactions()) == expected; }))
      << "A's pool after the switch: " << a.core.get_pool_transactions_count() << " transaction(s)";
  EXPECT_EQ(expected, ids(b.core.getPoolTransactions()));
}

// Pings the node for 5 s, so that the connection never looks idle; whether the node closed it.
bool pingsUntilClosed(TestSupport::RawSocket& peer) {
  bool closed = false;
  for (int i = 0; i < 50 && !closed; ++i) {
    if (!peer.send(PeerFrames::frame(P2P_COMMAND_PING, BinaryArray{}, true))) {
      closed = true;
      break;
    }
    peer.readUntilClosed(std::chrono::milliseconds(100), closed);
  }
  return closed;
}

// A peer that announces a huge height and a long chain entry, then never delivers the blocks it
// was asked for (while keeping the connection busy), is dropped at the request time-out, and
// the height it claimed is forgotten.
TEST_F(ProtocolTest, peerLeavingItsChainUnsentIsDroppedAndItsHeightForgotten) {
  std::vector<Block> blocks = extend({chain.first()}, 5);
  NodeServer::Limits limits = ChainNode::defaultLimits();
  limits.requestTimeout = std::chrono::milliseconds(1000);
  ChainNode a(currency, blocks, {}, {}, 0, limits);
  const uint32_t claimed = 4000000000u;
  Crypto::Hash unknownTop;
  unknownTop.data[0] = 0x5a;
  TestSupport::RawSocket peer(a.port, "127.0.0.90");
  peer.send(PeerFrames::handshake(900, claimed, unknownTop));
  PeerFrames::ReceivedFrame received;
  ASSERT_TRUE(PeerFrames::readUntilCommand(peer.get(), NOTIFY_REQUEST_CHAIN_ID, received,
                                           std::chrono::milliseconds(5000)))
      << "the node did not ask for the chain of a higher peer";
  NOTIFY_RESPONSE_CHAIN_ENTRY_request entry;
  entry.start_height = 0;
  entry.total_height = claimed;
  entry.m_block_ids.push_back(get_block_hash(blocks.front()));
  for (uint32_t i = 1; i < QuorvelProtocolHandler::MAX_CHAIN_IDS; ++i) {
    Crypto::Hash id;
    std::memcpy(id.data, &i, sizeof(i));
    id.data[31] = 0x77;
    entry.m_block_ids.push_back(id);
  }
  peer.send(PeerFrames::frame(NOTIFY_RESPONSE_CHAIN_ENTRY_ID, storeToKv(entry), false));
  ASSERT_TRUE(PeerFrames::readUntilCommand(peer.get(), NOTIFY_REQUEST_GET_OBJECTS_ID, received,
                                           std::chrono::milliseconds(5000)))
      << "the node did not ask for the blocks";
  EXPECT_EQ(claimed, a.handler->getObservedHeight());
  // Only the unanswered request can end the connection.
  EXPECT_TRUE(pingsUntilClosed(peer)) << "a peer that never sent the blocks asked for was kept for 5 s";
  EXPECT_TRUE(ChainNode::waitFor([&] { return a.handler->getObservedHeight() == blocks.size(); }, 5))
      << "the departed peer's height stayed known: " << a.handler->getObservedHeight();
}

// With several requests on their way, each answer restarts the request clock, and a peer that
// answers the first and then leaves the others unanswered is dropped at the request time-out, the
// blocks it gave kept.
TEST_F(ProtocolTest, aPeerLeavingRequestsOnTheirWayUnansweredIsDroppedAtTheRequestTimeOut) {
  std::vector<Block> theirs{chain.first()};
  for (int i = 0; i < 40; ++i) {
    theirs.push_back(chain.next(theirs.back(), {}, 1, 0, 24000));
  }
  NodeServer::Limits limits = ChainNode::defaultLimits();
  limits.requestTimeout = std::chrono::milliseconds(1000);
  ChainNode a(currency, {theirs.front()}, {}, {}, 0, limits);
  TestSupport::RawSocket peer(a.port, "127.0.0.91");
  const uint32_t height = static_cast<uint32_t>(theirs.size());
  peer.send(PeerFrames::handshake(901, height, get_block_hash(theirs.back())));
  PeerFrames::ReceivedFrame received;
  ASSERT_TRUE(PeerFrames::readUntilCommand(peer.get(), NOTIFY_REQUEST_CHAIN_ID, received,
                                           std::chrono::milliseconds(5000)));
  NOTIFY_RESPONSE_CHAIN_ENTRY_request entry;
  entry.start_height = 0;
  entry.total_height = height;
  for (const Block& b : theirs) {
    entry.m_block_ids.push_back(get_block_hash(b));
  }
  peer.send(PeerFrames::frame(NOTIFY_RESPONSE_CHAIN_ENTRY_ID, storeToKv(entry), false));
  ASSERT_TRUE(PeerFrames::readUntilCommand(peer.get(), NOTIFY_REQUEST_GET_OBJECTS_ID, received,
                                           std::chrono::milliseconds(5000)));
  NOTIFY_REQUEST_GET_OBJECTS_request request;
  loadFromKv(request, received.body);
  ASSERT_GT(request.blocks.size(), 4u);
  // The first four blocks asked for: an answer of our byte target, as a node sends it.
  NOTIFY_RESPONSE_GET_OBJECTS_request answer;
  answer.current_blockchain_height = height;
  for (size_t i = 0; i < 4; ++i) {
    answer.blocks.push_back({toBinaryArray(theirs[i + 1]), {}});
  }
  peer.send(PeerFrames::frame(NOTIFY_RESPONSE_GET_OBJECTS_ID, storeToKv(answer), false));
  size_t asked = 0;
  while (PeerFrames::readUntilCommand(peer.get(), NOTIFY_REQUEST_GET_OBJECTS_ID, received,
                                      std::chrono::milliseconds(300))) {
    ++asked;
  }
  EXPECT_GE(asked, 2u) << "one request on its way at a time";
  // Only the requests left unanswered can end the connection.
  EXPECT_TRUE(pingsUntilClosed(peer)) << "a peer that left its requests unanswered was kept for 5 s";
  EXPECT_TRUE(a.tail() == get_block_hash(theirs[4])) << "the blocks it gave were not kept";
}

// Transactions that do not parse count against their sender: a few pass, a flood gets the
// sender banned.
TEST_F(ProtocolTest, junkTransactionsBanTheirSenderPastASmallBudget) {
  std::vector<Block> blocks = extend({chain.first()}, 5);
  ChainNode a(currency, blocks);
  auto junk = [](size_t count, uint8_t seed) {
    NOTIFY_NEW_TRANSACTIONS_request message;
    for (size_t i = 0; i < count; ++i) {
      message.txs.push_back(BinaryArray(1000, static_cast<uint8_t>(seed + i)));
    }
    return PeerFrames::frame(NOTIFY_NEW_TRANSACTIONS_ID, storeToKv(message), false);
  };
  const uint32_t height = static_cast<uint32_t>(blocks.size());
  {
    TestSupport::RawSocket peer(a.port, "127.0.0.91");
    peer.send(PeerFrames::handshake(910, height, a.tail()));
    const size_t budget = QuorvelProtocolHandler::BAD_TRANSACTIONS_PER_MINUTE;
    peer.send(junk(budget / 2, 1));
    bool closed = false;
    peer.readUntilClosed(std::chrono::milliseconds(500), closed);
    EXPECT_FALSE(closed) << "a peer was dropped for a few bad transactions";
    peer.send(junk(24, 100));
    peer.readUntilClosed(std::chrono::milliseconds(5000), closed);
    EXPECT_TRUE(closed) << "a peer flooding junk transactions was kept";
  }
  TestSupport::RawSocket again(a.port, "127.0.0.91");
  again.send(PeerFrames::handshake(911, height, a.tail()));
  bool closed = false;
  std::string answer = again.readUntilClosed(std::chrono::milliseconds(1000), closed);
  EXPECT_TRUE(closed && answer.empty()) << "the flooder was not banned";
  EXPECT_EQ(0u, a.core.get_pool_transactions_count());
}

// A peer announcing a block with 2,000 re-spends of an output the chain has spent: the
// block is refused and the peer banned, and none of its transactions stays in the pool.
TEST_F(ProtocolTest, transactionsThatCameWithARefusedBlockLeaveNoTrace) {
  std::vector<Block> blocks = extend({chain.first()}, 12);
  chain.setChain(blocks);
  AccountBase to;
  to.generate();
  const Transaction first = chain.spend({blocks[1]}, blocks, 1, currency.minimumFee(), to);
  blocks.push_back(chain.next(blocks.back(), {first}));
  Quorvel::core core(currency, logger);
  ASSERT_TRUE(core.initWithFirstBlock(blocks.front()));
  for (size_t i = 1; i < blocks.size(); ++i) {
    if (i + 1 == blocks.size()) {
      tx_verification_context tvc{};
      core.handle_incoming_tx(toBinaryArray(first), tvc, false);
      ASSERT_TRUE(tvc.addedToPool);
    }
    block_verification_context bvc{};
    core.handle_incoming_block(blocks[i], bvc, false, false);
    ASSERT_TRUE(bvc.addedToMainChain) << "block " << i;
  }
  std::vector<Transaction> respends;
  NOTIFY_NEW_BLOCK_request request;
  for (size_t i = 0; i < 2000; ++i) {
    AccountBase receiver;
    receiver.generate();
    respends.push_back(chain.spend({blocks[1]}, blocks, 2, currency.minimumFee(), receiver));
    request.b.txs.push_back(toBinaryArray(respends.back()));
  }
  request.b.block = toBinaryArray(chain.next(blocks.back(), respends));
  request.current_blockchain_height = static_cast<uint32_t>(blocks.size() + 1);

  System::Dispatcher dispatcher;
  QuorvelProtocolHandler handler(currency, dispatcher, core, nullptr, logger);
  QuorvelConnectionContext context;
  context.m_state = QuorvelConnectionContext::state_normal;
  BinaryArray out;
  bool handled = false;
  handler.handleCommand(true, NOTIFY_NEW_BLOCK_ID, storeToKv(request), out, context, handled);
  EXPECT_TRUE(handled);
  EXPECT_TRUE(context.m_ban);
  EXPECT_EQ(blocks.size(), core.get_current_blockchain_height());
  EXPECT_EQ(0u, core.get_pool_transactions_count());
  EXPECT_FALSE(core.isKeyImageSpentInPool(boost::get<KeyInput>(first.inputs[0]).spentKeyImage));
}

}  // namespace

namespace {

// Each command's message can need only so much: a transactions or block message what a block
// can hold, an id list its bound in ids. A frame declaring more is refused from its header, and
// its sender banned, before any of the body is read; a block answer may use the whole frame.
TEST_F(ProtocolTest, messagesLargerThanTheirCommandCanNeedAreRefused) {
  std::vector<Block> blocks = extend({chain.first()}, 3);
  NodeServer::Limits limits = ChainNode::defaultLimits();
  limits.timedSyncInterval = std::chrono::seconds(5);  // nobody goes idle within the test
  ChainNode a(currency, blocks, {}, {}, 0, limits);
  const uint32_t height = static_cast<uint32_t>(blocks.size());
  const uint64_t blockHolds = currency.upperLimitParameter();
  const uint64_t ids = sizeof(Crypto::Hash);
  auto headerOnly = [](uint32_t command, uint64_t declared) {
    // The header and a little of the body: the rest never comes.
    return PeerFrames::frame(command, BinaryArray(1000, 1), false, declared);
  };
  // A pool request names what the asking peer has; the ids one request may make us look up are
  // bounded like every other list, at 10,000.
  auto poolRequest = [](size_t count) {
    NOTIFY_REQUEST_TX_POOL_request pool;
    pool.txs.resize(count);
    for (size_t i = 0; i < count; ++i) {
      std::memcpy(pool.txs[i].data, &i, sizeof(i));
    }
    return PeerFrames::frame(NOTIFY_REQUEST_TX_POOL_ID, storeToKv(pool), false);
  };
  auto junkTransaction = [](size_t size) {
    NOTIFY_NEW_TRANSACTIONS_request message;
    message.txs.push_back(BinaryArray(size, 0x11));
    return PeerFrames::frame(NOTIFY_NEW_TRANSACTIONS_ID, storeToKv(message), false);
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool refused;
  };
  const Case cases[] = {
      {"transactions beyond a block", headerOnly(NOTIFY_NEW_TRANSACTIONS_ID, 3 * blockHolds), true},
      {"96 MB of transactions", headerOnly(NOTIFY_NEW_TRANSACTIONS_ID, 96 * 1000 * 1000), true},
      {"a block beyond a block", headerOnly(NOTIFY_NEW_BLOCK_ID, 3 * blockHolds), true},
      {"a chain request beyond its ids",
       headerOnly(NOTIFY_REQUEST_CHAIN_ID, 2 * QuorvelProtocolHandler::MAX_CHAIN_IDS * ids), true},
      {"a pool request beyond its ids",
       headerOnly(NOTIFY_REQUEST_TX_POOL_ID, 2 * QuorvelProtocolHandler::MAX_POOL_IDS * ids), true},
      {"a pool request of 10,001 ids", poolRequest(10001), true},
      {"a pool request of 10,000 ids", poolRequest(10000), false},
      {"an unknown command of a megabyte", headerOnly(4242, 1024 * 1024), true},
      // A block answer holds what we ask for, our byte target, or one block with its
      // transactions when that alone is larger: no more.
      {"a block answer of 8 MB", headerOnly(NOTIFY_RESPONSE_GET_OBJECTS_ID, 8 * 1000 * 1000), true},
      {"a block answer beyond one block", headerOnly(NOTIFY_RESPONSE_GET_OBJECTS_ID, 3 * blockHolds), true},
      {"a block answer of one block with its transactions",
       headerOnly(NOTIFY_RESPONSE_GET_OBJECTS_ID, 2 * blockHolds), false},
      {"transactions a block can hold", headerOnly(NOTIFY_NEW_TRANSACTIONS_ID, blockHolds), false},
      // Whole messages above 1 MiB, parsed on a thread of their own: junk is a malformed message,
      // a transaction that does not parse is one bad transaction.
      {"a junk block answer of 2 MB",
       PeerFrames::frame(NOTIFY_RESPONSE_GET_OBJECTS_ID, BinaryArray(2 * 1000 * 1000, 0x5a), false), true},
      {"a junk transaction of 1.5 MB", junkTransaction(1500 * 1000), false},
  };
  int source = 10;
  for (const auto& c : cases) {
    const std::string address = "127.0.1." + std::to_string(source++);
    {
      TestSupport::RawSocket peer(a.port, address.c_str());
      ASSERT_TRUE(peer.send(PeerFrames::handshake(1000 + source, height, a.tail())));
      peer.send(c.bytes);
      bool closed = false;
      peer.readUntilClosed(std::chrono::milliseconds(c.refused ? 5000 : 1000), closed);
      EXPECT_EQ(c.refused, closed) << c.name;
    }
    if (c.refused) {
      TestSupport::RawSocket again(a.port, address.c_str());
      again.send(PeerFrames::handshake(2000 + source, height, a.tail()));
      bool closed = false;
      std::string answer = again.readUntilClosed(std::chrono::milliseconds(1000), closed);
      EXPECT_TRUE(closed && answer.empty()) << c.name << ": the sender was not banned";
    }
  }
}

// A node's block answers and chain entries are read ahead of bodies nobody asked for, so bodies
// that stall at the turn neither hold up a sync nor make the node drop the peer it asked (its
// request time-out does not run while the answer waits).
TEST_F(ProtocolTest, answersAreReadAheadOfStalledBodiesNobodyAskedFor) {
  std::vector<Block> blocks = extend({chain.first()}, 30);
  NodeServer::Limits limits = ChainNode::defaultLimits();
  limits.timedSyncInterval = std::chrono::seconds(5);  // a stalled body holds the turn for 11 s
  limits.requestTimeout = std::chrono::milliseconds(1500);
  limits.frameShareBytes = 1024;  // the chain entry and the block answer take turns
  ChainNode b(currency, {blocks.front()}, {}, {}, 0, limits);
  std::vector<std::unique_ptr<TestSupport::RawSocket>> announcers;
  for (int i = 0; i < 3; ++i) {
    const std::string address = "127.0.2." + std::to_string(1 + i);
    announcers.emplace_back(new TestSupport::RawSocket(b.port, address.c_str()));
    ASSERT_TRUE(announcers.back()->send(
        PeerFrames::handshake(3000 + i, 1, b.tail()) +
        PeerFrames::frame(NOTIFY_NEW_BLOCK_ID, BinaryArray(10000, 1), false, 1000 * 1000)));
  }
  ASSERT_TRUE(ChainNode::waitFor([&] {
    return b.thread->call([&] { return b.server->getReceivingBytes(); }) >= 10000;
  })) << "no stalled body holds the turn";
  // A dials B and is asked for its longer chain.
  ChainNode a(currency, blocks, {b.port});
  EXPECT_TRUE(ChainNode::waitFor([&] { return b.tail() == a.tail(); }, 9))
      << "the sync waited behind bodies nobody asked for";
}

// A peer that claims a chain we lack and then trickles its answer to our request holds up no other
// peer's download: an answer larger than what we ask for is refused at its header (its sender
// banned), and one within it is read beside the others' answers, whose blocks come in answers of
// their own size.
TEST_F(ProtocolTest, aPeerTricklingItsAnswerHoldsUpNoOtherPeersDownload) {
  std::vector<Block> blocks{chain.first()};
  for (int i = 0; i < 200; ++i) {
    blocks.push_back(chain.next(blocks.back(), {}, 1, 0, 22000));  // 200 of them: above 4 MiB
  }
  struct Case {
    const char* name;
    uint64_t declared;  // the trickled answer's size in its header
    bool banned;
  };
  const Case cases[] = {
      {"an answer of 100 MB", 100 * 1000 * 1000, true},
      {"an answer of one large block's size", 4 * 1000 * 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeServer::Limits limits = ChainNode::defaultLimits();
    limits.timedSyncInterval = std::chrono::seconds(5);
    ChainNode a(currency, {blocks.front()}, {}, {}, 0, limits);
    TestSupport::RawSocket trickler(a.port, "127.0.3.1");
    Crypto::Hash claimed;
    claimed.data[0] = 0x77;
    ASSERT_TRUE(trickler.send(PeerFrames::handshake(4000, static_cast<uint32_t>(blocks.size()) + 50, claimed)));
    PeerFrames::ReceivedFrame frame;
    ASSERT_TRUE(PeerFrames::readUntilCommand(trickler.get(), NOTIFY_REQUEST_CHAIN_ID, frame, std::chrono::seconds(5)))
        << "the node did not ask the peer claiming a chain it lacks";
    NOTIFY_RESPONSE_CHAIN_ENTRY_request entry;
    entry.start_height = 0;
    entry.total_height = static_cast<uint32_t>(blocks.size());
    for (const Block& b : blocks) {
      entry.m_block_ids.push_back(get_block_hash(b));
    }
    ASSERT_TRUE(trickler.send(PeerFrames::frame(NOTIFY_RESPONSE_CHAIN_ENTRY_ID, storeToKv(entry), false)));
    ASSERT_TRUE(PeerFrames::readUntilCommand(trickler.get(), NOTIFY_REQUEST_GET_OBJECTS_ID, frame, std::chrono::seconds(5)));
    // The answer's header, then 20 KiB/s of its body, above the least frame rate.
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
      trickler.send(PeerFrames::frame(NOTIFY_RESPONSE_GET_OBJECTS_ID, BinaryArray(2048, 1), false, c.declared));
      while (!stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!trickler.send(std::string(2048, '\x01'))) {
          break;
        }
      }
    });
    ChainNode b(currency, blocks, {a.port});
    const bool synced = ChainNode::waitFor([&] { return a.tail() == b.tail(); }, 20 * QUORVEL_TIME_FACTOR);
    stop = true;
    trickle.join();
    EXPECT_TRUE(synced) << "at height " << a.core.get_current_blockchain_height() << " of " << blocks.size()
                        << ": the download from the honest peer waited behind the trickled answer";
    EXPECT_EQ(c.banned, a.thread->call([&] { return a.server->isBanned(0x0103007f); }));
  }
}

}  // namespace

namespace {

// A key-value storage holding beside the fields of a record one member `x`: an array of `count`
// one-byte integers, the densest value a body can carry.
BinaryArray withByteArray(uint64_t count) {
  KvJsonTests::KvBytes data;
  data.header().packed(1).entry("x", 0x84).packed(count, 4).raw(std::string(count, '\x07'));
  return BinaryArray(data.data.begin(), data.data.end());
}

struct ParseOutcome {
  bool refused = false;
  std::string error;
  size_t items = 0;
  size_t peakBytes = 0;  // allocated at once during the parse, above the level before it
};

template <typename T>
ParseOutcome parseCounting(const BinaryArray& body, size_t (*items)(const T&)) {
  ParseOutcome outcome;
  KvJsonTests::resetAllocationStats();
  try {
    T record;
    loadFromKv(record, body);
    outcome.items = items(record);
  } catch (const std::runtime_error& e) {
    outcome.refused = true;
    outcome.error = e.what();
  }
  outcome.peakBytes = KvJsonTests::allocationStats().peak;
  return outcome;
}

size_t transactionCount(const NOTIFY_NEW_TRANSACTIONS_request& r) {
  return r.txs.size();
}
size_t blockTransactionCount(const NOTIFY_NEW_BLOCK_request& r) {
  return r.b.txs.size();
}
size_t answerItemCount(const NOTIFY_RESPONSE_GET_OBJECTS_request& r) {
  size_t count = r.blocks.size();
  for (const auto& entry : r.blocks) {
    count += entry.txs.size();
  }
  return count;
}

// A message's parsed form is bounded by its body (twice it, and 1 MiB for names and small
// fields): a body of one-byte integers, empty strings or one-member sections is refused before
// its parse takes that memory, while honest messages at their commands' limits, made of the
// smallest items an honest node sends (transactions of 128 bytes: a key image, an output key
// and a signature; blocks of 80), parse whole. The peak counts the parsed form and the record.
TEST_F(ProtocolTest, aMessagesParsedFormStaysWithinItsBodysBound) {
  Quorvel::core core(currency, logger);
  ASSERT_TRUE(core.initWithFirstBlock(chain.first()));
  System::Dispatcher dispatcher;
  QuorvelProtocolHandler handler(currency, dispatcher, core, nullptr, logger);
  const size_t blockMessage = handler.maxMessageBytes(NOTIFY_NEW_BLOCK_ID);
  const size_t transactionsMessage = handler.maxMessageBytes(NOTIFY_NEW_TRANSACTIONS_ID);
  const size_t header = 64;  // storage header, names and lengths around the items

  NOTIFY_NEW_TRANSACTIONS_request smallest;
  while ((smallest.txs.size() + 1) * (128 + 2) + header <= transactionsMessage) {
    smallest.txs.push_back(BinaryArray(128, static_cast<uint8_t>(smallest.txs.size())));
  }
  NOTIFY_NEW_BLOCK_request block;
  block.b.block = BinaryArray(80, 1);
  while ((block.b.txs.size() + 1) * (128 + 2) + 80 + header <= blockMessage) {
    block.b.txs.push_back(BinaryArray(128, static_cast<uint8_t>(block.b.txs.size())));
  }
  NOTIFY_RESPONSE_GET_OBJECTS_request answer;
  for (size_t i = 0; i < QuorvelProtocolHandler::BLOCKS_PER_REQUEST; ++i) {
    block_complete_entry entry;
    entry.block = BinaryArray(80, static_cast<uint8_t>(i));
    entry.txs.assign(150, BinaryArray(128, static_cast<uint8_t>(i)));
    answer.blocks.push_back(entry);
  }
  NOTIFY_NEW_TRANSACTIONS_request emptyStrings;
  emptyStrings.txs.resize(transactionsMessage - header);
  KvJsonTests::KvBytes sections;
  const uint64_t sectionCount = 4 * 1000 * 1000;
  sections.header().packed(1).entry("blocks", 0x8C).packed(sectionCount, 4);
  for (uint64_t i = 0; i < sectionCount; ++i) {
    sections.packed(1).entry("", 8).bytes({1});
  }
  // Members are charged one by one, not ahead like an array: refused part way.
  KvJsonTests::KvBytes members;
  const uint32_t memberCount = 1000 * 1000;
  members.header().packed(memberCount, 4);
  for (uint32_t i = 0; i < memberCount; ++i) {
    members.entry(std::string{char(i >> 16), char(i >> 8), char(i)}, 8).bytes({1});
  }

  struct Case {
    const char* name;
    BinaryArray body;
    ParseOutcome (*parse)(const BinaryArray&);
    bool refused;
    size_t items;
  };
  auto transactions = [](const BinaryArray& b) {
    return parseCounting<NOTIFY_NEW_TRANSACTIONS_request>(b, transactionCount);
  };
  auto blocks = [](const BinaryArray& b) {
    return parseCounting<NOTIFY_NEW_BLOCK_request>(b, blockTransactionCount);
  };
  auto answers = [](const BinaryArray& b) {
    return parseCounting<NOTIFY_RESPONSE_GET_OBJECTS_request>(b, answerItemCount);
  };
  const std::vector<Case> cases = {
      {"a block message of one-byte integers", withByteArray(blockMessage - header), blocks, true, 0},
      {"a block answer of 25 MB of one-byte integers", withByteArray(25 * 1000 * 1000), answers, true, 0},
      {"transactions that are empty strings", storeToKv(emptyStrings), transactions, true, 0},
      {"a block answer of 4 million one-member sections",
       BinaryArray(sections.data.begin(), sections.data.end()), answers, true, 0},
      {"a block message of a million small members", BinaryArray(members.data.begin(), members.data.end()),
       blocks, true, 0},
      {"transactions at their limit, of 128 bytes each", storeToKv(smallest), transactions, false,
       smallest.txs.size()},
      {"a block at its limit, with transactions of 128 bytes", storeToKv(block), blocks, false,
       block.b.txs.size()},
      {"a block answer of 200 blocks of 80 bytes with 150 transactions each", storeToKv(answer), answers,
       false, 200 * 151},
  };
  for (const auto& c : cases) {
    if (!c.refused) {
      ASSERT_LE(c.body.size(), c.parse == answers ? LevinProtocol::MAX_BODY_SIZE : blockMessage) << c.name;
    }
    ParseOutcome outcome = c.parse(c.body);
    EXPECT_EQ(c.refused, outcome.refused) << c.name << ": " << outcome.error;
    EXPECT_EQ(c.items, outcome.items) << c.name;
    // The parsed form within its bound, and the record read from it about the body's size.
    const size_t bound = maxParsedBytes(c.body.size()) + (c.refused ? 0 : 2 * c.body.size());
    EXPECT_LE(outcome.peakBytes, bound)
        << c.name << ": " << outcome.peakBytes << " bytes at once for a body of " << c.body.size();
  }
}

}  // namespace

namespace {

// A node that stops (or drops the peer) while a large message is parsed aside stops waiting at
// once: the parse is abandoned, not run to the end of the body, and the peer is not banned for
// it. The peak counts what the parse took before it stopped.
TEST_F(ProtocolTest, aParseTheNodeStopsWaitingForIsAbandoned) {
  Quorvel::core core(currency, logger);
  ASSERT_TRUE(core.initWithFirstBlock(chain.first()));
  System::Dispatcher dispatcher;
  QuorvelProtocolHandler handler(currency, dispatcher, core, nullptr, logger);
  NOTIFY_RESPONSE_GET_OBJECTS_request answer;
  answer.txs.assign(20 * 1000 * 1000 / 130, BinaryArray(128, 0x33));
  const BinaryArray body = storeToKv(answer);
  answer.txs.clear();
  answer.txs.shrink_to_fit();

  QuorvelConnectionContext context;
  context.m_state = QuorvelConnectionContext::state_synchronizing;
  bool interrupted = false;
  std::string failure;
  System::NativeContext* parsing = nullptr;
  KvJsonTests::resetAllocationStats();
  {
    System::ContextGroup group(dispatcher);
    group.spawn([&] {
      parsing = dispatcher.getCurrentContext();
      BinaryArray out;
      bool handled = false;
      try {
        handler.handleCommand(true, NOTIFY_RESPONSE_GET_OBJECTS_ID, body, out, context, handled);
      } catch (const System::InterruptedException&) {
        interrupted = true;
      } catch (const std::exception& e) {
        failure = e.what();
      }
    });
    // Runs once the first context waits for its parse, as a stopping server interrupts its readers.
    group.spawn([&] { dispatcher.interrupt(parsing); });
    group.wait();
  }
  EXPECT_TRUE(interrupted) << "the parse was not given up: " << failure;
  EXPECT_FALSE(context.m_ban);
  const size_t peak = KvJsonTests::allocationStats().peak;
  // The whole parse takes over twice the body; an abandoned one what it held at its last check.
  EXPECT_LT(peak, body.size() / 2) << "the parse went on to take " << peak
                                   << " bytes after the wait was given up";
}

// A thread to parse a large message that cannot be started (here the process's own limit on
// threads) is a limit of ours: the connection is dropped and the peer is not banned. Run in a
// child process, which gives up root (a limit root ignores) and then allows no new thread. A
// junk message with a thread to parse it on still bans its sender (the size table above).
TEST_F(ProtocolTest, aParsingThreadThatCannotStartDropsThePeerWithoutABan) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer needs threads of its own in the child";
#else
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  const BinaryArray junk(2 * 1000 * 1000, 0x5a);
  auto child = [&] {
    Quorvel::core core(currency, logger);
    core.initWithFirstBlock(chain.first());
    System::Dispatcher dispatcher;
    QuorvelProtocolHandler handler(currency, dispatcher, core, nullptr, logger);
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                           setresuid(65534, 65534, 65534) != 0)) {
      std::fprintf(stderr, "could not give up root\n");
      std::_Exit(2);
    }
    struct rlimit none {
      1, 1
    };
    setrlimit(RLIMIT_NPROC, &none);
    QuorvelConnectionContext context;
    context.m_state = QuorvelConnectionContext::state_synchronizing;
    BinaryArray out;
    bool handled = false;
    try {
      handler.handleCommand(true, NOTIFY_RESPONSE_GET_OBJECTS_ID, junk, out, context, handled);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "the message threw: %s\n", e.what());
      std::_Exit(1);
    }
    bool dropped = handled && context.m_state == QuorvelConnectionContext::state_shutdown;
    std::fprintf(stderr, "dropped %d banned %d\n", dropped ? 1 : 0, context.m_ban ? 1 : 0);
    std::_Exit(dropped && !context.m_ban ? 0 : 1);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "dropped 1 banned 0");
#endif
}

}  // namespace

namespace {

// A peer-to-peer server stand-in: keeps what the handler sends to the peer.
class RecordingEndpoint : public IP2pEndpoint {
public:
  void relayNotifyToAll(uint32_t, const BinaryArray&, const boost::uuids::uuid*) override {}
  bool invokeNotifyToPeer(uint32_t command, const BinaryArray& body,
                          const QuorvelConnectionContext&) override {
    sent.push_back({command, body});
    if (command == NOTIFY_REQUEST_GET_OBJECTS_ID) {
      objectRequests.emplace_back();
      loadFromKv(objectRequests.back(), body);
    }
    return true;
  }
  size_t getConnectionsCount() override { return 1; }
  void dropConnection(QuorvelConnectionContext&, bool) override {}
  void forEachConnection(const std::function<void(QuorvelConnectionContext&, uint64_t)>&) override {}
  void externalRelayNotifyToAll(uint32_t, const BinaryArray&, const boost::uuids::uuid*) override {}

  // The commands sent since the last call, in order; forgets them.
  std::vector<uint32_t> takeCommands() {
    std::vector<uint32_t> commands;
    for (const auto& message : sent) {
      commands.push_back(message.first);
    }
    sent.clear();
    return commands;
  }

  std::vector<std::pair<uint32_t, BinaryArray>> sent;
  // The object requests not answered yet by the test, oldest first (answers come in that order).
  std::deque<NOTIFY_REQUEST_GET_OBJECTS_request> objectRequests;
};

bool contains(const std::vector<uint32_t>& commands, uint32_t command) {
  return std::find(commands.begin(), commands.end(), command) != commands.end();
}

// One node's core and protocol handler, driven by hand on the test's thread as one peer's
// connection would drive them; the core keeps alternatives only within `alternativeWindow`
// blocks of its top.
struct HandlerWithOnePeer {
  static CoreSettings settings(uint32_t alternativeWindow) {
    CoreSettings value;
    value.alternativeWindow = alternativeWindow;
    return value;
  }

  HandlerWithOnePeer(const Currency& currency, const std::vector<Block>& chain, uint32_t alternativeWindow)
      : core(currency, logger, std::unique_ptr<IBlockchainStorage>(new MemoryBlockchainStorage()),
             settings(alternativeWindow)),
        handler(currency, dispatcher, core, &endpoint, logger) {
    EXPECT_TRUE(core.initWithFirstBlock(chain.front()));
    for (size_t i = 1; i < chain.size(); ++i) {
      add(chain[i]);
      EXPECT_TRUE(core.get_tail_id() == get_block_hash(chain[i])) << "block " << i;
    }
    context.m_peer_id = 1;
  }

  void add(const Block& block) {
    block_verification_context bvc{};
    core.handle_incoming_block(block, bvc, false, false);
  }

  uint32_t height() { return core.get_current_blockchain_height(); }

  void sync(uint32_t height, const Crypto::Hash& top, bool initial) {
    EXPECT_TRUE(handler.processSyncData(CORE_SYNC_DATA{height, top}, context, initial));
  }

  template <typename T>
  void receive(uint32_t command, const T& record) {
    BinaryArray out;
    bool handled = false;
    handler.handleCommand(true, command, storeToKv(record), out, context, handled);
    EXPECT_TRUE(handled);
  }

  // The answer of a peer at `peerHeight` to the oldest block request it has not answered, from the
  // blocks it has (those it lacks are missed); the request counts as answered.
  NOTIFY_RESPONSE_GET_OBJECTS_request answer(const std::map<Crypto::Hash, Block>& peerBlocks,
                                             uint32_t peerHeight) {
    NOTIFY_RESPONSE_GET_OBJECTS_request response;
    response.current_blockchain_height = peerHeight;
    if (endpoint.objectRequests.empty()) {
      ADD_FAILURE() << "no block request to answer";
      return response;
    }
    const NOTIFY_REQUEST_GET_OBJECTS_request request = endpoint.objectRequests.front();
    endpoint.objectRequests.pop_front();
    for (const Crypto::Hash& id : request.blocks) {
      auto block = peerBlocks.find(id);
      if (block == peerBlocks.end()) {
        response.missed_ids.push_back(id);
        continue;
      }
      block_complete_entry entry;
      entry.block = toBinaryArray(block->second);
      response.blocks.push_back(entry);
    }
    return response;
  }

  // The peer's chain entry for its blocks `ids` from `startHeight`, of a chain `total` long.
  void chainEntry(const std::vector<Crypto::Hash>& ids, uint32_t startHeight, uint32_t total) {
    NOTIFY_RESPONSE_CHAIN_ENTRY_request entry;
    entry.start_height = startHeight;
    entry.total_height = total;
    entry.m_block_ids = ids;
    receive(NOTIFY_RESPONSE_CHAIN_ENTRY_ID, entry);
  }

  CoreTests::NullLogger logger;
  Quorvel::core core;
  System::Dispatcher dispatcher;
  RecordingEndpoint endpoint;
  QuorvelProtocolHandler handler;
  QuorvelConnectionContext context;
};

// A peer's branch that our core does not keep for its own limits is no fault of the peer: the
// download ends without a ban and the branch is not fetched from it again, even when the peer
// asks to be heard again. A peer that sends blocks that break the chain is still banned.
TEST_F(ProtocolTest, aBranchOurCoreDoesNotKeepEndsItsDownloadWithoutABanAndIsNotFetchedAgain) {
  const uint32_t window = 10;
  const std::vector<Block> ours = extend({chain.first()}, 40);  // top at height 40
  struct Case {
    const char* name;
    size_t forkHeight;
    // The ids the peer's chain entry names after the fork block, and the blocks it has.
    std::function<std::vector<Block>()> branch;
    // What happens to our node between the chain entry and the blocks.
    std::function<void(HandlerWithOnePeer&, const std::vector<Block>&)> meanwhile;
    bool banned;
  };
  const std::vector<Case> cases = {
      {"a branch forking deeper below our top than alternatives are kept", 12,
       [&] {
         return extend({ours.begin(), ours.begin() + 13}, 60, 1);
       },
       nullptr, false},
      {"a branch whose kept block our core let go before the rest came", 35,
       [&] {
         return extend({ours.begin(), ours.begin() + 36}, 5, 2);
       },
       [&](HandlerWithOnePeer& node, const std::vector<Block>& branch) {
         // Our chain grows by more than the window from elsewhere: the branch's first block,
         // taken before the chain entry, is dropped as too deep.
         for (const Block& b : extend(ours, window, 3)) {
           node.add(b);
         }
         EXPECT_FALSE(node.core.have_block(get_block_hash(branch[36])));
       },
       false},
      {"a block whose parent the peer never named", 40,
       [&] {
         std::vector<Block> branch = extend(ours, 3, 4);
         branch.erase(branch.end() - 2);  // the entry skips a block
         return branch;
       },
       nullptr, true},
      {"a block below the alternatives' window whose base input names another height", 12,
       [&] {
         std::vector<Block> branch(ours.begin(), ours.begin() + 13);
         Block misplaced = chain.next(branch.back());
         boost::get<BaseInput>(misplaced.baseTransaction.inputs[0]).height += 1;
         branch.push_back(misplaced);
         return branch;
       },
       nullptr, true},
      {"a block that pays itself more than the reward", 40,
       [&] {
         std::vector<Block> branch = ours;
         Block greedy = chain.next(ours.back());
         greedy.baseTransaction.outputs[0].amount += 1;
         branch.push_back(greedy);
         return branch;
       },
       nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandlerWithOnePeer node(currency, ours, window);
    const std::vector<Block> branch = c.branch();
    std::map<Crypto::Hash, Block> peerBlocks;
    for (const Block& b : branch) {
      peerBlocks.emplace(get_block_hash(b), b);
    }
    if (c.meanwhile) {
      node.add(branch[c.forkHeight + 1]);  // taken before the peer comes
    }
    const uint32_t claimed = std::max<uint32_t>(static_cast<uint32_t>(branch.size()), node.height());
    node.sync(claimed, get_block_hash(branch.back()), true);
    ASSERT_TRUE(contains(node.endpoint.takeCommands(), NOTIFY_REQUEST_CHAIN_ID));
    NOTIFY_RESPONSE_CHAIN_ENTRY_request entry;
    entry.start_height = static_cast<uint32_t>(c.forkHeight);
    entry.total_height = claimed;
    for (size_t i = c.forkHeight; i < branch.size(); ++i) {
      entry.m_block_ids.push_back(get_block_hash(branch[i]));
    }
    node.receive(NOTIFY_RESPONSE_CHAIN_ENTRY_ID, entry);
    ASSERT_FALSE(node.context.m_ban);
    NOTIFY_RESPONSE_GET_OBJECTS_request blocks = node.answer(peerBlocks, claimed);
    ASSERT_FALSE(blocks.blocks.empty()) << "the node asked for no blocks";
    node.endpoint.sent.clear();
    if (c.meanwhile) {
      c.meanwhile(node, branch);
    }
    const Crypto::Hash tail = node.core.get_tail_id();
    node.receive(NOTIFY_RESPONSE_GET_OBJECTS_ID, blocks);
    EXPECT_EQ(c.banned, node.context.m_ban);
    if (c.banned) {
      continue;
    }
    EXPECT_TRUE(node.core.get_tail_id() == tail) << "the node took the branch";
    EXPECT_EQ(QuorvelConnectionContext::state_normal, node.context.m_state);
    EXPECT_EQ(0u, node.context.m_awaiting_since_ns) << "an answer is still awaited from the peer";
    EXPECT_TRUE(node.endpoint.takeCommands().empty()) << "the node asked the peer for more of the branch";

    // The peer's next timed syncs tell the same top, whatever height they claim: nothing is asked.
    node.sync(claimed, get_block_hash(branch.back()), false);
    node.sync(claimed + 7, get_block_hash(branch.back()), false);
    EXPECT_TRUE(node.endpoint.takeCommands().empty()) << "the node asked again for the same chain";
    // The peer's top changed (to one it makes up, at no cost): the node asks which blocks it has
    // now. The peer names the same branch, short of that top: its blocks are fetched again (the
    // branch might now be heavier), our core keeps them no more than before, and the download ends
    // as before, without a ban. The new top is left in turn.
    Crypto::Hash grown;
    grown.data[0] = 0x42;
    const uint32_t later = std::max(claimed, node.height()) + 5;
    node.sync(later, grown, false);
    ASSERT_TRUE(contains(node.endpoint.takeCommands(), NOTIFY_REQUEST_CHAIN_ID))
        << "the node no longer hears a peer whose top changed";
    entry.total_height = later;
    node.receive(NOTIFY_RESPONSE_CHAIN_ENTRY_ID, entry);
    ASSERT_FALSE(node.context.m_ban);
    ASSERT_EQ(1u, node.endpoint.objectRequests.size()) << "the branch was not fetched again";
    node.endpoint.sent.clear();
    node.receive(NOTIFY_RESPONSE_GET_OBJECTS_ID, node.answer(peerBlocks, later));
    EXPECT_FALSE(node.context.m_ban);
    EXPECT_TRUE(node.core.get_tail_id() == tail) << "the node took the branch";
    EXPECT_EQ(QuorvelConnectionContext::state_normal, node.context.m_state);
    EXPECT_EQ(0u, node.context.m_awaiting_since_ns) << "an answer is still awaited from the peer";
    EXPECT_TRUE(node.endpoint.takeCommands().empty()) << "the node asked the peer for more of the branch";
    node.sync(later, grown, false);
    node.sync(later + 3, grown, false);
    EXPECT_TRUE(node.endpoint.takeCommands().empty()) << "the node asked again for the same chain";
  }
}

// Chains are judged by work, not by the height a peer claims: a peer whose top we lack is fetched
// from whatever height it claims (a shorter chain may be the heavier one), from the handshake, a
// timed sync or a block announced on it; a peer whose top is on our chain is not.
TEST_F(ProtocolTest, aPeerIsFetchedFromWheneverItsTopIsUnknownWhateverHeightItClaims) {
  const std::vector<Block> ours = extend({chain.first()}, 30);
  const std::vector<Block> theirs = extend({ours.begin(), ours.begin() + 2}, 40, 1);
  const uint32_t height = static_cast<uint32_t>(ours.size());
  struct Case {
    const char* name;
    bool announced;  // else told in the handshake
    int32_t offset;  // the peer's claimed height against ours
    bool onOurChain;  // the peer's top is a block of our chain
    bool fetched;
  };
  const Case cases[] = {
      {"a shorter chain in the handshake", false, -1, false, true},
      {"a much shorter chain in the handshake", false, -25, false, true},
      {"another branch of equal height in the handshake", false, 0, false, true},
      {"a longer chain in the handshake", false, 1, false, true},
      {"a peer behind us on our chain", false, -5, true, false},
      {"a block of a shorter chain", true, -1, false, true},
      {"a block making the peer's chain as long as ours", true, 0, false, true},
      {"a block making the peer's chain longer", true, 1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandlerWithOnePeer node(currency, ours, 0);
    const uint32_t claimed = static_cast<uint32_t>(static_cast<int32_t>(height) + c.offset);
    if (c.announced) {
      node.sync(height - 5, node.core.getBlockIdByHeight(height - 6), true);  // behind us on our chain
      node.endpoint.takeCommands();
      NOTIFY_NEW_BLOCK_request block;
      block.b.block = toBinaryArray(theirs[20]);  // its parent is unknown here
      block.current_blockchain_height = claimed;
      node.receive(NOTIFY_NEW_BLOCK_ID, block);
    } else {
      node.sync(claimed, c.onOurChain ? get_block_hash(ours[claimed - 1]) : get_block_hash(theirs[claimed - 1]), true);
    }
    EXPECT_FALSE(node.context.m_ban);
    const std::vector<uint32_t> sent = node.endpoint.takeCommands();
    EXPECT_EQ(c.fetched, contains(sent, NOTIFY_REQUEST_CHAIN_ID));
    if (!c.fetched) {
      // Its timed syncs do not start it either.
      node.sync(claimed, get_block_hash(ours[claimed - 1]), false);
      EXPECT_FALSE(contains(node.endpoint.takeCommands(), NOTIFY_REQUEST_CHAIN_ID));
      EXPECT_EQ(QuorvelConnectionContext::state_normal, node.context.m_state);
    }
  }
}

// Both sides size block answers by bytes: the answering node sends the blocks asked for in order
// up to its byte target (never none), and the asking node asks again for those that did not come,
// so no answer takes longer than a timed-sync interval to leave on the slowest link supported.
TEST_F(ProtocolTest, blockAnswersAreSizedByBytesAndWhatDidNotComeIsAskedAgain) {
  const size_t blockBytes = 18000;
  std::vector<Block> ours{chain.first()};
  for (int i = 0; i < 30; ++i) {
    ours.push_back(chain.next(ours.back(), {}, 1, 0, blockBytes));
  }
  // The answering side.
  {
    HandlerWithOnePeer node(currency, ours, 0);
    NOTIFY_REQUEST_GET_OBJECTS_request request;
    for (size_t i = 1; i < ours.size(); ++i) {
      request.blocks.push_back(get_block_hash(ours[i]));
    }
    node.receive(NOTIFY_REQUEST_GET_OBJECTS_ID, request);
    ASSERT_EQ(1u, node.endpoint.sent.size());
    EXPECT_LE(node.endpoint.sent[0].second.size(), BlockDownload::ANSWER_BYTES + 4096);
    NOTIFY_RESPONSE_GET_OBJECTS_request answer;
    loadFromKv(answer, node.endpoint.sent[0].second);
    ASSERT_EQ(BlockDownload::ANSWER_BYTES / getObjectBinarySize(ours[1]), answer.blocks.size());
    EXPECT_TRUE(answer.missed_ids.empty()) << "blocks left out for size were named missing";
    for (size_t i = 0; i < answer.blocks.size(); ++i) {
      EXPECT_EQ(toBinaryArray(ours[i + 1]), answer.blocks[i].block) << "block " << i << " out of order";
    }
    // One block larger than the target still comes, alone.
    node.endpoint.sent.clear();
    NOTIFY_REQUEST_GET_OBJECTS_request one;
    one.blocks = {get_block_hash(ours[5])};
    node.receive(NOTIFY_REQUEST_GET_OBJECTS_ID, one);
    ASSERT_EQ(1u, node.endpoint.sent.size());
    loadFromKv(answer, node.endpoint.sent[0].second);
    EXPECT_EQ(1u, answer.blocks.size());
  }
  // The asking side: answers holding at most the first three blocks asked for. What an answer left
  // out leads the next request; after the first answer each request names what the blocks' size
  // fits in one answer, several are on their way at once, blocks are taken in chain order however
  // they came, none is asked for again once it came, and the sync reaches the top without a ban.
  {
    HandlerWithOnePeer node(currency, {ours.front()}, 0);
    std::map<Crypto::Hash, Block> peerBlocks;
    for (const Block& b : ours) {
      peerBlocks.emplace(get_block_hash(b), b);
    }
    const uint32_t peerHeight = static_cast<uint32_t>(ours.size());
    node.sync(peerHeight, get_block_hash(ours.back()), true);
    ASSERT_TRUE(contains(node.endpoint.takeCommands(), NOTIFY_REQUEST_CHAIN_ID));
    std::vector<Crypto::Hash> ids;
    for (const Block& b : ours) {
      ids.push_back(get_block_hash(b));
    }
    node.chainEntry(ids, 0, peerHeight);
    std::set<Crypto::Hash> came;
    size_t mostOnTheirWay = 0;
    for (int round = 0; round < 40 && node.core.get_tail_id() != ids.back(); ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      mostOnTheirWay = std::max(mostOnTheirWay, node.endpoint.objectRequests.size());
      ASSERT_FALSE(node.endpoint.objectRequests.empty()) << "the node asked for nothing";
      const std::vector<Crypto::Hash> asked = node.endpoint.objectRequests.front().blocks;
      if (round != 0) {
        EXPECT_LE(asked.size(), BlockDownload::ANSWER_BYTES / getObjectBinarySize(ours[1]));
      }
      for (const Crypto::Hash& id : asked) {
        EXPECT_EQ(0u, came.count(id)) << "a block that came was asked for again";
      }
      NOTIFY_RESPONSE_GET_OBJECTS_request full = node.answer(peerBlocks, peerHeight);
      if (full.blocks.size() > 3) {
        full.blocks.resize(3);
      }
      for (size_t i = 0; i < full.blocks.size(); ++i) {
        came.insert(asked[i]);
      }
      const size_t before = node.endpoint.objectRequests.size();
      node.receive(NOTIFY_RESPONSE_GET_OBJECTS_ID, full);
      ASSERT_FALSE(node.context.m_ban);
      if (asked.size() > 3) {
        ASSERT_LT(before, node.endpoint.objectRequests.size()) << "nothing asked after an answer cut short";
        EXPECT_TRUE(node.endpoint.objectRequests[before].blocks.front() == asked[3])
            << "what the answer left out was not asked for first";
      }
      size_t prefix = 1;
      while (prefix < ids.size() && came.count(ids[prefix]) != 0) {
        ++prefix;
      }
      EXPECT_EQ(prefix, node.height()) << "blocks were not taken in chain order as soon as their turn came";
    }
    EXPECT_TRUE(node.core.get_tail_id() == ids.back());
    EXPECT_GE(mostOnTheirWay, 2u) << "one request on its way at a time";
    EXPECT_EQ(QuorvelConnectionContext::state_normal, node.context.m_state);
    EXPECT_EQ(0u, node.context.m_awaiting_since_ns);
  }
}

// Blocks that come ahead of one still missing wait for it within the download's room: a peer that
// leaves the first block asked for out of every answer it can makes the node hold at most
// WINDOW_BYTES of them (and one answer more), after which it is asked for that block alone; the
// requests on their way never pass MAX_REQUESTS_IN_FLIGHT, and the sync still reaches the top.
TEST_F(ProtocolTest, blocksThatComeAheadAreHeldWithinTheDownloadsRoom) {
  std::vector<Block> theirs{chain.first()};
  for (int i = 0; i < 200; ++i) {
    theirs.push_back(chain.next(theirs.back(), {}, 1, 0, 24000));
  }
  std::map<Crypto::Hash, Block> peerBlocks;
  std::vector<Crypto::Hash> ids;
  for (const Block& b : theirs) {
    peerBlocks.emplace(get_block_hash(b), b);
    ids.push_back(get_block_hash(b));
  }
  HandlerWithOnePeer node(currency, {theirs.front()}, 0);
  const uint32_t peerHeight = static_cast<uint32_t>(theirs.size());
  node.sync(peerHeight, ids.back(), true);
  ASSERT_TRUE(contains(node.endpoint.takeCommands(), NOTIFY_REQUEST_CHAIN_ID));
  node.chainEntry(ids, 0, peerHeight);
  size_t mostHeld = 0;
  size_t mostOnTheirWay = 0;
  size_t alone = 0;
  int answers = 0;
  for (; answers < 1000 && !node.endpoint.objectRequests.empty() && !node.context.m_ban; ++answers) {
    mostOnTheirWay = std::max(mostOnTheirWay, node.endpoint.objectRequests.size());
    const size_t asked = node.endpoint.objectRequests.front().blocks.size();
    alone += asked == 1 ? 1 : 0;
    NOTIFY_RESPONSE_GET_OBJECTS_request answer = node.answer(peerBlocks, peerHeight);
    if (asked > 1) {
      answer.blocks.erase(answer.blocks.begin());
    }
    if (answer.blocks.size() > BlockDownload::ANSWER_BYTES / 24000) {
      answer.blocks.resize(BlockDownload::ANSWER_BYTES / 24000);
    }
    node.receive(NOTIFY_RESPONSE_GET_OBJECTS_ID, answer);
    mostHeld = std::max(mostHeld, node.context.m_held_bytes);
  }
  EXPECT_FALSE(node.context.m_ban);
  EXPECT_TRUE(node.core.get_tail_id() == ids.back()) << "at height " << node.height() << " after " << answers;
  EXPECT_LE(mostHeld, BlockDownload::WINDOW_BYTES + BlockDownload::ANSWER_BYTES);
  EXPECT_GT(mostHeld, BlockDownload::WINDOW_BYTES / 2) << "the room was never used";
  EXPECT_LE(mostOnTheirWay, BlockDownload::MAX_REQUESTS_IN_FLIGHT);
  EXPECT_GT(alone, 0u) << "the first block missing was never asked for alone";
  EXPECT_EQ(QuorvelConnectionContext::state_normal, node.context.m_state);
}

// A peer asking for transactions gets each once, within the size of a block answer (at least
// one): one large pool transaction named 200 times comes once, and a request for many distinct
// ones comes in several answers, the asker asking again for what did not come (as for blocks);
// one we lack is missed.
TEST_F(ProtocolTest, transactionAnswersHoldEachTransactionOnceWithinTheAnswerSize) {
  const std::vector<Block> blocks = extend({chain.first()}, 30);  // the first ones spendable
  chain.setChain(blocks);
  AccountBase to;
  to.generate();
  std::vector<Transaction> pool;
  std::vector<Crypto::Hash> ids;
  for (size_t i = 1; i <= 8; ++i) {
    pool.push_back(chain.spend({blocks[i]}, blocks, 1, currency.minimumFee(), to, 1,
                               [](Transaction& tx) { tx.extra.resize(tx.extra.size() + 30000); }));
    ids.push_back(getObjectHash(pool.back()));
  }
  HandlerWithOnePeer node(currency, blocks, 0);
  for (const Transaction& tx : pool) {
    tx_verification_context tvc{};
    node.core.handle_incoming_tx(toBinaryArray(tx), tvc, false);
    ASSERT_TRUE(tvc.addedToPool);
  }
  const size_t txBytes = toBinaryArray(pool[0]).size();
  ASSERT_GT(txBytes, 30000u);
  auto ask = [&](const std::vector<Crypto::Hash>& txs, size_t& messageBytes) {
    node.endpoint.sent.clear();
    NOTIFY_REQUEST_GET_OBJECTS_request request;
    request.txs = txs;
    node.receive(NOTIFY_REQUEST_GET_OBJECTS_ID, request);
    NOTIFY_RESPONSE_GET_OBJECTS_request answer;
    EXPECT_EQ(1u, node.endpoint.sent.size());
    if (!node.endpoint.sent.empty()) {
      EXPECT_EQ(NOTIFY_RESPONSE_GET_OBJECTS_ID, node.endpoint.sent[0].first);
      messageBytes = node.endpoint.sent[0].second.size();
      loadFromKv(answer, node.endpoint.sent[0].second);
    }
    return answer;
  };
  size_t messageBytes = 0;
  // The same transaction 200 times: it comes once.
  NOTIFY_RESPONSE_GET_OBJECTS_request once = ask(std::vector<Crypto::Hash>(200, ids[0]), messageBytes);
  ASSERT_EQ(1u, once.txs.size());
  EXPECT_EQ(toBinaryArray(pool[0]), once.txs[0]);
  EXPECT_TRUE(once.missed_ids.empty());
  EXPECT_LT(messageBytes, txBytes + 4096);
  EXPECT_FALSE(node.context.m_ban);

  // Eight distinct ones (about 240 KB) and one we lack, each named twice: every answer within the
  // answer size, and asking again for what did not come brings each once.
  Crypto::Hash unknown;
  unknown.data[0] = 0x77;
  std::vector<Crypto::Hash> left = ids;
  left.push_back(unknown);
  std::map<Crypto::Hash, size_t> came;
  bool missedUnknown = false;
  int answers = 0;
  for (; answers < 10 && !left.empty(); ++answers) {
    std::vector<Crypto::Hash> request = left;
    request.insert(request.end(), left.begin(), left.end());
    NOTIFY_RESPONSE_GET_OBJECTS_request answer = ask(request, messageBytes);
    ASSERT_FALSE(answer.txs.empty() && answer.missed_ids.empty()) << "an empty answer";
    EXPECT_LE(messageBytes, BlockDownload::ANSWER_BYTES + 4096);
    for (const BinaryArray& blob : answer.txs) {
      Transaction tx;
      ASSERT_TRUE(fromBinaryArray(tx, blob));
      ++came[getObjectHash(tx)];
    }
    for (const Crypto::Hash& id : answer.missed_ids) {
      EXPECT_TRUE(id == unknown) << "a transaction we have was named missing";
      missedUnknown = missedUnknown || id == unknown;
    }
    left.erase(std::remove_if(left.begin(), left.end(),
                              [&](const Crypto::Hash& id) {
                                return came.count(id) != 0 || std::count(answer.missed_ids.begin(),
                                                                         answer.missed_ids.end(), id) != 0;
                              }),
               left.end());
  }
  EXPECT_TRUE(left.empty()) << left.size() << " transactions never came";
  EXPECT_GE(answers, 3) << "answers larger than the answer size";
  EXPECT_EQ(ids.size(), came.size());
  for (const auto& item : came) {
    EXPECT_EQ(1u, item.second) << "a transaction came more than once";
  }
  EXPECT_TRUE(missedUnknown);
  EXPECT_FALSE(node.context.m_ban);
}

// A peer that answers with the blocks it named missed, twice in a row with nothing taken between,
// lacks them (or made them up): the download ends without a ban, and that top is not fetched again
// from it until the peer's top changes. Once is no fault: a peer that moved to another branch
// meanwhile is followed there, and one that lacks only the last blocks it named gives the rest.
TEST_F(ProtocolTest, aPeerAnsweringWithTheBlocksItNamedMissedEndsItsDownloadWithoutABan) {
  const std::vector<Block> ours = extend({chain.first()}, 10);
  const std::vector<Block> theirs = extend(ours, 20, 1);
  const std::vector<Block> other = extend(ours, 22, 2);
  auto blocksOf = [](const std::vector<Block>& chain, size_t count) {
    std::map<Crypto::Hash, Block> has;
    for (size_t i = 0; i < count; ++i) {
      has.emplace(get_block_hash(chain[i]), chain[i]);
    }
    return has;
  };
  struct Case {
    const char* name;
    // The chain the peer names at each chain request (the last one for any after).
    std::vector<std::vector<Block>> named;
    std::map<Crypto::Hash, Block> has;
    Crypto::Hash tail;  // where our chain ends
    bool leftBranch;    // the download ended with the peer's top left
  };
  const std::vector<Case> cases = {
      {"a peer that answers every request with all it named missed", {theirs}, blocksOf(ours, ours.size()),
       get_block_hash(ours.back()), true},
      {"a peer that moved to another branch after its chain entry", {theirs, other},
       blocksOf(other, other.size()), get_block_hash(other.back()), false},
      {"a peer that lacks the last five blocks it named", {theirs}, blocksOf(theirs, theirs.size() - 5),
       get_block_hash(theirs[theirs.size() - 6]), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandlerWithOnePeer node(currency, ours, 0);
    const std::vector<Block>& last = c.named.back();
    const uint32_t peerHeight = static_cast<uint32_t>(last.size());
    const Crypto::Hash top = get_block_hash(last.back());
    node.sync(peerHeight, top, true);
    size_t chainRequests = 0;
    size_t chainAnswered = 0;
    int steps = 0;
    for (; steps < 40 && !node.context.m_ban; ++steps) {
      for (uint32_t command : node.endpoint.takeCommands()) {
        chainRequests += command == NOTIFY_REQUEST_CHAIN_ID ? 1 : 0;
      }
      // Answers in the order asked: object requests before the chain request that followed them.
      if (!node.endpoint.objectRequests.empty()) {
        node.receive(NOTIFY_RESPONSE_GET_OBJECTS_ID, node.answer(c.has, peerHeight));
      } else if (chainAnswered < chainRequests) {
        const std::vector<Block>& named = c.named[std::min(chainAnswered, c.named.size() - 1)];
        ++chainAnswered;
        size_t start = 0;
        while (start + 1 < named.size() && node.core.have_block(get_block_hash(named[start + 1]))) {
          ++start;
        }
        std::vector<Crypto::Hash> ids;
        for (size_t i = start; i < named.size(); ++i) {
          ids.push_back(get_block_hash(named[i]));
        }
        node.chainEntry(ids, static_cast<uint32_t>(start), static_cast<uint32_t>(named.size()));
      } else {
        break;
      }
    }
    EXPECT_FALSE(node.context.m_ban);
    EXPECT_LT(steps, 40) << "the download went on and on";
    EXPECT_LE(chainRequests, 3u) << "the peer's chain was asked for again and again";
    EXPECT_TRUE(node.core.get_tail_id() == c.tail) << "at height " << node.height();
    EXPECT_EQ(QuorvelConnectionContext::state_normal, node.context.m_state);
    EXPECT_EQ(0u, node.context.m_awaiting_since_ns) << "an answer is still awaited";
    // The same top again: fetched again only when the download did not end by leaving it.
    node.sync(peerHeight, top, false);
    EXPECT_EQ(!c.leftBranch && node.core.get_tail_id() != top, contains(node.endpoint.takeCommands(), NOTIFY_REQUEST_CHAIN_ID));
    // Another top: the peer is heard again.
    Crypto::Hash grown;
    grown.data[0] = 0x42;
    node.sync(peerHeight + 1, grown, false);
    EXPECT_TRUE(contains(node.endpoint.takeCommands(), NOTIFY_REQUEST_CHAIN_ID)) << "a peer whose top changed is not heard";
    EXPECT_FALSE(node.context.m_ban);
  }
}

// A branch that ends no heavier than ours (here one of equal work: the first chain stays) costs
// its peer no ban: the download ends, pools are exchanged, and the branch is fetched again only
// once the peer's top changes.
TEST_F(ProtocolTest, aDownloadEndingLighterCostsItsPeerNoBanAndIsNotFetchedAgainUntilItsTopChanges) {
  const std::vector<Block> ours = extend({chain.first()}, 20);
  const std::vector<Block> theirs = extend({ours.begin(), ours.begin() + 11}, 10, 1);  // as long as ours
  HandlerWithOnePeer node(currency, ours, 0);
  std::map<Crypto::Hash, Block> peerBlocks;
  for (const Block& b : theirs) {
    peerBlocks.emplace(get_block_hash(b), b);
  }
  const uint32_t peerHeight = static_cast<uint32_t>(theirs.size());
  const Crypto::Hash top = get_block_hash(theirs.back());
  node.sync(peerHeight, top, true);
  ASSERT_TRUE(contains(node.endpoint.takeCommands(), NOTIFY_REQUEST_CHAIN_ID));
  NOTIFY_RESPONSE_CHAIN_ENTRY_request entry;
  entry.start_height = 10;
  entry.total_height = peerHeight;
  for (size_t i = 10; i < theirs.size(); ++i) {
    entry.m_block_ids.push_back(get_block_hash(theirs[i]));
  }
  node.receive(NOTIFY_RESPONSE_CHAIN_ENTRY_ID, entry);
  NOTIFY_RESPONSE_GET_OBJECTS_request blocks = node.answer(peerBlocks, peerHeight);
  ASSERT_EQ(10u, blocks.blocks.size());
  node.endpoint.sent.clear();
  node.receive(NOTIFY_RESPONSE_GET_OBJECTS_ID, blocks);
  EXPECT_FALSE(node.context.m_ban);
  EXPECT_TRUE(node.core.get_tail_id() == get_block_hash(ours.back())) << "the first chain did not stay";
  EXPECT_EQ(QuorvelConnectionContext::state_normal, node.context.m_state);
  EXPECT_EQ(0u, node.context.m_awaiting_since_ns);
  const std::vector<uint32_t> sent = node.endpoint.takeCommands();
  EXPECT_TRUE(contains(sent, NOTIFY_REQUEST_TX_POOL_ID)) << "no pool exchange with the peer";
  EXPECT_FALSE(contains(sent, NOTIFY_REQUEST_CHAIN_ID));
  // The same top again, whatever height is claimed: nothing is fetched.
  node.sync(peerHeight + 3, top, false);
  EXPECT_FALSE(contains(node.endpoint.takeCommands(), NOTIFY_REQUEST_CHAIN_ID));
  // One more block on the peer's branch: its chain is fetched again (and now switched to).
  const Block next = chain.next(theirs.back());
  node.sync(peerHeight + 1, get_block_hash(next), false);
  EXPECT_TRUE(contains(node.endpoint.takeCommands(), NOTIFY_REQUEST_CHAIN_ID));
}

// A node under the node's rules (each block weighing 1, no clock), driven by hand as its peers'
// connections would drive it.
struct NodeWithPeers {
  static CoreSettings settings() {
    CoreSettings value = CoreSettings::node();
    value.fixedDifficulty = true;
    value.checkTimestamps = false;
    return value;
  }

  NodeWithPeers(const Currency& currency, const std::vector<Block>& chain)
      : core(currency, log, std::unique_ptr<IBlockchainStorage>(new MemoryBlockchainStorage()), settings()),
        handler(currency, dispatcher, core, &endpoint, log) {
    EXPECT_TRUE(core.initWithFirstBlock(chain.front()));
    for (size_t i = 1; i < chain.size(); ++i) {
      block_verification_context bvc{};
      core.handle_incoming_block(chain[i], bvc, false, false);
      EXPECT_TRUE(bvc.addedToMainChain) << "block " << i;
    }
  }

  // A peer with `branch` (from the first block; blocks carry the transactions of `txs`): its
  // handshake names its top, it answers the chain request from `forkHeight` and every block
  // request. True when the peer was banned.
  bool serve(QuorvelConnectionContext& peer, const std::vector<Block>& branch, size_t forkHeight,
             const std::map<Crypto::Hash, Transaction>& txs) {
    endpoint.sent.clear();
    const uint32_t height = static_cast<uint32_t>(branch.size());
    EXPECT_TRUE(handler.processSyncData(CORE_SYNC_DATA{height, get_block_hash(branch.back())}, peer, true));
    if (!contains(endpoint.takeCommands(), NOTIFY_REQUEST_CHAIN_ID)) {
      return peer.m_ban;
    }
    NOTIFY_RESPONSE_CHAIN_ENTRY_request entry;
    entry.start_height = static_cast<uint32_t>(forkHeight);
    entry.total_height = height;
    std::map<Crypto::Hash, const Block*> byId;
    for (size_t i = forkHeight; i < branch.size(); ++i) {
      entry.m_block_ids.push_back(get_block_hash(branch[i]));
      byId[entry.m_block_ids.back()] = &branch[i];
    }
    receive(peer, NOTIFY_RESPONSE_CHAIN_ENTRY_ID, entry);
    for (int answers = 0; answers < 100 && !peer.m_ban; ++answers) {
      NOTIFY_REQUEST_GET_OBJECTS_request request;
      bool asked = false;
      for (const auto& message : endpoint.sent) {
        if (message.first == NOTIFY_REQUEST_GET_OBJECTS_ID) {
          loadFromKv(request, message.second);
          asked = true;
        }
      }
      endpoint.sent.clear();
      if (!asked) {
        break;
      }
      NOTIFY_RESPONSE_GET_OBJECTS_request response;
      response.current_blockchain_height = height;
      for (const Crypto::Hash& id : request.blocks) {
        block_complete_entry block;
        block.block = toBinaryArray(*byId.at(id));
        for (const Crypto::Hash& txId : byId.at(id)->transactionHashes) {
          block.txs.push_back(toBinaryArray(txs.at(txId)));
        }
        response.blocks.push_back(block);
      }
      receive(peer, NOTIFY_RESPONSE_GET_OBJECTS_ID, response);
    }
    return peer.m_ban;
  }

  template <typename T>
  void receive(QuorvelConnectionContext& peer, uint32_t command, const T& record) {
    BinaryArray out;
    bool handled = false;
    handler.handleCommand(true, command, storeToKv(record), out, peer, handled);
    EXPECT_TRUE(handled);
  }

  CoreTests::NullLogger log;
  Quorvel::core core;
  System::Dispatcher dispatcher;
  RecordingEndpoint endpoint;
  QuorvelProtocolHandler handler;
};

// Peers offering a heavier branch whose first block carries a transaction with a broken ring
// signature, one after the other (as peers replaying it would, each with the top it claims):
// the first costs one failed switch and is banned although the block that came last was valid
// itself; the others are banned on that branch's first block with no switch tried; a peer
// announcing the branch's top unsolicited is banned too. An honest heavier branch from the same
// fork still takes over.
TEST_F(ProtocolTest, peersReplayingAnInvalidHeavierBranchCostOneFailedSwitchAndAreBanned) {
  const std::vector<Block> ours = extend({chain.first()}, 60);
  const size_t forkHeight = 20;
  chain.setChain(ours);
  AccountBase to;
  to.generate();
  Transaction broken = chain.spend({ours[1]}, ours, 3, currency.minimumFee(), to);
  broken.signatures[0][2].data[17] ^= 1;
  std::vector<Block> invalid(ours.begin(), ours.begin() + forkHeight + 1);
  invalid.push_back(chain.next(invalid.back(), {broken}));
  invalid = extend(invalid, ours.size() - invalid.size() + 1);
  const std::map<Crypto::Hash, Transaction> txs{{getObjectHash(broken), broken}};
  NodeWithPeers node(currency, ours);

  std::vector<QuorvelConnectionContext> peers(4);
  for (size_t i = 0; i < peers.size(); ++i) {
    SCOPED_TRACE("peer " + std::to_string(i + 1));
    peers[i].m_peer_id = i + 1;
    EXPECT_TRUE(node.serve(peers[i], invalid, forkHeight, txs));
    EXPECT_EQ(1u, node.core.failedSwitches());
    EXPECT_TRUE(node.core.get_tail_id() == get_block_hash(ours.back()));
  }
  QuorvelConnectionContext announcing;
  announcing.m_peer_id = 9;
  announcing.m_state = QuorvelConnectionContext::state_normal;
  NOTIFY_NEW_BLOCK_request top;
  top.b.block = toBinaryArray(invalid.back());
  top.current_blockchain_height = static_cast<uint32_t>(invalid.size());
  node.receive(announcing, NOTIFY_NEW_BLOCK_ID, top);
  EXPECT_TRUE(announcing.m_ban);
  EXPECT_EQ(1u, node.core.failedSwitches());

  const std::vector<Block> honest = extend({ours.begin(), ours.begin() + forkHeight + 1}, ours.size() - forkHeight, 5);
  QuorvelConnectionContext honestPeer;
  honestPeer.m_peer_id = 10;
  EXPECT_FALSE(node.serve(honestPeer, honest, forkHeight, txs));
  EXPECT_TRUE(node.core.get_tail_id() == get_block_hash(honest.back())) << "the honest heavier branch was not taken";
  EXPECT_EQ(1u, node.core.failedSwitches());
}

// A heavier branch forking `depth` below the top of `ours`, whose first block carries a
// transaction spending block 1 with one ring signature spoiled (`tag` tells branches apart).
struct InvalidBranch {
  std::vector<Block> blocks;
  std::map<Crypto::Hash, Transaction> txs;
  size_t forkHeight;
};

InvalidBranch invalidBranch(CoreTests::TestChain& chain, const Currency& currency, const std::vector<Block>& ours,
                            size_t depth, uint8_t tag) {
  InvalidBranch branch;
  branch.forkHeight = ours.size() - 1 - depth;
  chain.setChain(ours);
  AccountBase to;
  to.generate();
  Transaction broken = chain.spend({ours[1]}, ours, 3, currency.minimumFee(), to);
  broken.signatures[0][2].data[17] ^= tag;
  branch.txs[getObjectHash(broken)] = broken;
  branch.blocks.assign(ours.begin(), ours.begin() + branch.forkHeight + 1);
  branch.blocks.push_back(chain.next(branch.blocks.back(), {broken}));
  while (branch.blocks.size() < ours.size() + 1) {
    branch.blocks.push_back(chain.next(branch.blocks.back()));
  }
  return branch;
}

// Plays over loopback, from `source`, a peer claiming the branch's top: it answers the node's
// chain request from the fork, its block requests (blocks with their transactions) and its
// timed syncs. Returns when the node closes the connection (true), or once it has asked for
// nothing of the branch for `limit` (false).
bool serveBranch(uint16_t port, const char* source, uint64_t peerId, const std::vector<Block>& blocks,
                 size_t forkHeight, const std::map<Crypto::Hash, Transaction>& txs, std::chrono::milliseconds limit) {
  TestSupport::RawSocket peer(port, source);
  const uint32_t height = static_cast<uint32_t>(blocks.size());
  std::map<Crypto::Hash, const Block*> byId;
  for (const Block& b : blocks) {
    byId[get_block_hash(b)] = &b;
  }
  if (!peer.send(PeerFrames::handshake(peerId, height, get_block_hash(blocks.back())))) {
    return true;
  }
  auto progress = std::chrono::steady_clock::now();
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        progress + limit - std::chrono::steady_clock::now());
    PeerFrames::ReceivedFrame frame;
    if (left.count() <= 0 || !PeerFrames::readFrame(peer.get(), frame, left)) {
      pollfd p{peer.get(), POLLIN, 0};
      char byte;
      return ::poll(&p, 1, 0) > 0 && ::recv(peer.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
    }
    if (frame.command == NOTIFY_REQUEST_CHAIN_ID || frame.command == NOTIFY_REQUEST_GET_OBJECTS_ID) {
      progress = std::chrono::steady_clock::now();
    }
    std::string answer;
    if (frame.command == NOTIFY_REQUEST_CHAIN_ID) {
      NOTIFY_RESPONSE_CHAIN_ENTRY_request entry;
      entry.start_height = static_cast<uint32_t>(forkHeight);
      entry.total_height = height;
      for (size_t i = forkHeight; i < blocks.size(); ++i) {
        entry.m_block_ids.push_back(get_block_hash(blocks[i]));
      }
      answer = PeerFrames::frame(NOTIFY_RESPONSE_CHAIN_ENTRY_ID, storeToKv(entry), false);
    } else if (frame.command == NOTIFY_REQUEST_GET_OBJECTS_ID) {
      NOTIFY_REQUEST_GET_OBJECTS_request request;
      loadFromKv(request, frame.body);
      NOTIFY_RESPONSE_GET_OBJECTS_request response;
      response.current_blockchain_height = height;
      for (const Crypto::Hash& id : request.blocks) {
        block_complete_entry entry;
        entry.block = toBinaryArray(*byId.at(id));
        for (const Crypto::Hash& txId : byId.at(id)->transactionHashes) {
          entry.txs.push_back(toBinaryArray(txs.at(txId)));
        }
        response.blocks.push_back(entry);
      }
      answer = PeerFrames::frame(NOTIFY_RESPONSE_GET_OBJECTS_ID, storeToKv(response), false);
    } else if (frame.command == P2P_COMMAND_TIMED_SYNC && !frame.reply) {
      answer = PeerFrames::timedSyncAnswer(height);
    }
    if (!answer.empty() && !peer.send(answer)) {
      return true;
    }
  }
}

CoreSettings nodeRulesWithoutWork() {
  CoreSettings settings = CoreSettings::node();
  settings.fixedDifficulty = true;
  settings.checkTimestamps = false;
  return settings;
}

// Peers replaying an invalid heavier branch over the network, one after the other from
// addresses of their own: one failed switch in all, each peer banned (the first although
// the block that came last from it was valid); an honest heavier branch is still taken.
TEST_F(ProtocolTest, peersReplayingAnInvalidHeavierBranchOverTheNetworkAreBannedAfterOneFailedSwitch) {
  const std::vector<Block> ours = extend({chain.first()}, 120);
  const InvalidBranch invalid = invalidBranch(chain, currency, ours, 100, 1);
  ChainNode a(currency, ours, {}, {}, 0, ChainNode::defaultLimits(), nodeRulesWithoutWork());
  const char* sources[] = {"127.0.6.1", "127.0.6.2", "127.0.6.3"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(sources[i]);
    EXPECT_TRUE(serveBranch(a.port, sources[i], 5000 + i, invalid.blocks, invalid.forkHeight, invalid.txs,
                            std::chrono::milliseconds(10000 * QUORVEL_TIME_FACTOR)))
        << "the node kept the peer";
    EXPECT_TRUE(a.thread->call([&] { return a.server->isBanned(inet_addr(sources[i])); }));
    EXPECT_EQ(1u, a.core.failedSwitches());
    EXPECT_TRUE(a.tail() == get_block_hash(ours.back()));
  }
  const std::vector<Block> honest = extend({ours.begin(), ours.begin() + 21}, 101, 3);
  std::thread peer([&] {
    serveBranch(a.port, "127.0.6.9", 5009, honest, 20, {}, std::chrono::milliseconds(10000 * QUORVEL_TIME_FACTOR));
  });
  EXPECT_TRUE(ChainNode::waitFor([&] { return a.tail() == get_block_hash(honest.back()); }, 10 * QUORVEL_TIME_FACTOR))
      << "the honest heavier branch was not taken";
  EXPECT_FALSE(a.thread->call([&] { return a.server->isBanned(inet_addr("127.0.6.9")); }));
  a.thread.reset();
  peer.join();
  EXPECT_EQ(1u, a.core.failedSwitches());
}

// The node (its chain in files) in a child process, killed with SIGKILL the moment a switch
// to an invalid heavier branch fails (it tells so through a pipe), four times over on the same
// data directory, each time by a peer offering an invalid branch forking deeper: every block of
// its chain is stored after each kill.
TEST_F(ProtocolTest, aNodeKilledAsSwitchesToInvalidBranchesFailLosesNoStoredBlock) {
  const std::vector<Block> ours = extend({chain.first()}, 400);
  char pattern[] = "/tmp/quorvel-killed-switch-XXXXXX";
  const std::string directory = ::mkdtemp(pattern);
  for (uint8_t run = 0; run < 4; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const InvalidBranch invalid = invalidBranch(chain, currency, ours, 150 + 60 * run, run + 1);
    const uint16_t port = unusedLoopbackPort();
    int ready[2], failures[2];
    ASSERT_EQ(0, ::pipe(ready));
    ASSERT_EQ(0, ::pipe(failures));
    const pid_t child = ::fork();
    if (child == 0) {
      ::alarm(120);  // stops by itself whatever the test does
      // Tells each failed switch as it is logged, before anything else of it is undone.
      struct FailureSignal : Logging::ILogger {
        int fd;
        void operator()(const std::string&, Logging::Level, boost::posix_time::ptime, const std::string& body) override {
          if (body.find("Chain switch failed") != std::string::npos && ::write(fd, "f", 1) != 1) {
            std::_Exit(3);
          }
        }
      } log;
      log.fd = failures[1];
      FileBlockchainStorage* storage = new FileBlockchainStorage();
      const bool fresh = storage->open(directory, "") == 0;
      Quorvel::core node(currency, log, std::unique_ptr<IBlockchainStorage>(storage), nodeRulesWithoutWork());
      if (fresh) {
        node.initWithFirstBlock(ours.front());
        for (size_t i = 1; i < ours.size(); ++i) {
          block_verification_context bvc{};
          node.handle_incoming_block(ours[i], bvc, false, false);
        }
      } else if (!node.init()) {
        std::_Exit(4);
      }
      System::Dispatcher dispatcher;
      QuorvelProtocolHandler handler(currency, dispatcher, node, nullptr, log);
      NodeServer server(dispatcher, handler, log);
      server.setLimits(ChainNode::defaultLimits());
      handler.set_p2p_endpoint(&server);
      node.set_quorvel_protocol(&handler);
      NetNodeConfig config;
      config.setBindIp("127.0.0.1");
      config.setBindPort(port);
      config.setTestnet(true);
      if (!server.init(config) || ::write(ready[1], "r", 1) != 1) {
        std::_Exit(5);
      }
      server.run();
      std::_Exit(0);
    }
    ::close(ready[1]);
    ::close(failures[1]);
    char byte = 0;
    pollfd readyPoll{ready[0], POLLIN, 0};
    ASSERT_EQ(1, ::poll(&readyPoll, 1, 30000 * QUORVEL_TIME_FACTOR)) << "the node did not start";
    ASSERT_EQ(1, ::read(ready[0], &byte, 1));
    std::thread peer([&] {
      serveBranch(port, "127.0.7.1", 6000 + run, invalid.blocks, invalid.forkHeight, invalid.txs,
                  std::chrono::milliseconds(10000 * QUORVEL_TIME_FACTOR));
    });
    pollfd failurePoll{failures[0], POLLIN, 0};
    const bool failed = ::poll(&failurePoll, 1, 30000 * QUORVEL_TIME_FACTOR) == 1 && ::read(failures[0], &byte, 1) == 1;
    ::kill(child, SIGKILL);
    peer.join();
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    ::close(failures[0]);
    EXPECT_TRUE(failed) << "no switch failed";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    FileBlockchainStorage stored;
    stored.open(directory, "");
    ASSERT_EQ(ours.size(), stored.size());
    for (size_t i = 0; i < ours.size(); ++i) {
      ASSERT_TRUE(stored.at(i).id == get_block_hash(ours[i])) << "block " << i;
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
}

}  // namespace
