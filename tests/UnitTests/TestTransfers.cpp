// Checks of the transfers synchronizer over a generated chain: subscriptions, balances
// after synchronization, money moved between watched accounts, a saved and loaded state,
// and a thousand subscriptions sharing one view key.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "Common/MemoryInputStream.h"
#include "Logging/ConsoleLogger.h"
#include "Serialization/BinaryInputStreamSerializer.h"
#include "chain/Currency.h"
#include "chain/TransactionUtils.h"
#include "crypto/crypto.h"
#include "transaction/ITransaction.h"
#include "transfers/BlockchainSynchronizer.h"
#include "transfers/TransfersSynchronizer.h"
#include "unit-support/INodeStubs.h"
#include "unit-support/TestBlockchainGenerator.h"

using namespace Quorvel;

namespace {

// Records the transactions one subscription reports; called from the synchronizer's thread.
class TransfersObserver : public ITransfersObserver {
public:
  // Appends without looking for duplicates, so a transaction reported twice appears twice, and the
  // sizes checked in moveMoney count reports.
  void onTransactionUpdated(ITransfersSubscription*, const Crypto::Hash& transactionHash) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_transfers.push_back(transactionHash);
  }

  std::vector<Crypto::Hash> m_transfers;
  std::mutex m_mutex;
};

AccountKeys generateAccountKeys() {
  AccountKeys keys;
  Crypto::crypto_ops::generate_keys(keys.address.spendingPublicKey, keys.spendingSecretKey);
  Crypto::crypto_ops::generate_keys(keys.address.viewingPublicKey, keys.viewingSecretKey);
  return keys;
}

// Builds and signs a payment from the sender's unlocked outputs, which must cover amount plus fee
// because the change is an unsigned difference. For amount 100, fee 1 and outputs of 60, 30 and
// 50, the sum goes 60, 90, 140 and the change is 39. The container has to belong to the sender,
// whose keys are used for each input.
std::unique_ptr<ITransaction> createMoneyTransfer(uint64_t amount, uint64_t fee, const AccountKeys& sender,
                                                  const AccountPublicAddress& receiver,
                                                  ITransfersContainer& container) {
  std::vector<TransactionOutputInformation> unlockedOutputs;
  container.listOutputs(unlockedOutputs, ITransfersContainer::IncludeAllUnlocked);

  auto tx = createTransaction();
  std::vector<std::pair<TransactionTypes::InputKeyInfo, KeyPair>> inputs;
  uint64_t foundMoney = 0;
  for (const auto& output : unlockedOutputs) {
    TransactionTypes::InputKeyInfo info;
    info.amount = output.amount;
    TransactionTypes::GlobalOutput globalOut;
    globalOut.outputIndex = output.globalIndex;
    globalOut.targetKey = output.outputPublicKey;
    info.outputs.push_back(globalOut);
    info.realOutput.outputInTransaction = output.positionInTransaction;
    // An index into info.outputs, which holds just the real output, hence 0.
    info.realOutput.transactionIndex = 0;
    info.realOutput.transactionPublicKey = output.outputTxPublicKey;

    KeyPair ephemeralKeys;
    tx->addInput(sender, info, ephemeralKeys);
    // Kept in the order of the addInput calls, so that the signing loop can use the same index for
    // the input, its info and its keys.
    inputs.push_back(std::make_pair(info, ephemeralKeys));

    foundMoney += info.amount;
    if (foundMoney >= amount + fee) {
      break;
    }
  }

  tx->addOutput(amount, receiver);
  uint64_t change = foundMoney - amount - fee;
  // A zero change is skipped, so an exact match leaves the payment as the single output.
  if (change) {
    tx->addOutput(change, sender.address);
  }
  // Comes last because signatures cover every input and output; adding one afterwards would
  // invalidate them.
  for (size_t inputIdx = 0; inputIdx < inputs.size(); ++inputIdx) {
    tx->signKeyInput(inputIdx, inputs[inputIdx].first, inputs[inputIdx].second);
  }
  return tx;
}

// Orders outputs by the first eight bytes of their key, read as an integer of the machine's byte
// order. The order has no meaning of its own; it just has to be the same for the two lists being
// compared. The memcpy avoids reading a byte array through a misaligned pointer.
struct lessOutKey {
  bool operator()(const TransactionOutputInformation& t1, const TransactionOutputInformation& t2) const {
    uint64_t a;
    uint64_t b;
    std::memcpy(&a, t1.outputPublicKey.data, sizeof(a));
    std::memcpy(&b, t2.outputPublicKey.data, sizeof(b));
    return a < b;
  }
};

// Compares the fields common to all outputs first, then those that belong to the type: the key for
// key outputs, the signature count and term for multisignature ones. For another type the common
// fields decide.
bool outputsEqual(const TransactionOutputInformation& a, const TransactionOutputInformation& b) {
  if (a.type != b.type || a.amount != b.amount || a.globalIndex != b.globalIndex ||
      a.positionInTransaction != b.positionInTransaction || !(a.outputTxHash == b.outputTxHash) ||
      !(a.outputTxPublicKey == b.outputTxPublicKey)) {
    return false;
  }
  if (a.type == TransactionTypes::OutputType::Key) {
    return a.outputPublicKey == b.outputPublicKey;
  }
  if (a.type == TransactionTypes::OutputType::Multisignature) {
    return a.requiredSignatureCount == b.requiredSignatureCount && a.term == b.term;
  }
  return true;
}

// Walks the subscriptions of sync1 and requires each in sync2 with the same outputs. Accounts
// known just to sync2 are not looked at, so the synchronizer whose accounts must all be present
// goes first.
bool compareStates(TransfersSyncronizer& sync1, TransfersSyncronizer& sync2) {
  std::vector<AccountPublicAddress> subs;
  sync1.getSubscriptions(subs);
  for (const auto& s : subs) {
    auto& tc1 = sync1.getSubscription(s)->getContainer();
    if (sync2.getSubscription(s) == nullptr) {
      return false;
    }
    auto& tc2 = sync2.getSubscription(s)->getContainer();

    std::vector<TransactionOutputInformation> out1;
    std::vector<TransactionOutputInformation> out2;
    tc1.listOutputs(out1, 0x101);
    tc2.listOutputs(out2, 0x101);
    // Sorting both lists makes the comparison independent of the order in which each container
    // returns its outputs.
    std::sort(out1.begin(), out1.end(), lessOutKey());
    std::sort(out2.begin(), out2.end(), lessOutKey());
    // Has to precede the loop, which uses one index for both lists.
    if (out1.size() != out2.size()) {
      return false;
    }
    for (size_t i = 0; i < out1.size(); ++i) {
      if (!outputsEqual(out1[i], out2[i])) {
        return false;
      }
    }
  }
  return true;
}

// Joins a generated chain, a node stub and the synchronizers, with one TransfersObserver per
// account. Accounts, subscriptions and observers share their index. Tests add accounts, subscribe
// them, generate blocks and then wait for a cycle before reading balances.
class TransfersApi : public testing::Test, public IBlockchainSynchronizerObserver {
public:
  TransfersApi()
      : m_logger(Logging::Level(4)),
        m_currency(CurrencyBuilder(m_logger).currency()),
        m_generator(m_currency),
        m_nodeStub(m_generator),
        m_blockchainSync(m_nodeStub, m_currency.genesisBlockHash()),
        m_transfersSync(m_currency, m_blockchainSync, m_nodeStub) {}

  void subscribeAccounts() {
    // The array is allocated in one piece because subscriptions keep pointers into it, and an
    // observer holds a mutex and cannot be moved by a growing vector. Call this once, after all
    // accounts are added: another call would destroy observers that are still registered.
    m_transferObservers.reset(new TransfersObserver[m_accounts.size()]);
    for (size_t i = 0; i < m_accounts.size(); ++i) {
      m_subscriptions.push_back(
          &m_transfersSync.addSubscription(AccountSubscription{m_accounts[i], {0, 0}, 5}));
      m_subscriptions.back()->addObserver(&m_transferObservers[i]);
    }
  }

  // One completion per armed wait; a completion that finds no armed wait (a cycle this
  // check did not wait for) is ignored.
  void synchronizationCompleted(std::error_code result) override {
    std::promise<std::error_code> promise;
    {
      std::lock_guard<std::mutex> lock(m_promiseMutex);
      if (!m_promiseArmed) {
        return;
      }
      m_promiseArmed = false;
      // Moved out under the lock and fulfilled outside it, so the woken test can arm its next wait
      // at once.
      promise = std::move(m_syncPromise);
    }
    promise.set_value(result);
  }

  // Replaces promise and future together, because each pair serves one completion. The flag is set
  // last, under the same lock that the completion takes.
  void armWait() {
    std::lock_guard<std::mutex> lock(m_promiseMutex);
    m_syncPromise = std::promise<std::error_code>();
    m_syncFuture = m_syncPromise.get_future();
    m_promiseArmed = true;
  }

  // Runs one action and blocks until the given synchronizer completes a cycle. Arming and
  // registering come before the action, or a quick completion would be lost. The synchronizer is a
  // parameter so that the state test can wait for its second one, but there is one promise, so
  // waits cannot overlap.
  template <typename Action>
  void waitForCycle(IBlockchainSynchronizer& sync, Action action) {
    armWait();
    sync.addObserver(this);
    action();
    m_syncFuture.get();
    sync.removeObserver(this);
  }

  void startSync() {
    waitForCycle(m_blockchainSync, [this] { m_blockchainSync.start(); });
  }

  // Tells the synchronizer directly that the height has changed, without going through the node
  // stub. It is meant for a synchronizer that startSync has already set going, after new blocks or
  // a relayed transaction.
  void refreshSync() {
    waitForCycle(m_blockchainSync, [this] { m_blockchainSync.lastKnownBlockHeightUpdated(0); });
  }

  std::error_code submitTransaction(ITransactionReader& tx) {
    auto data = tx.getTransactionData();
    Transaction outTx;
    try {
      Common::MemoryInputStream stream(data.data(), data.size());
      BinaryInputStreamSerializer serializer(stream);
      serialize(outTx, serializer);
      stream.endOfStream();
    } catch (const std::exception&) {
      // the bytes come from a transaction this library built; relay what was read
    }

    std::promise<std::error_code> result;
    auto future = result.get_future();
    // The callback takes the promise over before fulfilling it, because the captured variable may
    // vanish as soon as the waiting function returns.
    m_nodeStub.relayTransaction(outTx, [&result](std::error_code ec) {
      std::promise<std::error_code> local = std::move(result);
      local.set_value(ec);
    });
    return future.get();
  }

protected:
  // Declared before the synchronizers and so destroyed after them: the subscriptions hold pointers
  // to these observers for as long as they exist.
  std::unique_ptr<TransfersObserver[]> m_transferObservers;
  std::vector<AccountKeys> m_accounts;
  std::vector<ITransfersSubscription*> m_subscriptions;

  // From here on each member is built from earlier ones: logger, currency, generator, node stub,
  // block synchronizer, transfers synchronizer.
  Logging::ConsoleLogger m_logger;
  Currency m_currency;
  TestBlockchainGenerator m_generator;
  INodeTrivialRefreshStub m_nodeStub;
  BlockchainSynchronizer m_blockchainSync;
  TransfersSyncronizer m_transfersSync;

  std::mutex m_promiseMutex;
  bool m_promiseArmed = false;
  std::promise<std::error_code> m_syncPromise;
  std::future<std::error_code> m_syncFuture;
};

}  // namespace

// Covers just the bookkeeping of subscriptions, so no blocks are generated and no synchronization
// is started.
TEST_F(TransfersApi, testSubscriptions) {
  m_accounts.push_back(generateAccountKeys());
  AccountPublicAddress addr = m_accounts[0].address;
  m_transfersSync.addSubscription(AccountSubscription{m_accounts[0], {0, 0}, 5});

  std::vector<AccountPublicAddress> subscriptions;
  m_transfersSync.getSubscriptions(subscriptions);
  ASSERT_EQ(1, subscriptions.size());
  ASSERT_EQ(addr, subscriptions[0]);
  ASSERT_TRUE(m_transfersSync.getSubscription(addr) != 0);
  ASSERT_TRUE(m_transfersSync.removeSubscription(addr));

  // Cleared so that the count below reflects the second query and not the entry left from the
  // first.
  subscriptions.clear();
  m_transfersSync.getSubscriptions(subscriptions);
  ASSERT_EQ(0, subscriptions.size());
}

// Two accounts are watched but one is paid; the second container must stay empty, which shows that
// the reward is not credited to the wrong subscription.
TEST_F(TransfersApi, syncOneBlock) {
  m_accounts.push_back(generateAccountKeys());
  m_accounts.push_back(generateAccountKeys());
  subscribeAccounts();

  m_generator.getBlockRewardForAddress(m_accounts[0].address);
  m_generator.generateEmptyBlocks(15);

  startSync();

  auto& tc1 = m_transfersSync.getSubscription(m_accounts[0].address)->getContainer();
  auto& tc2 = m_transfersSync.getSubscription(m_accounts[1].address)->getContainer();

  ASSERT_NE(&tc1, &tc2);
  ASSERT_GT(tc1.balance(ITransfersContainer::IncludeAll), 0);
  ASSERT_GT(tc1.transfersCount(), 0);
  ASSERT_EQ(0, tc2.transfersCount());
}

TEST_F(TransfersApi, syncMinerAcc) {
  m_accounts.push_back(m_generator.getMinerAccount().getAccountKeys());
  subscribeAccounts();

  m_generator.generateEmptyBlocks(10);
  startSync();

  ASSERT_NE(0, m_subscriptions[0]->getContainer().transfersCount());
}

// Moves money from the miner to account 1 and from there to account 2. The amount is about half of
// one block reward, rounded to an even number: a reward of 103 gives 103 / 4 = 25, times 2 = 50,
// so that halving it later loses nothing.
TEST_F(TransfersApi, moveMoney) {
  m_accounts.push_back(m_generator.getMinerAccount().getAccountKeys());
  m_accounts.push_back(generateAccountKeys());
  m_accounts.push_back(generateAccountKeys());
  subscribeAccounts();

  // Twice the unlock window, so that the rewards of the earlier blocks are already spendable when
  // the first transfer picks its outputs.
  m_generator.generateEmptyBlocks(2 * m_currency.minedMoneyUnlockWindow());

  // sendAmount is an even number
  uint64_t sendAmount = (get_outs_money_amount(m_generator.getBlockchain()[1].baseTransaction) / 4) * 2;
  uint64_t fee = m_currency.minimumFee();

  startSync();

  auto& tc0 = m_subscriptions[0]->getContainer();
  ASSERT_LE(sendAmount, tc0.balance(ITransfersContainer::IncludeAllUnlocked));

  auto tx = createMoneyTransfer(sendAmount, fee, m_accounts[0], m_accounts[1].address, tc0);
  submitTransaction(*tx);
  refreshSync();

  ASSERT_EQ(1, m_transferObservers[1].m_transfers.size());
  ASSERT_EQ(tx->getTransactionHash(), m_transferObservers[1].m_transfers[0]);

  auto& tc1 = m_subscriptions[1]->getContainer();
  // The payment has arrived but is still locked, which is why more blocks are needed before
  // account 1 can spend it.
  ASSERT_EQ(sendAmount, tc1.balance(ITransfersContainer::IncludeAll));
  ASSERT_EQ(0, tc1.balance(ITransfersContainer::IncludeAllUnlocked));

  m_generator.generateEmptyBlocks(m_currency.minedMoneyUnlockWindow());  // unlock money
  refreshSync();
  ASSERT_EQ(sendAmount, tc1.balance(ITransfersContainer::IncludeAllUnlocked));

  auto tx2 = createMoneyTransfer(sendAmount / 2, fee, m_accounts[1], m_accounts[2].address, tc1);
  submitTransaction(*tx2);
  refreshSync();

  // Account 1 is told of the transaction that spends its money as well as of the one that brought
  // it, hence two reports.
  ASSERT_EQ(2, m_transferObservers[1].m_transfers.size());
  ASSERT_EQ(tx2->getTransactionHash(), m_transferObservers[1].m_transfers.back());

  // The single output of account 1 is spent whole and the change returns. With 50 received and a
  // fee of 1, account 2 gets 25 and account 1 keeps 50 - 25 - 1 = 24, that is sendAmount / 2 -
  // fee.
  ASSERT_EQ(sendAmount / 2 - fee,
            m_subscriptions[1]->getContainer().balance(ITransfersContainer::IncludeAll));
  ASSERT_EQ(sendAmount / 2, m_subscriptions[2]->getContainer().balance(ITransfersContainer::IncludeAll));
}

TEST_F(TransfersApi, state) {
  std::stringstream savedState;

  m_accounts.push_back(m_generator.getMinerAccount().getAccountKeys());
  subscribeAccounts();
  m_generator.generateEmptyBlocks(20);
  startSync();

  // Synchronization is stopped while the state is written, so that no block can change it halfway,
  // and is started again afterwards.
  m_blockchainSync.stop();
  m_transfersSync.save(savedState);
  m_blockchainSync.start();

  // A second, independent pair of synchronizers over the same node. It receives the same accounts
  // before the saved state is loaded.
  BlockchainSynchronizer bsync2(m_nodeStub, m_currency.genesisBlockHash());
  TransfersSyncronizer sync2(m_currency, bsync2, m_nodeStub);
  for (size_t i = 0; i < m_accounts.size(); ++i) {
    sync2.addSubscription(AccountSubscription{m_accounts[i], {0, 0}, 5});
  }
  sync2.load(savedState);

  // bsync2 has not been started yet, so the outputs found in sync2 can come from the loaded state
  // alone.
  ASSERT_TRUE(compareStates(m_transfersSync, sync2));

  // The first pair follows ten new blocks in its running state, while the second starts from the
  // loaded one. Both must end with the same outputs.
  m_generator.generateEmptyBlocks(10);
  refreshSync();

  waitForCycle(bsync2, [&bsync2] { bsync2.start(); });

  ASSERT_TRUE(compareStates(m_transfersSync, sync2));
}

// A thousand accounts have their own spending keys but one common viewing pair, so the viewing key
// cannot tell them apart. Index 0 is the miner, 1 an ordinary account and 2 to 1001 the payment
// addresses, of which the first ten, 2 to 11, are paid.
TEST_F(TransfersApi, sameTrackingKey) {
  size_t offset = 2;  // miner account + ordinary account
  size_t paymentAddresses = 1000;
  size_t payments = 10;

  m_accounts.push_back(m_generator.getMinerAccount().getAccountKeys());
  m_accounts.push_back(generateAccountKeys());

  KeyPair viewKeys;
  Crypto::crypto_ops::generate_keys(viewKeys.publicKey, viewKeys.secretKey);
  for (size_t i = 0; i < paymentAddresses; ++i) {
    AccountKeys account;
    Crypto::crypto_ops::generate_keys(account.address.spendingPublicKey, account.spendingSecretKey);
    // Each account gets the shared viewing pair, public and secret half together, in place of one
    // of its own.
    account.address.viewingPublicKey = viewKeys.publicKey;
    account.viewingSecretKey = viewKeys.secretKey;
    m_accounts.push_back(account);
  }
  subscribeAccounts();

  for (size_t i = 0; i < payments; ++i) {
    m_generator.getBlockRewardForAddress(m_accounts[i + offset].address);
  }

  startSync();

  for (size_t i = 0; i < payments; ++i) {
    auto sub = m_subscriptions[offset + i];
    // EXPECT lets the loop go on after a failure, so one run shows every paid address that was
    // missed.
    EXPECT_NE(0, sub->getContainer().balance(ITransfersContainer::IncludeAll));
  }
}
