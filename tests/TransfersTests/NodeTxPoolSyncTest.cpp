// Pool synchronization over a line of node programs: the network is split by stopping nodes,
// transfers are made on one or both sides, the stopped nodes are started again and the pools
// of the rejoined nodes must hold every transfer valid on their chain. Each check covers one
// occasion on which a node asks its peers for their pools: connecting to a peer on the same
// chain, its first chain synchronization, a timed synchronization, and a switch to an
// alternative chain.
//
// Assertions are kept on one line where a break would change the expression text that a
// failure reports (clang-format is switched off around them).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "chain/Account.h"
#include "chain/Currency.h"
#include "dispatcher/Dispatcher.h"
#include "functional-harness/BaseFunctionalTests.h"
#include "functional-harness/TestWalletLegacy.h"
#include "logging/LoggerManager.h"
#include "node-client/INode.h"
#include "transaction/ITransaction.h"

// One dispatcher and one configuration serve all the tests here; the fixture refers to them and
// does not own them.
extern System::Dispatcher globalSystem;
extern Tests::Common::BaseFunctionalTestsConfig config;

namespace {

// Indexes into nodeDaemons that are also places on the line: a node's neighbours are the numbers
// just below and above its own.
const size_t NODE_0 = 0;
const size_t NODE_1 = 1;
const size_t NODE_2 = 2;
const size_t NODE_3 = 3;
const size_t NODE_4 = 4;

using Tests::Common::TestWalletLegacy;
using PoolTransactions = std::vector<std::unique_ptr<Quorvel::ITransactionReader>>;

// Bases are constructed before members, so the base receives a reference to a currency that is
// built only afterwards. Nothing may be read through it until this constructor is done.
class NodeTxPoolSyncTest : public Tests::Common::BaseFunctionalTests, public testing::Test {
public:
  NodeTxPoolSyncTest()
      : BaseFunctionalTests(globalSystem, m_currency, config),
        m_dispatcher(globalSystem),
        m_currency(Quorvel::CurrencyBuilder(m_loggerManager).testnet(true).currency()) {}
  // The base's wallet and node client use m_currency, which goes before the base's destructor:
  // they are released while it still exists.
  ~NodeTxPoolSyncTest() { releaseClients(); }

protected:
  // Declared before the currency, whose builder uses it, and therefore also destroyed after it.
  Logging::LoggerManager m_loggerManager;
  System::Dispatcher& m_dispatcher;
  Quorvel::Currency m_currency;
};

// Copies the hashes in pool order; the vector goes on owning the transactions, whose pointers must
// not be null. An empty pool gives an empty result.
std::vector<Crypto::Hash> hashesOf(const PoolTransactions& transactions) {
  std::vector<Crypto::Hash> hashes;
  for (const auto& transaction : transactions) {
    hashes.push_back(transaction->getTransactionHash());
  }
  return hashes;
}

// Both halves hold the same chain when they are joined again, so no blocks need to be exchanged
// and the pools have to be requested on connection alone. Each half contributes one transfer that
// the other has not seen.
TEST_F(NodeTxPoolSyncTest,
       TxPoolsAreRequestedRightAfterANodeIsConnectedToAnotherIfTheirBlockchainsAreSynchronized) {
  launchTestnet(4, Topology::line);

  // Declared before the wallets, which refer to these clients, so the wallets are destroyed first.
  std::unique_ptr<Quorvel::INode> node0;
  std::unique_ptr<Quorvel::INode> node1;
  std::unique_ptr<Quorvel::INode> node2;
  std::unique_ptr<Quorvel::INode> node3;
  nodeDaemons[NODE_0]->makeINode(node0);
  nodeDaemons[NODE_1]->makeINode(node1);
  nodeDaemons[NODE_2]->makeINode(node2);
  nodeDaemons[NODE_3]->makeINode(node3);
  // A node that did not come up has no client; the steps below would dereference it.
  ASSERT_TRUE(node0 && node1 && node2 && node3) << "a node did not come up: it has no node client";

  // Takes the blocks that are mined just to unlock money, so each wallet owns exactly one mined
  // output. It also receives the transfers.
  Quorvel::AccountBase minerAccount;
  minerAccount.generate();

  TestWalletLegacy wallet1(m_dispatcher, m_currency, *node1);
  TestWalletLegacy wallet2(m_dispatcher, m_currency, *node2);

  ASSERT_FALSE(static_cast<bool>(wallet1.init()));
  ASSERT_FALSE(static_cast<bool>(wallet2.init()));

  // Each wallet gets one block, and a whole unlock window on top of them makes both rewards
  // spendable.
  ASSERT_TRUE(mineBlocks(*nodeDaemons[NODE_0], wallet1.address(), 1));
  ASSERT_TRUE(mineBlocks(*nodeDaemons[NODE_0], wallet2.address(), 1));
  ASSERT_TRUE(mineBlocks(*nodeDaemons[NODE_0], minerAccount.getAccountKeys().address,
                         m_currency.minedMoneyUnlockWindow()));

  // Heights count the first block of the chain: 1 + 1 + 1 + window. With a window of 10 that is
  // 13. The wallets must have seen these blocks before they can spend.
  wallet1.waitForSynchronizationToHeight(static_cast<uint32_t>(m_currency.minedMoneyUnlockWindow()) + 3);
  wallet2.waitForSynchronizationToHeight(static_cast<uint32_t>(m_currency.minedMoneyUnlockWindow()) + 3);

  // Cuts the line in the middle. The wait that follows makes sure node 1 has dropped the link
  // before the first transfer is made, so that it cannot cross to node 2.
  stopNode(NODE_2);
  // 0 - 1 | 3
  ASSERT_TRUE(waitForPeerCount(*node1, 1));

  // Filled in by the wallet and looked up in the pools at the end. A false value from
  // sendTransaction means no error.
  Crypto::Hash txHash1;
  // clang-format off
  ASSERT_FALSE(static_cast<bool>(wallet1.sendTransaction(m_currency.accountAddressAsString(minerAccount), m_currency.coin(), txHash1)));
  // clang-format on

  stopNode(NODE_1);
  // 0 | 3
  ASSERT_TRUE(waitForPeerCount(*node0, 0));

  // Node 1 has to be down by now. With it running, node 2 would link to it at once, and the halves
  // would be joined before the second transfer exists.
  startNode(NODE_2);
  // 0 | 2 - 3
  ASSERT_TRUE(waitDaemonReady(NODE_2));
  // Node 3 is the end of the line, so its one peer can only be node 2.
  ASSERT_TRUE(waitForPeerCount(*node3, 1));

  // Made on the half of nodes 2 and 3, while node 1 is stopped and cannot receive it.
  Crypto::Hash txHash2;
  // clang-format off
  ASSERT_FALSE(static_cast<bool>(wallet2.sendTransaction(m_currency.accountAddressAsString(minerAccount), m_currency.coin(), txHash2)));
  // clang-format on

  startNode(NODE_1);
  // 0 - 1 - 2 - 3
  ASSERT_TRUE(waitDaemonReady(NODE_1));

  // Nodes 1 and 2 are the two sides of the cut. A pool of 2 on each means that the transfer from
  // the other side has come across.
  PoolTransactions poolTxs1;
  PoolTransactions poolTxs2;
  ASSERT_TRUE(waitForPoolSize(NODE_1, *node1, 2, poolTxs1));
  ASSERT_TRUE(waitForPoolSize(NODE_2, *node2, 2, poolTxs2));

  std::vector<Crypto::Hash> poolTxsIds1 = hashesOf(poolTxs1);
  std::vector<Crypto::Hash> poolTxsIds2 = hashesOf(poolTxs2);
  // The size alone does not say which transfers are there, so both hashes are looked up on both
  // sides.
  ASSERT_TRUE(std::find(poolTxsIds1.begin(), poolTxsIds1.end(), txHash1) != poolTxsIds1.end());
  ASSERT_TRUE(std::find(poolTxsIds1.begin(), poolTxsIds1.end(), txHash2) != poolTxsIds1.end());
  ASSERT_TRUE(std::find(poolTxsIds2.begin(), poolTxsIds2.end(), txHash1) != poolTxsIds2.end());
  ASSERT_TRUE(std::find(poolTxsIds2.begin(), poolTxsIds2.end(), txHash2) != poolTxsIds2.end());
}

// Here the halves mine separately and meet with different chains of equal height. Both transfers
// spend rewards from the blocks mined before the split, so they stay valid whichever branch a node
// follows.
TEST_F(NodeTxPoolSyncTest, TxPoolsAreRequestedRightAfterInitialBlockchainsSynchronization) {
  launchTestnet(4, Topology::line);

  std::unique_ptr<Quorvel::INode> node0;
  std::unique_ptr<Quorvel::INode> node1;
  std::unique_ptr<Quorvel::INode> node2;
  std::unique_ptr<Quorvel::INode> node3;
  nodeDaemons[NODE_0]->makeINode(node0);
  nodeDaemons[NODE_1]->makeINode(node1);
  nodeDaemons[NODE_2]->makeINode(node2);
  nodeDaemons[NODE_3]->makeINode(node3);
  ASSERT_TRUE(node0 && node1 && node2 && node3) << "a node did not come up: it has no node client";

  Quorvel::AccountBase minerAccount;
  minerAccount.generate();

  TestWalletLegacy wallet1(m_dispatcher, m_currency, *node1);
  TestWalletLegacy wallet2(m_dispatcher, m_currency, *node2);

  ASSERT_FALSE(static_cast<bool>(wallet1.init()));
  ASSERT_FALSE(static_cast<bool>(wallet2.init()));

  ASSERT_TRUE(mineBlocks(*nodeDaemons[NODE_0], wallet1.address(), 1));
  ASSERT_TRUE(mineBlocks(*nodeDaemons[NODE_0], wallet2.address(), 1));

  // The first block and one for each wallet. All nodes on the way to wallet2 have to hold these
  // before the cut, since both transfers depend on them.
  wallet1.waitForSynchronizationToHeight(3);
  wallet2.waitForSynchronizationToHeight(3);

  stopNode(NODE_2);
  // 0 - 1 | 3
  ASSERT_TRUE(waitForPeerCount(*node1, 1));

  // The unlock window is mined after the cut, so these blocks exist on the branch of nodes 0 and 1
  // alone.
  ASSERT_TRUE(mineBlocks(*nodeDaemons[NODE_0], minerAccount.getAccountKeys().address,
                         m_currency.minedMoneyUnlockWindow()));
  // Three shared blocks and the window: with a window of 10, height 13, the same as the other
  // branch will reach.
  wallet1.waitForSynchronizationToHeight(static_cast<uint32_t>(m_currency.minedMoneyUnlockWindow()) + 3);

  Crypto::Hash txHash1;
  // clang-format off
  ASSERT_FALSE(static_cast<bool>(wallet1.sendTransaction(m_currency.accountAddressAsString(minerAccount), m_currency.coin(), txHash1)));
  // clang-format on

  stopNode(NODE_1);
  // 0 | 3
  ASSERT_TRUE(waitForPeerCount(*node0, 0));

  // Node 2 comes back with the three shared blocks and knows nothing of the branch mined
  // meanwhile, because node 1 is stopped.
  startNode(NODE_2);
  // 0 | 2 - 3
  ASSERT_TRUE(waitDaemonReady(NODE_2));
  ASSERT_TRUE(waitForPeerCount(*node3, 1));

  // The second branch is mined at the far end and reaches wallet2 through node 2. It unlocks
  // wallet2's reward on this side, as the first branch did for wallet1's.
  ASSERT_TRUE(mineBlocks(*nodeDaemons[NODE_3], minerAccount.getAccountKeys().address,
                         m_currency.minedMoneyUnlockWindow()));
  wallet2.waitForSynchronizationToHeight(static_cast<uint32_t>(m_currency.minedMoneyUnlockWindow()) + 3);

  Crypto::Hash txHash2;
  // clang-format off
  ASSERT_FALSE(static_cast<bool>(wallet2.sendTransaction(m_currency.accountAddressAsString(minerAccount), m_currency.coin(), txHash2)));
  // clang-format on

  startNode(NODE_1);
  // 0 - 1 - 2 - 3: node 1 meets node 2 at the same height on another branch
  ASSERT_TRUE(waitDaemonReady(NODE_1));

  // With equal heights neither branch has to give way. The pools must still be exchanged, and both
  // nodes must end with both transfers.
  PoolTransactions poolTxs1;
  PoolTransactions poolTxs2;
  ASSERT_TRUE(waitForPoolSize(NODE_1, *node1, 2, poolTxs1));
  ASSERT_TRUE(waitForPoolSize(NODE_2, *node2, 2, poolTxs2));

  std::vector<Crypto::Hash> poolTxsIds1 = hashesOf(poolTxs1);
  std::vector<Crypto::Hash> poolTxsIds2 = hashesOf(poolTxs2);
  ASSERT_TRUE(std::find(poolTxsIds1.begin(), poolTxsIds1.end(), txHash1) != poolTxsIds1.end());
  ASSERT_TRUE(std::find(poolTxsIds1.begin(), poolTxsIds1.end(), txHash2) != poolTxsIds1.end());
  ASSERT_TRUE(std::find(poolTxsIds2.begin(), poolTxsIds2.end(), txHash1) != poolTxsIds2.end());
  ASSERT_TRUE(std::find(poolTxsIds2.begin(), poolTxsIds2.end(), txHash2) != poolTxsIds2.end());
}

// Nodes 2, 3 and 4 miss both the blocks and the transfer. Node 2 returns last and is the only path
// by which the other two can catch up, so the transfer has to follow the chain down the line.
TEST_F(NodeTxPoolSyncTest, TxPoolsAreRequestedRightAfterTimedBlockchainsSynchronization) {
  launchTestnet(5, Topology::line);

  std::unique_ptr<Quorvel::INode> node0;
  std::unique_ptr<Quorvel::INode> node1;
  std::unique_ptr<Quorvel::INode> node2;
  std::unique_ptr<Quorvel::INode> node3;
  std::unique_ptr<Quorvel::INode> node4;
  nodeDaemons[NODE_0]->makeINode(node0);
  nodeDaemons[NODE_1]->makeINode(node1);
  nodeDaemons[NODE_2]->makeINode(node2);
  nodeDaemons[NODE_3]->makeINode(node3);
  nodeDaemons[NODE_4]->makeINode(node4);
  ASSERT_TRUE(node0 && node1 && node2 && node3 && node4) << "a node did not come up: it has no node client";

  Quorvel::AccountBase minerAccount;
  minerAccount.generate();

  TestWalletLegacy wallet1(m_dispatcher, m_currency, *node1);

  ASSERT_FALSE(static_cast<bool>(wallet1.init()));

  // The line is taken down from its far end, so after each stop the new last node should be left
  // with one peer, the one below it.
  stopNode(NODE_4);
  // 0 - 1 - 2 - 3
  ASSERT_TRUE(waitForPeerCount(*node3, 1));
  stopNode(NODE_3);
  // 0 - 1 - 2
  ASSERT_TRUE(waitForPeerCount(*node2, 1));
  stopNode(NODE_2);
  // 0 - 1
  ASSERT_TRUE(waitForPeerCount(*node1, 1));

  // Only nodes 0 and 1 are running, so the reward and the blocks that unlock it are unknown to the
  // other three.
  ASSERT_TRUE(mineBlocks(*nodeDaemons[NODE_0], wallet1.address(), 1));
  ASSERT_TRUE(mineBlocks(*nodeDaemons[NODE_0], minerAccount.getAccountKeys().address,
                         m_currency.minedMoneyUnlockWindow()));
  // One block fewer than in the tests above, as there is one wallet: 1 + 1 + window, or 12 with a
  // window of 10.
  wallet1.waitForSynchronizationToHeight(static_cast<uint32_t>(m_currency.minedMoneyUnlockWindow()) + 2);

  Crypto::Hash txHash1;
  // clang-format off
  ASSERT_FALSE(static_cast<bool>(wallet1.sendTransaction(m_currency.accountAddressAsString(minerAccount), m_currency.coin(), txHash1)));
  // clang-format on

  startNode(NODE_4);
  // These two link to each other while node 2 is still down. Both are behind, so neither can learn
  // of the new blocks from the other.
  startNode(NODE_3);
  // 0 - 1 | 3 - 4
  ASSERT_TRUE(waitDaemonReady(NODE_4));
  ASSERT_TRUE(waitDaemonReady(NODE_3));
  ASSERT_TRUE(waitForPeerCount(*node4, 1));
  ASSERT_TRUE(waitForPeerCount(*node3, 1));

  // Started only after the link between 3 and 4 is confirmed, so those nodes are already connected
  // when the longer chain reaches them.
  startNode(NODE_2);
  // 0 - 1 - 2 - 3 - 4: nodes 3 and 4 learn of the chain through their timed synchronization
  ASSERT_TRUE(waitDaemonReady(NODE_2));

  // The transfer spends a reward that these nodes do not know until they have the new blocks, so
  // it can be valid in their pools only after the chain has arrived.
  PoolTransactions poolTxs2;
  PoolTransactions poolTxs3;
  PoolTransactions poolTxs4;
  ASSERT_TRUE(waitForPoolSize(NODE_2, *node2, 1, poolTxs2));
  ASSERT_TRUE(waitForPoolSize(NODE_3, *node3, 1, poolTxs3));
  ASSERT_TRUE(waitForPoolSize(NODE_4, *node4, 1, poolTxs4));

  // The waits above succeeded with a size of 1, so front() exists and is the whole pool.
  Crypto::Hash poolTxId2 = poolTxs2.front()->getTransactionHash();
  Crypto::Hash poolTxId3 = poolTxs3.front()->getTransactionHash();
  Crypto::Hash poolTxId4 = poolTxs4.front()->getTransactionHash();
  ASSERT_EQ(txHash1, poolTxId2);
  ASSERT_EQ(txHash1, poolTxId3);
  ASSERT_EQ(txHash1, poolTxId4);
}

// Two branches of equal length meet, then one more block decides between them. Node 1 has to leave
// its branch, lose the transfer that is valid only there and pick up the one that is valid on the
// winning branch. A third transfer, with money from the shared chain, has to survive on both
// sides.
TEST_F(NodeTxPoolSyncTest, TxPoolsAreRequestedRightAfterSwitchingToAlternativeChain) {
  // The run is laid out for a currency whose difficulty lag and cut together exceed the
  // unlock window; with another one it starts no node.
  ASSERT_GT(m_currency.difficultyLag() + m_currency.difficultyCut(), m_currency.minedMoneyUnlockWindow());

  launchTestnet(4, Topology::line);

  std::unique_ptr<Quorvel::INode> node0;
  std::unique_ptr<Quorvel::INode> node1;
  std::unique_ptr<Quorvel::INode> node2;
  std::unique_ptr<Quorvel::INode> node3;
  nodeDaemons[NODE_0]->makeINode(node0);
  nodeDaemons[NODE_1]->makeINode(node1);
  nodeDaemons[NODE_2]->makeINode(node2);
  nodeDaemons[NODE_3]->makeINode(node3);
  ASSERT_TRUE(node0 && node1 && node2 && node3) << "a node did not come up: it has no node client";

  // Shares node 1 with wallet1. It is the wallet whose mined money lies wholly in the shared
  // chain.
  TestWalletLegacy wallet0(m_dispatcher, m_currency, *node1);
  TestWalletLegacy wallet1(m_dispatcher, m_currency, *node1);
  TestWalletLegacy wallet2(m_dispatcher, m_currency, *node2);

  ASSERT_FALSE(static_cast<bool>(wallet0.init()));
  ASSERT_FALSE(static_cast<bool>(wallet1.init()));
  ASSERT_FALSE(static_cast<bool>(wallet2.init()));

  // H1 is the end of the shared chain, H2 the end of either branch and H3 the winning branch with
  // its extra block. With 20 difficulty blocks and a window of 10 they are 21, 32 and 33.
  const uint32_t H1 = static_cast<uint32_t>(m_currency.difficultyBlocksCount()) + 1;
  const uint32_t H2 = H1 + static_cast<uint32_t>(m_currency.minedMoneyUnlockWindow()) + 1;
  const uint32_t H3 = H2 + 1;

  // The shared chain.
  ASSERT_TRUE(mineBlocks(*nodeDaemons[NODE_0], wallet0.address(), m_currency.difficultyBlocksCount()));
  // Both sides of the coming cut must have the whole shared chain, or the branches would part at
  // an earlier block.
  wallet1.waitForSynchronizationToHeight(H1);
  wallet2.waitForSynchronizationToHeight(H1);

  stopNode(NODE_2);
  // 0 - 1 | 3
  ASSERT_TRUE(waitForPeerCount(*node1, 1));

  // The branch of nodes 0 - 1.
  ASSERT_TRUE(mineBlocks(*nodeDaemons[NODE_0], wallet1.address(), 1));
  // Unlocks wallet1's single reward on this branch. These blocks pay wallet2, so wallet1 has no
  // other mined money here.
  ASSERT_TRUE(mineBlocks(*nodeDaemons[NODE_0], wallet2.address(), m_currency.minedMoneyUnlockWindow()));
  wallet1.waitForSynchronizationToHeight(H2);

  // Spends shared money, so it is valid on both branches and is expected in both pools at the end.
  Crypto::Hash txHash0;
  ASSERT_FALSE(
      static_cast<bool>(wallet0.sendTransaction(wallet0.wallet()->getAddress(), m_currency.coin(), txHash0)));
  // Spends an output that exists on this branch only.
  Crypto::Hash txHash1;
  ASSERT_FALSE(
      static_cast<bool>(wallet1.sendTransaction(wallet0.wallet()->getAddress(), m_currency.coin(), txHash1)));

  stopNode(NODE_1);
  // 0 | 3
  ASSERT_TRUE(waitForPeerCount(*node0, 0));

  // Node 2 returns at H1, with node 1 stopped, so it cannot take over the first branch and the
  // second can grow from the shared chain.
  startNode(NODE_2);
  // 0 | 2 - 3
  ASSERT_TRUE(waitDaemonReady(NODE_2));
  ASSERT_TRUE(waitForPeerCount(*node3, 1));

  // The branch of nodes 2 - 3, as long as the other one.
  ASSERT_TRUE(mineBlocks(*nodeDaemons[NODE_2], wallet2.address(), 1));
  // The wallets change roles: wallet2 has the one reward on this branch and the window of blocks
  // pays wallet1. Both branches thus add 1 + window blocks.
  ASSERT_TRUE(mineBlocks(*nodeDaemons[NODE_2], wallet1.address(), m_currency.minedMoneyUnlockWindow()));
  wallet2.waitForSynchronizationToHeight(H2);

  // Held back: submitted once both halves are linked, it makes this branch the longer one.
  Quorvel::Block blockTemplate2;
  // Taken before the second branch has any transfer in its pool, which is why the template is
  // expected to list none. The extra block then confirms nothing, and the transfers remain in the
  // pools to be checked.
  uint64_t difficulty2;
  ASSERT_TRUE(
      nodeDaemons[NODE_2]->getBlockTemplate(wallet1.wallet()->getAddress(), blockTemplate2, difficulty2));
  // At difficulty 1 any hash meets the target, so the block needs no search for a nonce.
  ASSERT_EQ(1, difficulty2);
  ASSERT_TRUE(blockTemplate2.transactionHashes.empty());

  // Spends an output that exists on this branch only.
  Crypto::Hash txHash2;
  ASSERT_FALSE(
      static_cast<bool>(wallet2.sendTransaction(wallet0.wallet()->getAddress(), m_currency.coin(), txHash2)));

  startNode(NODE_1);
  // 0 - 1 - 2 - 3: two branches of equal length meet between nodes 1 and 2
  ASSERT_TRUE(waitDaemonReady(NODE_1));
  // Peers 1 and 3: the line is whole again and pools can pass between the halves.
  ASSERT_TRUE(waitForPeerCount(*node2, 2));

  // Node 2 made one transfer itself and takes txHash0 from the other half. txHash1 spends an
  // output that does not exist on its branch, so it is not counted: 2, not 3.
  PoolTransactions poolTxs2;
  ASSERT_TRUE(waitForPoolSize(NODE_2, *node2, 2, poolTxs2));

  // The nodes must still be on different branches here. If they already agreed, the block below
  // would lengthen a common chain and no switch would be tested.
  Crypto::Hash tailId1;
  Crypto::Hash tailId2;
  ASSERT_TRUE(nodeDaemons[NODE_1]->getTailBlockId(tailId1));
  ASSERT_TRUE(nodeDaemons[NODE_2]->getTailBlockId(tailId2));
  ASSERT_NE(tailId1, tailId2);

  // Brings the branch of node 2 from H2 to H3. The template is moved from and not used again.
  ASSERT_TRUE(prepareAndSubmitBlock(*nodeDaemons[NODE_2], std::move(blockTemplate2)));
  // Wallet1 follows node 1, which can reach H3 only by adopting the other branch. This wait has to
  // come before the pool check: on its old branch node 1 could already hold two transfers, txHash0
  // and txHash1.
  wallet1.waitForSynchronizationToHeight(H3);
  wallet2.waitForSynchronizationToHeight(H3);

  PoolTransactions poolTxs1;
  ASSERT_TRUE(waitForPoolSize(NODE_1, *node1, 2, poolTxs1));
  ASSERT_TRUE(waitForPoolSize(NODE_2, *node2, 2, poolTxs2));

  // Equal tails show that both nodes now follow one chain, so the two pools are judged against the
  // same blocks.
  ASSERT_TRUE(nodeDaemons[NODE_1]->getTailBlockId(tailId1));
  ASSERT_TRUE(nodeDaemons[NODE_2]->getTailBlockId(tailId2));
  ASSERT_EQ(tailId1, tailId2);

  // Each pool holds two transfers, so finding txHash0 and txHash2 in it leaves no place for
  // txHash1, whose money vanished with the abandoned branch.
  std::vector<Crypto::Hash> poolTxsIds1 = hashesOf(poolTxs1);
  std::vector<Crypto::Hash> poolTxsIds2 = hashesOf(poolTxs2);
  ASSERT_TRUE(std::find(poolTxsIds1.begin(), poolTxsIds1.end(), txHash0) != poolTxsIds1.end());
  ASSERT_TRUE(std::find(poolTxsIds1.begin(), poolTxsIds1.end(), txHash2) != poolTxsIds1.end());
  ASSERT_TRUE(std::find(poolTxsIds2.begin(), poolTxsIds2.end(), txHash0) != poolTxsIds2.end());
  ASSERT_TRUE(std::find(poolTxsIds2.begin(), poolTxsIds2.end(), txHash2) != poolTxsIds2.end());
}

}  // namespace
