// WalletGreen over the generated chain: a saved container reopens with the same addresses
// and keys, a wrong password leaves the wallet closed, balances per address and in total,
// transaction records, and the refusals of the address operations.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "Logging/ConsoleLogger.h"
#include "chain/Account.h"
#include "chain/Currency.h"
#include "crypto/crypto.h"
#include "dispatcher/Dispatcher.h"
#include "unit-support/INodeStubs.h"
#include "unit-support/TestBlockchainGenerator.h"
#include "wallet-green/WalletErrorCodes.h"
#include "wallet-green/WalletGreen.h"

using namespace Quorvel;

namespace {

// Answers every relay with success but keeps the transaction to itself: it reaches neither
// the chain nor the pool (a node that lost it).
class LosingNode : public INodeTrivialRefreshStub {
public:
  using INodeTrivialRefreshStub::INodeTrivialRefreshStub;
  void relayTransaction(const Transaction& transaction, const Callback& callback) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      kept.push_back(transaction);
    }
    callback(std::error_code());
  }
  std::vector<Transaction> relayed() {
    std::lock_guard<std::mutex> lock(mutex);
    return kept;
  }

private:
  std::mutex mutex;
  std::vector<Transaction> kept;
};

// A LosingNode that can hold the synchronizer inside a round: between the containers taking
// new blocks and the progress report (the synchronizer asks the node's known height there),
// which is the window a caller sees the containers ahead of the reported block count.
class HoldingNode : public LosingNode {
public:
  using LosingNode::LosingNode;
  // The next progress report waits in the node until release(). The caller's own questions
  // (updateObservers asks the known height too) pass.
  void holdNextReport() {
    std::lock_guard<std::mutex> lock(mutex);
    holding = true;
    holder = std::this_thread::get_id();
    held = false;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    holding = false;
    changed.notify_all();
  }
  uint32_t getLastKnownBlockHeight() const override {
    std::unique_lock<std::mutex> lock(mutex);
    if (holding && std::this_thread::get_id() != holder) {
      held = true;
      changed.notify_all();
      changed.wait(lock, [&] { return !holding; });
    }
    return LosingNode::getLastKnownBlockHeight();
  }
  bool isHeld() const {
    std::lock_guard<std::mutex> lock(mutex);
    return held && holding;
  }
  // The pool step closes every round of blocks; counting it tells rounds apart.
  void getPoolSymmetricDifference(std::vector<Crypto::Hash>&& knownPoolTxIds, Crypto::Hash knownBlockId,
                                  bool& isBlockchainActual, std::vector<std::unique_ptr<ITransactionReader>>& newTxs,
                                  std::vector<Crypto::Hash>& deletedTxIds, const Callback& callback) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++poolSteps;
    }
    LosingNode::getPoolSymmetricDifference(std::move(knownPoolTxIds), knownBlockId, isBlockchainActual, newTxs,
                                           deletedTxIds, callback);
  }
  size_t poolStepCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return poolSteps;
  }

private:
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool holding = false;
  std::thread::id holder;
  mutable bool held = false;
  size_t poolSteps = 0;
};

uint64_t inputsOf(const Transaction& transaction) {
  uint64_t sum = 0;
  for (const auto& input : transaction.inputs) {
    sum += boost::get<KeyInput>(input).amount;
  }
  return sum;
}

int walletErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::system_error& e) {
    EXPECT_EQ(&error::WalletErrorCategory::INSTANCE, &e.code().category()) << e.what();
    return e.code().value();
  }
  return 0;
}

// Polls until the condition holds; false after the bound (the synchronizer works on its
// own thread and reports nothing the wallet passes on).
bool waitFor(const std::function<bool()>& condition, std::chrono::seconds bound = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class WalletGreenTest : public testing::Test {
public:
  WalletGreenTest()
      : logger(Logging::ERROR),
        currency(CurrencyBuilder(logger).currency()),
        generator(currency),
        node(generator) {}

  std::unique_ptr<WalletGreen> makeWallet() {
    return std::unique_ptr<WalletGreen>(new WalletGreen(dispatcher, currency, node));
  }
  std::unique_ptr<WalletGreen> makeWallet(INode& through) {
    return std::unique_ptr<WalletGreen>(new WalletGreen(dispatcher, currency, through));
  }

  // A reward to the address, unlocked, and seen by the wallet (bounded wait).
  ::testing::AssertionResult fund(WalletGreen& wallet, const std::string& text, INodeTrivialRefreshStub& through) {
    AccountPublicAddress address;
    if (!currency.parseAccountAddressString(text, address) || !generator.getBlockRewardForAddress(address) ||
        !generator.generateEmptyBlocks(11)) {
      return ::testing::AssertionFailure() << "the chain could not pay " << text;
    }
    through.updateObservers();
    if (!waitFor([&] { return wallet.getActualBalance(text) != 0 && wallet.getPendingBalance(text) == 0; })) {
      return ::testing::AssertionFailure() << "the wallet did not see the reward within 60 s";
    }
    return ::testing::AssertionSuccess();
  }

  std::string strangerAddress() {
    AccountBase stranger;
    stranger.generate();
    return currency.accountAddressAsString(stranger);
  }

  Logging::ConsoleLogger logger;
  Currency currency;
  TestBlockchainGenerator generator;
  INodeTrivialRefreshStub node;
  System::Dispatcher dispatcher;
};

}  // namespace

TEST_F(WalletGreenTest, savedContainerReopensWithTheSameAddressesAndKeys) {
  auto wallet = makeWallet();
  wallet->initialize("pass");
  wallet->createAddress();
  wallet->createAddress();
  KeyPair imported;
  Crypto::generate_keys(imported.publicKey, imported.secretKey);
  const std::string importedText = wallet->createAddress(imported.secretKey);
  ASSERT_EQ(3u, wallet->getAddressCount());

  std::stringstream saved;
  wallet->save(saved);

  auto reopened = makeWallet();
  reopened->load(saved, "pass");
  ASSERT_EQ(3u, reopened->getAddressCount());
  EXPECT_EQ(wallet->getViewKey().publicKey, reopened->getViewKey().publicKey);
  EXPECT_EQ(wallet->getViewKey().secretKey, reopened->getViewKey().secretKey);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(wallet->getAddress(i), reopened->getAddress(i));
    EXPECT_EQ(wallet->getAddressSpendKey(i).publicKey, reopened->getAddressSpendKey(i).publicKey);
    EXPECT_EQ(wallet->getAddressSpendKey(i).secretKey, reopened->getAddressSpendKey(i).secretKey);
  }
  EXPECT_EQ(importedText, reopened->getAddress(2));
  EXPECT_EQ(imported.publicKey, reopened->getAddressSpendKey(2).publicKey);

  AccountPublicAddress parsed;
  ASSERT_TRUE(currency.parseAccountAddressString(reopened->getAddress(0), parsed));
  EXPECT_EQ(reopened->getViewKey().publicKey, parsed.viewingPublicKey);
}

TEST_F(WalletGreenTest, wrongPasswordLeavesTheWalletClosed) {
  auto wallet = makeWallet();
  wallet->initialize("right");
  wallet->createAddress();
  std::stringstream saved;
  wallet->save(saved);
  const std::string bytes = saved.str();

  auto other = makeWallet();
  std::istringstream wrong(bytes);
  EXPECT_EQ(WalletGreenError::WrongPassword, walletErrorOf([&] { other->load(wrong, "wrong"); }));
  EXPECT_EQ(WalletGreenError::NotInitialized, walletErrorOf([&] { other->getAddressCount(); }));

  std::istringstream right(bytes);
  other->load(right, "right");
  EXPECT_EQ(wallet->getAddress(0), other->getAddress(0));
}

TEST_F(WalletGreenTest, changedPasswordSealsTheNextSave) {
  auto wallet = makeWallet();
  wallet->initialize("old");
  wallet->createAddress();
  EXPECT_EQ(WalletGreenError::WrongPassword, walletErrorOf([&] { wallet->changePassword("bad", "new"); }));
  wallet->changePassword("old", "new");
  std::stringstream saved;
  wallet->save(saved);
  const std::string bytes = saved.str();

  std::istringstream withOld(bytes);
  EXPECT_EQ(WalletGreenError::WrongPassword, walletErrorOf([&] { makeWallet()->load(withOld, "old"); }));
  std::istringstream withNew(bytes);
  auto reopened = makeWallet();
  reopened->load(withNew, "new");
  EXPECT_EQ(1u, reopened->getAddressCount());
}

TEST_F(WalletGreenTest, stateAndAddressErrors) {
  auto wallet = makeWallet();
  EXPECT_EQ(WalletGreenError::NotInitialized, walletErrorOf([&] { wallet->createAddress(); }));
  EXPECT_EQ(WalletGreenError::NotInitialized, walletErrorOf([&] { wallet->getActualBalance(); }));
  EXPECT_EQ(WalletGreenError::NotInitialized, walletErrorOf([&] { wallet->shutdown(); }));
  wallet->initialize("p");
  EXPECT_EQ(WalletGreenError::AlreadyInitialized, walletErrorOf([&] { wallet->initialize("p"); }));

  const std::string first = wallet->createAddress();
  const KeyPair key = wallet->getAddressSpendKey(0);
  EXPECT_EQ(WalletGreenError::AddressAlreadyExists,
            walletErrorOf([&] { wallet->createAddress(key.secretKey); }));
  EXPECT_EQ(WalletGreenError::IndexOutOfRange, walletErrorOf([&] { wallet->getAddress(1); }));
  EXPECT_EQ(WalletGreenError::BadAddress, walletErrorOf([&] { wallet->getActualBalance("not an address"); }));

  // An address of this currency that is not in the container.
  AccountBase stranger;
  stranger.generate();
  const std::string strangerText = currency.accountAddressAsString(stranger);
  EXPECT_EQ(WalletGreenError::ObjectNotFound,
            walletErrorOf([&] { wallet->getPendingBalance(strangerText); }));
  EXPECT_EQ(WalletGreenError::ObjectNotFound, walletErrorOf([&] { wallet->deleteAddress(strangerText); }));

  const std::string second = wallet->createAddress();
  wallet->deleteAddress(first);
  ASSERT_EQ(1u, wallet->getAddressCount());
  EXPECT_EQ(second, wallet->getAddress(0));

  // After shutdown the wallet may be opened again.
  wallet->shutdown();
  EXPECT_EQ(WalletGreenError::NotInitialized, walletErrorOf([&] { wallet->getAddressCount(); }));
  wallet->initialize("q");
  EXPECT_EQ(0u, wallet->getAddressCount());
}

TEST_F(WalletGreenTest, balancesPerAddressAndInTotal) {
  auto wallet = makeWallet();
  wallet->initialize("p");
  const std::string a = wallet->createAddress();
  const std::string b = wallet->createAddress();
  const std::string idle = wallet->createAddress();
  AccountPublicAddress addressA, addressB;
  ASSERT_TRUE(currency.parseAccountAddressString(a, addressA));
  ASSERT_TRUE(currency.parseAccountAddressString(b, addressB));

  // Two rewards to A that unlock, one to B still locked in the top block.
  ASSERT_TRUE(generator.getBlockRewardForAddress(addressA));
  ASSERT_TRUE(generator.getBlockRewardForAddress(addressA));
  ASSERT_TRUE(generator.generateEmptyBlocks(11));
  ASSERT_TRUE(generator.getBlockRewardForAddress(addressB));
  node.updateObservers();

  ASSERT_TRUE(waitFor([&] { return wallet->getPendingBalance(b) != 0 && wallet->getActualBalance(a) != 0; }))
      << "the wallet did not see the rewards within 60 s";
  // Let a late cycle settle: both rewards of A must be in.
  ASSERT_TRUE(waitFor([&] { return wallet->getActualBalance(a) == 2 * wallet->getPendingBalance(b); }))
      << "A holds " << wallet->getActualBalance(a) << ", B pending " << wallet->getPendingBalance(b);

  const uint64_t reward = wallet->getPendingBalance(b);
  EXPECT_EQ(0u, wallet->getPendingBalance(a));
  EXPECT_EQ(0u, wallet->getActualBalance(b));
  EXPECT_EQ(0u, wallet->getActualBalance(idle));
  EXPECT_EQ(0u, wallet->getPendingBalance(idle));
  EXPECT_EQ(2 * reward, wallet->getActualBalance());
  EXPECT_EQ(reward, wallet->getPendingBalance());

  // The records follow the containers' changes by one notification each.
  ASSERT_TRUE(waitFor([&] { return wallet->getTransactionCount() == 3; }))
      << wallet->getTransactionCount() << " transactions recorded";
  size_t toA = 0, toB = 0;
  for (size_t i = 0; i < 3; ++i) {
    const WalletTransaction transaction = wallet->getTransaction(i);
    EXPECT_EQ(static_cast<int64_t>(reward), transaction.totalAmount);
    EXPECT_NE(0xFFFFFFFFu, transaction.blockHeight);
    ASSERT_EQ(1u, wallet->getTransactionTransferCount(i));
    const WalletTransfer transfer = wallet->getTransactionTransfer(i, 0);
    EXPECT_EQ(static_cast<int64_t>(reward), transfer.amount);
    toA += transfer.address == a;
    toB += transfer.address == b;
  }
  EXPECT_EQ(2u, toA);
  EXPECT_EQ(1u, toB);

  // Deleting an address takes its balance out of the total.
  wallet->deleteAddress(b);
  EXPECT_EQ(0u, wallet->getPendingBalance());
  EXPECT_EQ(2 * reward, wallet->getActualBalance());
}

TEST_F(WalletGreenTest, reopenedWalletScansItsHistoryAgain) {
  auto wallet = makeWallet();
  wallet->initialize("p");
  const std::string a = wallet->createAddress();
  AccountPublicAddress address;
  ASSERT_TRUE(currency.parseAccountAddressString(a, address));
  ASSERT_TRUE(generator.getBlockRewardForAddress(address));
  std::stringstream saved;
  wallet->save(saved);
  wallet.reset();

  auto reopened = makeWallet();
  reopened->load(saved, "p");
  // The record follows the container's change by one notification, so wait for both.
  ASSERT_TRUE(waitFor([&] {
    return reopened->getPendingBalance() != 0 && reopened->getTransactionCount() == 1;
  })) << "the reopened wallet did not find its reward within 60 s";
}

TEST_F(WalletGreenTest, transferPaysFromOneAddressAndNeverReusesItsOutputs) {
  auto wallet = makeWallet();
  wallet->initialize("p");
  const std::string a = wallet->createAddress();
  const std::string b = wallet->createAddress();
  AccountPublicAddress addressA;
  ASSERT_TRUE(currency.parseAccountAddressString(a, addressA));
  ASSERT_TRUE(generator.getBlockRewardForAddress(addressA));
  ASSERT_TRUE(generator.getBlockRewardForAddress(addressA));
  ASSERT_TRUE(generator.generateEmptyBlocks(11));
  node.updateObservers();
  ASSERT_TRUE(waitFor([&] { return wallet->getTransactionCount() == 2 && wallet->getPendingBalance() == 0; }))
      << "the wallet did not see the rewards within 60 s";
  const uint64_t held = wallet->getActualBalance(a);
  ASSERT_NE(0u, held);
  const uint64_t fee = currency.minimumFee();

  struct Refusal {
    const char* name;
    std::vector<WalletOrder> orders;
    uint64_t fee;
    int expected;
  };
  const Refusal refusals[] = {
      {"no order", {}, fee, WalletGreenError::ZeroDestination},
      {"fee below the minimum", {{b, 1}}, fee - 1, WalletGreenError::FeeTooSmall},
      {"bad address", {{"nowhere", 1}}, fee, WalletGreenError::BadAddress},
      {"zero amount", {{b, 0}}, fee, WalletGreenError::WrongAmount},
      {"sum past 2^64", {{b, UINT64_MAX - fee + 1}}, fee, WalletGreenError::SumOverflow},
      {"one unit more than held", {{b, held - fee + 1}}, fee, WalletGreenError::TransferImpossible},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(r.expected, walletErrorOf([&] { wallet->transfer(r.orders, r.fee); })) << r.name;
  }

  const uint64_t sent = held / 3;
  const Crypto::Hash hash = wallet->transfer({{b, sent}}, fee);
  // Its outputs are reserved: the whole balance cannot be sent again before the chain shows the spend.
  EXPECT_EQ(WalletGreenError::TransferImpossible, walletErrorOf([&] {
              wallet->transfer({{b, held - fee}}, fee);
            }));

  Transaction onChain;
  ASSERT_TRUE(generator.getTransactionByHash(hash, onChain));
  ASSERT_TRUE(generator.generateEmptyBlocks(1));
  node.updateObservers();
  ASSERT_TRUE(waitFor([&] {
    return wallet->getActualBalance(b) == sent && wallet->getPendingBalance() == 0;
  })) << "B holds "
      << wallet->getActualBalance(b) << " spendable, " << wallet->getPendingBalance() << " locked";
  EXPECT_EQ(held - sent - fee, wallet->getActualBalance(a));
  EXPECT_EQ(held - fee, wallet->getActualBalance());

  // The record of the transfer: A lost the sent amount and the fee, B gained the amount.
  ASSERT_TRUE(waitFor([&] { return wallet->getTransactionCount() == 3; }));
  const WalletTransaction record = wallet->getTransaction(2);
  EXPECT_EQ(hash, record.hash);
  EXPECT_EQ(-static_cast<int64_t>(fee), record.totalAmount);
  ASSERT_EQ(2u, wallet->getTransactionTransferCount(2));
}

// A container saved by an earlier build of this library (the sample beside these tests)
// loads with its password, with the addresses it was saved with.
TEST_F(WalletGreenTest, containerOfAnEarlierBuildLoads) {
  std::ifstream saved(std::string(QUORVEL_WALLET_GREEN_TEST_DATA) + "/container-v1.wallet", std::ios::binary);
  ASSERT_TRUE(saved.good());
  auto wallet = makeWallet();
  wallet->load(saved, "green sample");
  ASSERT_EQ(2u, wallet->getAddressCount());
  EXPECT_EQ("BJn4xP3YGnY3fsTfeeUNKJQsrNYP2f62VZffe3Th4RxQ3dCjrc8Ray87LGetfjKEih5cG3sHcp1n1NHBXNvz2o7bQmJL8Jt",
            wallet->getAddress(0));
  EXPECT_EQ("BJvKCpf6FZ51niNheHjRAjYkWHYK9EGMGcCTaBd2Gaw1GqbsxNpPd6z7LGetfjKEih5cG3sHcp1n1NHBXNvz2o7bQnqsh1x",
            wallet->getAddress(1));
}

// Right after a transfer (the node took it, no container shows it yet) the outputs it spends
// are out of the actual balance and its change is pending.
TEST_F(WalletGreenTest, transferCountsAtOnceSpentOutputsOutOfActualChangePending) {
  LosingNode losing(generator);
  auto wallet = makeWallet(losing);
  wallet->initialize("p");
  const std::string a = wallet->createAddress();
  ASSERT_TRUE(fund(*wallet, a, losing));
  const uint64_t held = wallet->getActualBalance();
  const uint64_t fee = currency.minimumFee();

  wallet->transfer({{strangerAddress(), 1000}}, fee);
  const auto relayed = losing.relayed();
  ASSERT_EQ(1u, relayed.size());
  const uint64_t spent = inputsOf(relayed[0]);
  ASSERT_LT(1000 + fee, spent);
  EXPECT_EQ(held - spent, wallet->getActualBalance());
  EXPECT_EQ(held - spent, wallet->getActualBalance(a));
  EXPECT_EQ(spent - 1000 - fee, wallet->getPendingBalance());
  EXPECT_EQ(spent - 1000 - fee, wallet->getPendingBalance(a));
  // What is left as actual can be sent; what the transfer spent cannot.
  EXPECT_EQ(WalletGreenError::TransferImpossible,
            walletErrorOf([&] { wallet->transfer({{strangerAddress(), held - spent - fee + 1}}, fee); }));
  EXPECT_EQ(0, walletErrorOf([&] { wallet->transfer({{strangerAddress(), held - spent - fee}}, fee); }));
  EXPECT_EQ(0u, wallet->getActualBalance());
}

// A transfer the node took but that never reaches the chain or the pool gives its outputs
// back once the chain has grown by the bound, without reopening, and is marked failed.
TEST_F(WalletGreenTest, lostTransferIsGivenUpAfterTheBound) {
  LosingNode losing(generator);
  auto wallet = makeWallet(losing);
  wallet->initialize("p");
  const std::string a = wallet->createAddress();
  const std::string probe = wallet->createAddress();
  AccountPublicAddress probeAddress;
  ASSERT_TRUE(currency.parseAccountAddressString(probe, probeAddress));
  ASSERT_TRUE(fund(*wallet, a, losing));
  const uint64_t held = wallet->getActualBalance(a);
  const uint64_t fee = currency.minimumFee();

  const Crypto::Hash hash = wallet->transfer({{strangerAddress(), 1000}}, fee);
  ASSERT_LT(wallet->getActualBalance(a), held);
  ASSERT_EQ(2u, wallet->getTransactionCount());  // the reward and the transfer
  EXPECT_EQ(hash, wallet->getTransaction(1).hash);
  EXPECT_EQ(0xFFFFFFFFu, wallet->getTransaction(1).blockHeight);
  EXPECT_FALSE(wallet->getTransaction(1).failed);

  // One block short of the bound (its last block pays the probe, so the wait has an end).
  ASSERT_TRUE(generator.generateEmptyBlocks(WalletGreen::UNCONFIRMED_TRANSFER_BOUND - 2));
  ASSERT_TRUE(generator.getBlockRewardForAddress(probeAddress));
  losing.updateObservers();
  ASSERT_TRUE(waitFor([&] { return wallet->getPendingBalance(probe) != 0; }));
  EXPECT_LT(wallet->getActualBalance(a), held) << "given up before the bound";
  EXPECT_FALSE(wallet->getTransaction(1).failed);

  ASSERT_TRUE(generator.generateEmptyBlocks(1));
  losing.updateObservers();
  ASSERT_TRUE(waitFor([&] { return wallet->getActualBalance(a) == held; }))
      << "A holds " << wallet->getActualBalance(a) << " of " << held;
  EXPECT_EQ(0u, wallet->getPendingBalance(a));
  EXPECT_TRUE(wallet->getTransaction(1).failed);
  EXPECT_EQ(0, walletErrorOf([&] { wallet->transfer({{strangerAddress(), held - fee}}, fee); }));
}

// A transfer made while the synchronizer's round is in flight (the containers already hold
// the new blocks, the block count is not reported yet) counts the bound from the chain the
// containers show, not from the older reported count: the round's end does not give it up.
TEST_F(WalletGreenTest, transferDuringASynchronizationRoundIsNotGivenUpAtItsEnd) {
  HoldingNode holding(generator);
  auto wallet = makeWallet(holding);
  struct Release {
    HoldingNode& node;
    ~Release() { node.release(); }  // before the wallet stops its synchronizer
  } release{holding};
  wallet->initialize("p");
  const size_t roundsBefore = holding.poolStepCount();
  const std::string a = wallet->createAddress();
  // The first round (the generator's own blocks) is reported before the hold is set.
  ASSERT_TRUE(waitFor([&] { return holding.poolStepCount() > roundsBefore; }));

  holding.holdNextReport();
  ASSERT_TRUE(fund(*wallet, a, holding));  // the reward and 11 blocks, in one round
  ASSERT_TRUE(holding.isHeld()) << "the round was reported before the containers showed the reward";
  const uint64_t held = wallet->getActualBalance(a);
  const uint64_t fee = currency.minimumFee();
  wallet->transfer({{strangerAddress(), 1000}}, fee);
  ASSERT_LT(wallet->getActualBalance(a), held);

  // Let the round end, and one more round start and reach its pool step after it.
  const size_t roundsHeld = holding.poolStepCount();
  holding.release();
  ASSERT_TRUE(waitFor([&] { return holding.poolStepCount() > roundsHeld; }));
  holding.updateObservers();
  ASSERT_TRUE(waitFor([&] { return holding.poolStepCount() > roundsHeld + 1; }));
  EXPECT_LT(wallet->getActualBalance(a), held) << "given up when the round in flight ended";
  EXPECT_FALSE(wallet->getTransaction(1).failed);
}

// A confirmed transfer that a reorganisation drops (and no pool holds) gives its outputs
// back: the whole balance can be sent again without reopening.
TEST_F(WalletGreenTest, transferDroppedByAReorganisationGivesItsOutputsBack) {
  auto wallet = makeWallet();
  wallet->initialize("p");
  const std::string a = wallet->createAddress();
  ASSERT_TRUE(fund(*wallet, a, node));
  const uint64_t held = wallet->getActualBalance(a);
  const uint64_t fee = currency.minimumFee();

  const Crypto::Hash hash = wallet->transfer({{strangerAddress(), held / 2}}, fee);
  const uint32_t includedAt = node.getLastLocalBlockHeight();  // the stub mines it at once
  ASSERT_TRUE(generator.generateEmptyBlocks(1));
  node.updateObservers();
  ASSERT_TRUE(waitFor([&] { return wallet->getActualBalance(a) == held - held / 2 - fee; }))
      << "A holds " << wallet->getActualBalance(a);

  node.startAlternativeChain(includedAt - 1);
  ASSERT_TRUE(generator.generateEmptyBlocks(3));
  node.updateObservers();
  ASSERT_TRUE(waitFor([&] { return wallet->getActualBalance(a) == held && wallet->getPendingBalance(a) == 0; }))
      << "A holds " << wallet->getActualBalance(a) << " spendable, " << wallet->getPendingBalance(a) << " locked";
  // Balances come from the containers at once; the record follows with the containers'
  // notification on the synchronizer's thread, so it is waited for too.
  auto dropped = [&] {
    for (size_t i = 0; i < wallet->getTransactionCount(); ++i) {
      if (wallet->getTransaction(i).hash == hash && wallet->getTransaction(i).deleted) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(waitFor(dropped)) << "the transfer's record was never marked deleted";
  EXPECT_EQ(0, walletErrorOf([&] { wallet->transfer({{strangerAddress(), held - fee}}, fee); }));
}

// No address alone covers the transfer, two together do: inputs come from both, each
// signed with its own address's key (the containers then see both spent).
TEST_F(WalletGreenTest, transferTakesInputsFromSeveralAddresses) {
  auto wallet = makeWallet();
  wallet->initialize("p");
  const std::string a = wallet->createAddress();
  const std::string b = wallet->createAddress();
  ASSERT_TRUE(fund(*wallet, a, node));
  ASSERT_TRUE(fund(*wallet, b, node));
  const uint64_t heldA = wallet->getActualBalance(a);
  const uint64_t heldB = wallet->getActualBalance(b);
  const uint64_t fee = currency.minimumFee();
  const uint64_t amount = heldA + heldB / 2;

  const Crypto::Hash hash = wallet->transfer({{strangerAddress(), amount}}, fee);
  EXPECT_EQ(heldA + heldB - amount - fee, wallet->getActualBalance() + wallet->getPendingBalance());
  EXPECT_EQ(0u, wallet->getActualBalance(a));

  Transaction sent;
  ASSERT_TRUE(generator.getTransactionByHash(hash, sent));
  EXPECT_LT(heldA, inputsOf(sent));
  ASSERT_TRUE(generator.generateEmptyBlocks(1));
  node.updateObservers();
  ASSERT_TRUE(waitFor([&] {
    return wallet->getPendingBalance() == 0 && wallet->getActualBalance() == heldA + heldB - amount - fee;
  })) << wallet->getActualBalance() << " spendable, " << wallet->getPendingBalance() << " locked";
  EXPECT_GT(heldB, wallet->getActualBalance(b));  // B's outputs are spent too
}
