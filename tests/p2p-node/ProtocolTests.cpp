#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>

#include "core/Core.h"
#include "core/CoreTestChain.h"
#include "p2p/KvMessage.h"
#include "p2p/NodeServer.h"
#include "p2p/QuorvelProtocolHandler.h"
#include "p2p-node/PeerFrames.h"
#include "rpc/DispatcherThread.h"
#include "rpc/RawSocket.h"

using namespace Quorvel;
using TestSupport::DispatcherThread;

namespace {

// A whole node in memory (core, protocol handler, peer-to-peer server) on its own thread,
// started from a chain the test hands in.
struct ChainNode {
  static NodeServer::Limits defaultLimits() {
    NodeServer::Limits limits;
    limits.timedSyncInterval = std::chrono::milliseconds(500);
    limits.connectRetry = std::chrono::milliseconds(100);
    return limits;
  }

  ChainNode(const Currency& currency, const std::vector<Block>& chain, std::vector<uint16_t> exclusive = {},
            const std::vector<Transaction>& pool = {}, uint16_t bindPort = 0,
            NodeServer::Limits limits = defaultLimits())
      : core(currency, logger) {
    EXPECT_TRUE(core.initWithFirstBlock(chain.front()));
    for (size_t i = 1; i < chain.size(); ++i) {
      block_verification_context bvc{};
      core.handle_incoming_block(chain[i], bvc, false, false);
      EXPECT_TRUE(bvc.addedToMainChain) << "block " << i;
    }
    for (const auto& tx : pool) {
      tx_verification_context tvc{};
      core.handle_incoming_tx(toBinaryArray(tx), tvc, false);
      EXPECT_TRUE(tvc.addedToPool);
    }
    thread.reset(new DispatcherThread(
        [this, &currency, exclusive, bindPort, limits](System::Dispatcher& dispatcher) {
          handler.reset(new QuorvelProtocolHandler(currency, dispatcher, core, nullptr, logger));
          server.reset(new NodeServer(dispatcher, *handler, logger));
          server->setLimits(limits);
          handler->set_p2p_endpoint(server.get());
          core.set_quorvel_protocol(handler.get());
          NetNodeConfig config;
          config.setBindIp("127.0.0.1");
          config.setBindPort(bindPort);
          config.setTestnet(true);
          std::vector<NetworkAddress> peers;
          for (uint16_t port : exclusive) {
            peers.push_back(NetworkAddress{0x0100007f, port});
          }
          config.setExclusiveNodes(peers);
          if (!server->init(config)) {
            throw std::runtime_error("init failed");
          }
          port = server->getPort();
          runner.reset(new System::ContextGroup(dispatcher));
          runner->spawn([this] { server->run(); });
        },
        [this] {
          server->sendStopSignal();
          runner->wait();
          core.set_quorvel_protocol(nullptr);
          runner.reset();
          server.reset();
          handler.reset();
        }));
  }

  ~ChainNode() { thread.reset(); }

  Crypto::Hash tail() { return core.get_tail_id(); }

  // Polls `condition` (any thread) every 20 ms for up to `seconds`.
  template <typename F>
  static bool waitFor(F condition, int seconds = 10) {
    for (int i = 0; i < seconds * 50; ++i) {
      if (condition()) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  CoreTests::NullLogger logger;
  Quorvel::core core;
  std::unique_ptr<QuorvelProtocolHandler> handler;
  std::unique_ptr<NodeServer> server;
  std::unique_ptr<System::ContextGroup> runner;
  std::unique_ptr<DispatcherThread> thread;
  uint16_t port = 0;
};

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
  // Pings keep the connection from looking idle; only the unanswered request can end it.
  bool closed = false;
  for (int i = 0; i < 50 && !closed; ++i) {
    if (!peer.send(PeerFrames::frame(P2P_COMMAND_PING, BinaryArray{}, true))) {
      closed = true;
      break;
    }
    peer.readUntilClosed(std::chrono::milliseconds(100), closed);
  }
  EXPECT_TRUE(closed) << "a peer that never sent the blocks asked for was kept for 5 s";
  EXPECT_TRUE(ChainNode::waitFor([&] { return a.handler->getObservedHeight() == blocks.size(); }, 5))
      << "the departed peer's height stayed known: " << a.handler->getObservedHeight();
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
      {"a block answer of 8 MB", headerOnly(NOTIFY_RESPONSE_GET_OBJECTS_ID, 8 * 1000 * 1000), false},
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

}  // namespace
