// The legacy wallet over the generated chain: balances, sends at the balance's edge,
// refused sums, a second node answer, and the saved file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "Logging/ConsoleLogger.h"
#include "chain/Currency.h"
#include "chain/TransactionUtils.h"
#include "crypto/crypto.h"
#include "unit-support/INodeStubs.h"
#include "unit-support/TestBlockchainGenerator.h"
#include "wallet-sealing/WalletErrorCodes.h"
#include "wallet/WalletFile.h"
#include "wallet/WalletLegacy.h"

using namespace Quorvel;

namespace {

const std::chrono::seconds WAIT_LIMIT(60);

// Counts the notifications the tests wait for or check; every wait is bounded.
class CountingObserver : public IWalletLegacyObserver {
public:
  void initCompleted(std::error_code result) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++inits;
    lastInitResult = result;
    changed.notify_all();
  }
  void saveCompleted(std::error_code result) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++saves;
    lastSaveResult = result;
    changed.notify_all();
  }
  void synchronizationCompleted(std::error_code) override { bump(syncs); }
  void transactionUpdated(size_t) override { bump(updates); }
  void externalTransactionCreated(size_t) override { bump(externals); }
  void sendTransactionCompleted(size_t, std::error_code ec) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++sends;
    lastSendResult = ec;
    changed.notify_all();
  }

  // True once `counter` reached `target` within the limit.
  bool waitFor(const size_t& counter, size_t target) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, WAIT_LIMIT, [&] { return counter >= target; });
  }
  size_t get(const size_t& counter) {
    std::lock_guard<std::mutex> lock(mutex);
    return counter;
  }

  std::mutex mutex;
  std::condition_variable changed;
  size_t syncs = 0;
  size_t externals = 0;
  size_t sends = 0;
  size_t updates = 0;
  size_t inits = 0;
  size_t saves = 0;
  std::error_code lastSendResult;
  std::error_code lastInitResult;
  std::error_code lastSaveResult;

private:
  void bump(size_t& counter) {
    std::lock_guard<std::mutex> lock(mutex);
    ++counter;
    changed.notify_all();
  }
};

// Answers every relay twice: success, then an error that must be ignored.
class TwiceAnsweringNode : public INodeTrivialRefreshStub {
public:
  using INodeTrivialRefreshStub::INodeTrivialRefreshStub;
  void relayTransaction(const Transaction& transaction, const Callback& callback) override {
    INodeTrivialRefreshStub::relayTransaction(transaction, callback);
    callback(std::make_error_code(std::errc::io_error));
  }
};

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

typedef COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_outs_for_amount DecoysForAmount;
typedef COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_out_entry DecoyEntry;

// Answers the decoy request for a send's chosen inputs (a send's second; its first only asks
// what the chain offers) as `alter` makes it of the honest answer, and keeps what it relays.
class DecoyAlteringNode : public INodeTrivialRefreshStub {
public:
  using Alter = std::function<void(std::vector<DecoysForAmount>&)>;
  DecoyAlteringNode(TestBlockchainGenerator& generator, Alter alter)
      : INodeTrivialRefreshStub(generator), alter(std::move(alter)) {}

  void getRandomOutsByAmounts(std::vector<uint64_t>&& amounts, uint64_t count,
                              std::vector<DecoysForAmount>& result, const Callback& callback) override {
    std::vector<DecoysForAmount> answer;
    std::error_code answered;
    INodeTrivialRefreshStub::getRandomOutsByAmounts(std::move(amounts), count, answer,
                                                    [&answered](std::error_code ec) { answered = ec; });
    if (!answered && ++requests == 2) {
      alter(answer);
    }
    result = std::move(answer);
    callback(answered);
  }
  void relayTransaction(const Transaction& transaction, const Callback& callback) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      kept.push_back(transaction);
    }
    INodeTrivialRefreshStub::relayTransaction(transaction, callback);
  }
  std::vector<Transaction> relayed() {
    std::lock_guard<std::mutex> lock(mutex);
    return kept;
  }

private:
  Alter alter;
  std::atomic<int> requests{0};
  std::mutex mutex;
  std::vector<Transaction> kept;
};

// Whether every ring of the transaction names distinct outputs of its input's amount and its
// signature verifies against their keys on the chain, as a node checks it.
testing::AssertionResult ringsVerify(const TestBlockchainGenerator& generator, const Transaction& tx) {
  const Crypto::Hash prefixHash = getObjectHash(static_cast<const TransactionPrefix&>(tx));
  for (size_t i = 0; i < tx.inputs.size(); ++i) {
    const KeyInput& input = boost::get<KeyInput>(tx.inputs[i]);
    const std::vector<uint32_t> members = relative_output_offsets_to_absolute(input.ringOffsets);
    if (std::set<uint32_t>(members.begin(), members.end()).size() != members.size()) {
      return testing::AssertionFailure() << "input " << i << " names an output twice in its ring";
    }
    std::vector<std::pair<uint32_t, Crypto::PublicKey>> outputs;
    generator.getKeyOutputsForAmount(input.amount, std::numeric_limits<uint64_t>::max(), outputs);
    std::vector<const Crypto::PublicKey*> ring;
    for (uint32_t member : members) {
      if (member >= outputs.size()) {
        return testing::AssertionFailure() << "input " << i << " names output " << member << " of amount "
                                           << input.amount << ", which the chain does not have";
      }
      ring.push_back(&outputs[member].second);
    }
    if (i >= tx.signatures.size() || tx.signatures[i].size() != ring.size() ||
        !Crypto::check_ring_signature(prefixHash, input.spentKeyImage, ring.data(), ring.size(),
                                      tx.signatures[i].data())) {
      return testing::AssertionFailure() << "the ring of input " << i << " does not verify";
    }
  }
  return testing::AssertionSuccess();
}

std::set<Crypto::KeyImage> keyImagesOf(const Transaction& transaction) {
  std::set<Crypto::KeyImage> images;
  for (const auto& input : transaction.inputs) {
    images.insert(boost::get<KeyInput>(input).spentKeyImage);
  }
  return images;
}

std::error_code codeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::system_error& e) {
    return e.code();
  }
  return std::error_code();
}

class WalletLegacyTest : public testing::Test {
public:
  WalletLegacyTest()
      : logger(Logging::ERROR),
        currency(CurrencyBuilder(logger).currency()),
        generator(currency),
        node(generator) {}

  // Starts the wallet and waits for its first synchronization.
  void init(WalletLegacy& wallet, CountingObserver& observer) {
    wallet.addObserver(&observer);
    size_t before = observer.get(observer.syncs);
    wallet.initAndGenerate("secret");
    ASSERT_TRUE(observer.waitFor(observer.syncs, before + 1)) << "first synchronization never completed";
  }

  void sync(std::vector<std::pair<WalletLegacy*, CountingObserver*>> wallets,
            INodeTrivialRefreshStub* through = nullptr) {
    std::vector<size_t> before;
    for (auto& w : wallets) {
      before.push_back(w.second->get(w.second->syncs));
    }
    (through != nullptr ? *through : node).updateObservers();
    for (size_t i = 0; i < wallets.size(); ++i) {
      ASSERT_TRUE(wallets[i].second->waitFor(wallets[i].second->syncs, before[i] + 1))
          << "wallet " << i << " did not synchronize";
    }
  }

  // Mines one reward to the wallet and enough blocks to unlock it.
  void fund(WalletLegacy& wallet, CountingObserver& observer, INodeTrivialRefreshStub* through = nullptr) {
    AccountKeys keys;
    wallet.getAccountKeys(keys);
    ASSERT_TRUE(generator.getBlockRewardForAddress(keys.address));
    ASSERT_TRUE(generator.generateEmptyBlocks(currency.minedMoneyUnlockWindow()));
    sync({{&wallet, &observer}}, through);
    ASSERT_EQ(0u, wallet.pendingBalance());
    ASSERT_GT(wallet.actualBalance(), currency.minimumFee());
  }

  Logging::ConsoleLogger logger;
  Currency currency;
  TestBlockchainGenerator generator;
  INodeTrivialRefreshStub node;
};

TEST_F(WalletLegacyTest, SendOfExactlyTheBalanceMinusTheFeeLeavesNothingAndPaysIt) {
  CountingObserver aliceObserver, bobObserver;  // outlive the wallets that call them
  WalletLegacy alice(currency, node), bob(currency, node);
  init(alice, aliceObserver);
  init(bob, bobObserver);
  fund(alice, aliceObserver);
  EXPECT_EQ(1u, aliceObserver.get(aliceObserver.externals));  // the mined reward, once

  uint64_t balance = alice.actualBalance();
  uint64_t fee = currency.minimumFee();
  WalletLegacyTransfer transfer{bob.getAddress(), static_cast<int64_t>(balance - fee)};
  TransactionId id = alice.sendTransaction(transfer, fee);
  ASSERT_TRUE(aliceObserver.waitFor(aliceObserver.sends, 1));
  EXPECT_FALSE(aliceObserver.lastSendResult);
  // Spent at once, no change on the way.
  EXPECT_EQ(0u, alice.actualBalance());
  EXPECT_EQ(0u, alice.pendingBalance());

  sync({{&alice, &aliceObserver}, {&bob, &bobObserver}});
  EXPECT_EQ(0u, alice.actualBalance());
  EXPECT_EQ(0u, alice.pendingBalance());
  EXPECT_EQ(balance - fee, bob.pendingBalance());
  EXPECT_EQ(1u, bobObserver.get(bobObserver.externals));
  EXPECT_EQ(1u, aliceObserver.get(aliceObserver.externals));  // its own send is not external

  WalletLegacyTransaction tx;
  ASSERT_TRUE(alice.getTransaction(id, tx));
  EXPECT_EQ(-static_cast<int64_t>(balance), tx.totalAmount);
  EXPECT_EQ(fee, tx.fee);
  EXPECT_NE(WALLET_LEGACY_UNCONFIRMED_TRANSACTION_HEIGHT, tx.blockHeight);
  EXPECT_EQ(WalletLegacyTransactionState::Active, tx.state);
  EXPECT_FALSE(tx.isCoinbase);
  ASSERT_TRUE(alice.getTransaction(0, tx));
  EXPECT_TRUE(tx.isCoinbase);
  WalletLegacyTransfer recorded;
  ASSERT_TRUE(alice.getTransfer(0, recorded));
  EXPECT_EQ(transfer.address, recorded.address);
  EXPECT_EQ(transfer.amount, recorded.amount);
}

TEST_F(WalletLegacyTest, SendWithDecoysReachesTheReceiverAndTooManyDecoysAreRefused) {
  CountingObserver aliceObserver, bobObserver;
  WalletLegacy alice(currency, node), bob(currency, node);
  init(alice, aliceObserver);
  init(bob, bobObserver);
  fund(alice, aliceObserver);
  uint64_t balance = alice.actualBalance();

  // The chain holds far fewer outputs of any one amount than this.
  EXPECT_EQ(error::make_error_code(error::MIXIN_COUNT_TOO_BIG), codeOf([&] {
              alice.sendTransaction({bob.getAddress(), 1000}, currency.minimumFee(), "", 100000);
            }));
  EXPECT_EQ(balance, alice.actualBalance());

  TransactionId id = alice.sendTransaction({bob.getAddress(), 1000}, currency.minimumFee(), "", 2);
  ASSERT_TRUE(aliceObserver.waitFor(aliceObserver.sends, 1));
  EXPECT_FALSE(aliceObserver.lastSendResult);
  sync({{&alice, &aliceObserver}, {&bob, &bobObserver}});

  WalletLegacyTransaction record;
  ASSERT_TRUE(alice.getTransaction(id, record));
  Transaction sent;
  ASSERT_TRUE(generator.getTransactionByHash(record.hash, sent));
  for (const auto& input : sent.inputs) {
    EXPECT_EQ(3u, boost::get<KeyInput>(input).ringOffsets.size());  // the real output and two decoys
  }
  EXPECT_EQ(1000u, bob.pendingBalance());
  EXPECT_EQ(balance - 1000 - currency.minimumFee(), alice.actualBalance() + alice.pendingBalance());
}

TEST_F(WalletLegacyTest, RefusedSendsChangeNothing) {
  CountingObserver aliceObserver, bobObserver;  // outlive the wallets that call them
  WalletLegacy alice(currency, node), bob(currency, node);
  init(alice, aliceObserver);
  init(bob, bobObserver);
  fund(alice, aliceObserver);

  uint64_t balance = alice.actualBalance();
  uint64_t fee = currency.minimumFee();
  const int64_t maxAmount = std::numeric_limits<int64_t>::max();
  std::string to = bob.getAddress();
  struct Case {
    const char* what;
    std::vector<WalletLegacyTransfer> transfers;
    uint64_t fee;
    error::WalletErrorCodes expected;
  };
  std::vector<Case> cases = {
      {"one unit over the balance",
       {{to, static_cast<int64_t>(balance - fee + 1)}},
       fee,
       error::WRONG_AMOUNT},
      {"fee alone over the balance", {{to, 1}}, balance, error::WRONG_AMOUNT},
      {"amount plus fee past int64", {{to, maxAmount}}, fee, error::SUM_OVERFLOW},
      {"fee past uint64", {{to, 1}}, std::numeric_limits<uint64_t>::max(), error::SUM_OVERFLOW},
      {"amounts past int64", {{to, maxAmount / 2 + 1}, {to, maxAmount / 2 + 1}}, fee, error::SUM_OVERFLOW},
      {"amounts past uint64", {{to, maxAmount}, {to, maxAmount}, {to, 2}}, fee, error::SUM_OVERFLOW},
      {"zero amount", {{to, 0}}, fee, error::WRONG_AMOUNT},
      {"negative amount", {{to, -5}}, fee, error::WRONG_AMOUNT},
      {"bad address", {{"not an address", 5}}, fee, error::BAD_ADDRESS},
      {"no destination", {}, fee, error::ZERO_DESTINATION},
      {"fee below the minimum", {{to, 5}}, fee - 1, error::FEE_TOO_SMALL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error::make_error_code(c.expected), codeOf([&] { alice.sendTransaction(c.transfers, c.fee); }))
        << c.what;
  }
  EXPECT_EQ(error::make_error_code(error::WRONG_PARAMETERS), codeOf([&] {
              alice.sendTransaction({to, 5}, fee, "", 0, 0, {TransactionMessage{"hi", to}});
            }));

  EXPECT_EQ(balance, alice.actualBalance());
  EXPECT_EQ(1u, alice.getTransactionCount());  // only the reward
  EXPECT_EQ(0u, alice.getTransferCount());
  EXPECT_EQ(0u, aliceObserver.get(aliceObserver.sends));
}

TEST_F(WalletLegacyTest, SecondNodeAnswerToOneSendIsIgnored) {
  TwiceAnsweringNode twice(generator);
  CountingObserver aliceObserver, bobObserver;
  WalletLegacy alice(currency, twice), bob(currency, twice);
  alice.addObserver(&aliceObserver);
  alice.initAndGenerate("a");
  ASSERT_TRUE(aliceObserver.waitFor(aliceObserver.syncs, 1));
  bob.addObserver(&bobObserver);
  bob.initAndGenerate("b");
  ASSERT_TRUE(bobObserver.waitFor(bobObserver.syncs, 1));
  AccountKeys keys;
  alice.getAccountKeys(keys);
  generator.getBlockRewardForAddress(keys.address);
  generator.generateEmptyBlocks(currency.minedMoneyUnlockWindow());
  twice.updateObservers();
  ASSERT_TRUE(aliceObserver.waitFor(aliceObserver.syncs, 2));

  TransactionId id = alice.sendTransaction({bob.getAddress(), 1000}, currency.minimumFee());
  ASSERT_TRUE(aliceObserver.waitFor(aliceObserver.sends, 1));
  EXPECT_EQ(1u, aliceObserver.get(aliceObserver.sends));
  EXPECT_FALSE(aliceObserver.lastSendResult);
  WalletLegacyTransaction tx;
  ASSERT_TRUE(alice.getTransaction(id, tx));
  EXPECT_EQ(WalletLegacyTransactionState::Active, tx.state);
}

TEST_F(WalletLegacyTest, SavedWalletLoadsBackWithItsPasswordOnly) {
  char dirTemplate[] = "/tmp/wallet-legacy-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dirTemplate));
  std::string path = std::string(dirTemplate) + "/alice.wallet";

  CountingObserver aliceObserver, bobObserver;  // outlive the wallets that call them
  WalletLegacy alice(currency, node), bob(currency, node);
  init(alice, aliceObserver);
  init(bob, bobObserver);
  fund(alice, aliceObserver);
  alice.sendTransaction({bob.getAddress(), 12345}, currency.minimumFee());
  ASSERT_TRUE(aliceObserver.waitFor(aliceObserver.sends, 1));
  generator.generateEmptyBlocks(1);
  sync({{&alice, &aliceObserver}});

  saveWalletFile(alice, path);
  uint64_t actual = alice.actualBalance();
  uint64_t pending = alice.pendingBalance();
  ASSERT_NE(0u, pending);  // the change is still locked
  ASSERT_EQ(2u, alice.getTransactionCount());

  CountingObserver copyObserver;
  WalletLegacy copy(currency, node);
  copy.addObserver(&copyObserver);
  EXPECT_EQ(error::make_error_code(error::WRONG_PASSWORD),
            codeOf([&] { loadWalletFile(copy, path, "Secret"); }));
  EXPECT_EQ(error::make_error_code(error::NOT_INITIALIZED), codeOf([&] { copy.getAddress(); }));

  loadWalletFile(copy, path, "secret");
  EXPECT_EQ(alice.getAddress(), copy.getAddress());
  EXPECT_EQ(actual, copy.actualBalance());
  EXPECT_EQ(pending, copy.pendingBalance());
  ASSERT_TRUE(copyObserver.waitFor(copyObserver.syncs, 1));
  EXPECT_EQ(actual, copy.actualBalance());
  EXPECT_EQ(pending, copy.pendingBalance());
  EXPECT_EQ(0u, copyObserver.get(copyObserver.externals));  // nothing is new to a loaded wallet

  ASSERT_EQ(alice.getTransactionCount(), copy.getTransactionCount());
  for (TransactionId id = 0; id < alice.getTransactionCount(); ++id) {
    WalletLegacyTransaction a, b;
    ASSERT_TRUE(alice.getTransaction(id, a));
    ASSERT_TRUE(copy.getTransaction(id, b));
    EXPECT_EQ(a.hash, b.hash);
    EXPECT_EQ(a.totalAmount, b.totalAmount);
    EXPECT_EQ(a.blockHeight, b.blockHeight);
    EXPECT_EQ(a.fee, b.fee);
    EXPECT_EQ(a.isCoinbase, b.isCoinbase);
    EXPECT_EQ(a.state, b.state);
  }
  ASSERT_EQ(1u, copy.getTransferCount());
  WalletLegacyTransfer transfer;
  ASSERT_TRUE(copy.getTransfer(0, transfer));
  EXPECT_EQ(bob.getAddress(), transfer.address);
  EXPECT_EQ(12345, transfer.amount);

  // A second init is refused; shutdown allows one.
  EXPECT_EQ(error::make_error_code(error::ALREADY_INITIALIZED), codeOf([&] { copy.initAndGenerate("x"); }));
  copy.shutdown();
  EXPECT_EQ(error::make_error_code(error::NOT_INITIALIZED), codeOf([&] { copy.actualBalance(); }));

  ::unlink(path.c_str());
  ::rmdir(dirTemplate);
}

// A wallet saved right after a send, before any block or pool shows it, and opened again:
// the send's inputs stay out of the balance and its change stays pending, and a second
// send takes other inputs.
TEST_F(WalletLegacyTest, ReloadRightAfterASendKeepsItsInputsReserved) {
  LosingNode losing(generator);
  CountingObserver aliceObserver, bobObserver, copyObserver;
  WalletLegacy alice(currency, losing), bob(currency, losing), copy(currency, losing);
  alice.addObserver(&aliceObserver);
  alice.initAndGenerate("secret");
  ASSERT_TRUE(aliceObserver.waitFor(aliceObserver.syncs, 1));
  bob.addObserver(&bobObserver);
  bob.initAndGenerate("b");
  ASSERT_TRUE(bobObserver.waitFor(bobObserver.syncs, 1));
  fund(alice, aliceObserver, &losing);
  const uint64_t balance = alice.actualBalance();

  alice.sendTransaction({bob.getAddress(), 1000}, currency.minimumFee());
  ASSERT_TRUE(aliceObserver.waitFor(aliceObserver.sends, 1));
  const uint64_t actual = alice.actualBalance();
  const uint64_t pending = alice.pendingBalance();
  ASSERT_LT(actual, balance);
  ASSERT_EQ(balance - 1000 - currency.minimumFee(), actual + pending);

  std::stringstream saved;
  alice.save(saved);
  copy.addObserver(&copyObserver);
  copy.initAndLoad(saved, "secret");
  EXPECT_EQ(actual, copy.actualBalance());
  EXPECT_EQ(pending, copy.pendingBalance());
  ASSERT_TRUE(copyObserver.waitFor(copyObserver.syncs, 1));
  EXPECT_EQ(actual, copy.actualBalance());
  EXPECT_EQ(pending, copy.pendingBalance());

  copy.sendTransaction({bob.getAddress(), 1000}, currency.minimumFee());
  ASSERT_TRUE(copyObserver.waitFor(copyObserver.sends, 1));
  EXPECT_FALSE(copyObserver.lastSendResult);
  const auto relayed = losing.relayed();
  ASSERT_EQ(2u, relayed.size());
  const auto first = keyImagesOf(relayed[0]);
  for (const auto& image : keyImagesOf(relayed[1])) {
    EXPECT_EQ(0u, first.count(image)) << "the second send spends an input of the first";
  }
  copy.shutdown();
}

// A send the node accepted but that never reaches the chain or the pool holds its inputs
// only until the chain has grown by the bound: then they are spendable again, without
// reopening, and the transaction is marked failed, which the observers hear.
TEST_F(WalletLegacyTest, LostSendIsReleasedAfterTheBound) {
  LosingNode losing(generator);
  CountingObserver aliceObserver, bobObserver;
  WalletLegacy alice(currency, losing), bob(currency, losing);
  alice.addObserver(&aliceObserver);
  alice.initAndGenerate("a");
  ASSERT_TRUE(aliceObserver.waitFor(aliceObserver.syncs, 1));
  bob.addObserver(&bobObserver);
  bob.initAndGenerate("b");
  ASSERT_TRUE(bobObserver.waitFor(bobObserver.syncs, 1));
  fund(alice, aliceObserver, &losing);
  const uint64_t balance = alice.actualBalance();

  const TransactionId id = alice.sendTransaction({bob.getAddress(), 1000}, currency.minimumFee());
  ASSERT_TRUE(aliceObserver.waitFor(aliceObserver.sends, 1));
  ASSERT_LT(alice.actualBalance(), balance);
  const size_t updatesBefore = aliceObserver.get(aliceObserver.updates);

  ASSERT_TRUE(generator.generateEmptyBlocks(WalletLegacy::UNCONFIRMED_SEND_BOUND - 1));
  sync({{&alice, &aliceObserver}}, &losing);
  EXPECT_LT(alice.actualBalance(), balance) << "released before the bound";
  WalletLegacyTransaction record;
  ASSERT_TRUE(alice.getTransaction(id, record));
  EXPECT_EQ(WalletLegacyTransactionState::Active, record.state);

  ASSERT_TRUE(generator.generateEmptyBlocks(1));
  sync({{&alice, &aliceObserver}}, &losing);
  EXPECT_EQ(balance, alice.actualBalance());
  EXPECT_EQ(0u, alice.pendingBalance());
  ASSERT_TRUE(alice.getTransaction(id, record));
  EXPECT_EQ(WalletLegacyTransactionState::Failed, record.state);
  EXPECT_LT(updatesBefore, aliceObserver.get(aliceObserver.updates));

  // The whole balance can be sent again.
  alice.sendTransaction({bob.getAddress(), static_cast<int64_t>(balance - currency.minimumFee())},
                        currency.minimumFee());
  ASSERT_TRUE(aliceObserver.waitFor(aliceObserver.sends, 2));
  EXPECT_FALSE(aliceObserver.lastSendResult);
}

// Change goes back in round parts, each with companions of its amount among the block
// rewards, so an odd change can itself be sent with decoys.
TEST_F(WalletLegacyTest, OddChangeCanBeSentWithDecoys) {
  CountingObserver aliceObserver, bobObserver;
  WalletLegacy alice(currency, node), bob(currency, node);
  init(alice, aliceObserver);
  init(bob, bobObserver);
  fund(alice, aliceObserver);
  const uint64_t balance = alice.actualBalance();
  const uint64_t fee = currency.minimumFee();
  // The lowest five digits of the reward, each a part of every block reward.
  const uint64_t change = balance % 100000;
  ASSERT_GT(change, fee);

  alice.sendTransaction({bob.getAddress(), static_cast<int64_t>(balance - fee - change)}, fee);
  ASSERT_TRUE(aliceObserver.waitFor(aliceObserver.sends, 1));
  EXPECT_FALSE(aliceObserver.lastSendResult);
  ASSERT_TRUE(generator.generateEmptyBlocks(currency.minedMoneyUnlockWindow()));
  sync({{&alice, &aliceObserver}, {&bob, &bobObserver}});
  ASSERT_EQ(change, alice.actualBalance());

  const TransactionId id = alice.sendTransaction({bob.getAddress(), static_cast<int64_t>(change - fee)}, fee, "", 2);
  ASSERT_TRUE(aliceObserver.waitFor(aliceObserver.sends, 2));
  EXPECT_FALSE(aliceObserver.lastSendResult);
  WalletLegacyTransaction record;
  ASSERT_TRUE(alice.getTransaction(id, record));
  Transaction sent;
  ASSERT_TRUE(generator.getTransactionByHash(record.hash, sent));
  EXPECT_LT(1u, sent.inputs.size());
  for (const auto& input : sent.inputs) {
    EXPECT_EQ(3u, boost::get<KeyInput>(input).ringOffsets.size());
  }
  // The payment is split as well: no output of an odd amount.
  for (const auto& output : sent.outputs) {
    uint64_t amount = output.amount;
    while (amount % 10 == 0) {
      amount /= 10;
    }
    EXPECT_GT(10u, amount) << output.amount;
  }
}

// The saved reservations are read as strictly as the rest: a payload cut inside them is
// refused whole and the wallet stays closed.
TEST_F(WalletLegacyTest, DamagedSavedReservationsAreRefused) {
  LosingNode losing(generator);
  CountingObserver aliceObserver, bobObserver;
  WalletLegacy alice(currency, losing), bob(currency, losing);
  alice.addObserver(&aliceObserver);
  alice.initAndGenerate("secret");
  ASSERT_TRUE(aliceObserver.waitFor(aliceObserver.syncs, 1));
  bob.addObserver(&bobObserver);
  bob.initAndGenerate("b");
  ASSERT_TRUE(bobObserver.waitFor(bobObserver.syncs, 1));
  fund(alice, aliceObserver, &losing);
  alice.sendTransaction({bob.getAddress(), 1000}, currency.minimumFee());
  ASSERT_TRUE(aliceObserver.waitFor(aliceObserver.sends, 1));
  std::stringstream saved;
  alice.save(saved);
  const SecretBytes opened = openWalletPayload(saved.str(), "secret");
  const std::string payload(opened.chars(), opened.size());

  struct Case {
    const char* name;
    std::string payload;
  };
  std::vector<Case> cases = {{"cut by one byte", payload.substr(0, payload.size() - 1)},
                             {"cut inside the first output", payload.substr(0, payload.size() - 20)}};
  for (const Case& c : cases) {
    WalletLegacy copy(currency, losing);
    std::stringstream file(sealWalletPayload(c.payload, "secret"));
    EXPECT_EQ(error::make_error_code(error::INTERNAL_WALLET_ERROR), codeOf([&] { copy.initAndLoad(file, "secret"); }))
        << c.name;
    EXPECT_EQ(error::make_error_code(error::NOT_INITIALIZED), codeOf([&] { copy.actualBalance(); })) << c.name;
  }
}

// With decoys, outputs whose amount the chain holds no companions of cannot be spent, but
// they do not stop a send that other outputs can pay: here the first output to arrive is
// an odd amount no other output has, and the reward parts after it pay.
TEST_F(WalletLegacyTest, SendWithDecoysTakesOnlyOutputsTheChainCanHide) {
  CountingObserver aliceObserver, bobObserver;
  WalletLegacy alice(currency, node), bob(currency, node);
  init(alice, aliceObserver);
  init(bob, bobObserver);
  AccountKeys keys;
  alice.getAccountKeys(keys);
  const uint64_t lonely = 1234567;
  ASSERT_TRUE(generator.getSingleOutputTransaction(keys.address, lonely));
  fund(alice, aliceObserver);
  const uint64_t balance = alice.actualBalance();
  const uint64_t fee = currency.minimumFee();
  ASSERT_GT(balance, lonely + 1000 + fee);

  // Only with the lonely output would the balance cover this: refused as a decoy problem,
  // nothing reserved; without decoys it could be sent.
  EXPECT_EQ(error::make_error_code(error::MIXIN_COUNT_TOO_BIG), codeOf([&] {
              alice.sendTransaction({bob.getAddress(), static_cast<int64_t>(balance - lonely)}, fee, "", 2);
            }));
  EXPECT_EQ(balance, alice.actualBalance());

  const TransactionId id = alice.sendTransaction({bob.getAddress(), 1000}, fee, "", 2);
  ASSERT_TRUE(aliceObserver.waitFor(aliceObserver.sends, 1));
  EXPECT_FALSE(aliceObserver.lastSendResult);
  sync({{&alice, &aliceObserver}, {&bob, &bobObserver}});
  WalletLegacyTransaction record;
  ASSERT_TRUE(alice.getTransaction(id, record));
  Transaction sent;
  ASSERT_TRUE(generator.getTransactionByHash(record.hash, sent));
  for (const auto& input : sent.inputs) {
    const KeyInput& in = boost::get<KeyInput>(input);
    EXPECT_EQ(3u, in.ringOffsets.size());
    EXPECT_NE(lonely, in.amount) << "the output without companions was spent";
  }
  EXPECT_EQ(1000u, bob.pendingBalance());
  EXPECT_EQ(balance - 1000 - fee, alice.actualBalance() + alice.pendingBalance());
}

// saveCompleted reports the write of the file, not only the wallet's serialisation.
TEST_F(WalletLegacyTest, SaveCompletedTellsWhetherTheFileWasWritten) {
  char dirTemplate[] = "/tmp/wallet-legacy-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dirTemplate));
  const std::string directory = dirTemplate;
  CountingObserver observer;
  WalletLegacy alice(currency, node);
  init(alice, observer);

  EXPECT_EQ(std::errc::no_such_file_or_directory,
            codeOf([&] { saveWalletFile(alice, directory + "/missing/alice.wallet"); }));
  EXPECT_EQ(1u, observer.get(observer.saves));
  {
    std::lock_guard<std::mutex> lock(observer.mutex);
    EXPECT_EQ(std::errc::no_such_file_or_directory, observer.lastSaveResult) << observer.lastSaveResult.message();
  }

  saveWalletFile(alice, directory + "/alice.wallet");
  EXPECT_EQ(2u, observer.get(observer.saves));
  {
    std::lock_guard<std::mutex> lock(observer.mutex);
    EXPECT_FALSE(observer.lastSaveResult) << observer.lastSaveResult.message();
  }
  ::unlink((directory + "/alice.wallet").c_str());
  ::rmdir(dirTemplate);
}

std::string readFileHead(const std::string& path, size_t size) {
  std::ifstream in(path, std::ios::binary);
  std::string head(size, '\0');
  in.read(&head[0], static_cast<std::streamsize>(size));
  head.resize(static_cast<size_t>(in.gcount()));
  return head;
}

// A stream that hands out its bytes, then fails the way `failure` does.
// The node's decoys for the chosen inputs are checked before anything is signed: entries for the
// amounts asked, in their order, no more outputs than asked, none named twice, and the real
// output neither as another output's key nor under another key. A bad answer is an error and
// nothing is relayed; honest answers at the edges (the real output among them, one output fewer
// than asked but enough for the ring) still send, with rings that verify on the chain.
struct DecoyAnswerCase {
  const char* name;
  // Alters the honest answer; `paid` holds the wallet's outputs, by amount.
  std::function<void(std::vector<DecoysForAmount>&, const std::map<uint64_t, DecoyEntry>& paid)> alter;
  std::error_code expected;  // none: the send goes through
};

std::vector<DecoyAnswerCase> decoyAnswerCases() {
  using Answer = std::vector<DecoysForAmount>;
  using Paid = std::map<uint64_t, DecoyEntry>;
  const std::error_code refused = error::make_error_code(error::INTERNAL_WALLET_ERROR);
  // Where the real output stands in an entry, or -1.
  auto realAt = [](const DecoysForAmount& entry, const Paid& paid) {
    for (size_t i = 0; i < entry.outs.size(); ++i) {
      if (entry.outs[i].global_amount_index == paid.at(entry.amount).global_amount_index) {
        return static_cast<int>(i);
      }
    }
    return -1;
  };
  // An output of the entry other than the real one.
  auto other = [realAt](DecoysForAmount& entry, const Paid& paid) -> DecoyEntry& {
    return entry.outs[realAt(entry, paid) == 0 ? 1 : 0];
  };
  return {
      {"Honest", [](Answer&, const Paid&) {}, {}},
      {"HonestWithTheRealOutputAmongThem",
       [realAt](Answer& answer, const Paid& paid) {
         for (auto& entry : answer) {
           if (realAt(entry, paid) < 0) {
             entry.outs.back() = paid.at(entry.amount);
           }
         }
       },
       {}},
      {"HonestWithOneFewerThanAskedButEnough",
       [realAt](Answer& answer, const Paid& paid) {
         for (auto& entry : answer) {
           const int real = realAt(entry, paid);
           entry.outs.erase(entry.outs.begin() + (real < 0 ? static_cast<int>(entry.outs.size()) - 1 : real));
         }
       },
       {}},
      {"EntriesReordered",
       [](Answer& answer, const Paid&) { std::rotate(answer.begin(), answer.begin() + 1, answer.end()); },
       refused},
      {"AnEntryMissing", [](Answer& answer, const Paid&) { answer.pop_back(); }, refused},
      {"AMemberRepeated",
       [](Answer& answer, const Paid&) {
         for (auto& entry : answer) {
           entry.outs[1] = entry.outs[0];
         }
       },
       refused},
      {"AMemberRepeatedUnderAnIndexPast32Bits",
       [](Answer& answer, const Paid&) {
         for (auto& entry : answer) {
           entry.outs[1] = entry.outs[0];
           entry.outs[1].global_amount_index += uint64_t(1) << 32;
         }
       },
       refused},
      {"MoreOutputsThanAsked",
       [](Answer& answer, const Paid&) {
         for (auto& entry : answer) {
           DecoyEntry extra = entry.outs.back();
           extra.global_amount_index += 100;
           entry.outs.push_back(extra);
         }
       },
       refused},
      {"TheRealOutputsKeyUnderAnotherIndex",
       [other](Answer& answer, const Paid& paid) {
         for (auto& entry : answer) {
           other(entry, paid).out_key = paid.at(entry.amount).out_key;
         }
       },
       refused},
      {"TheRealOutputsIndexUnderAnotherKey",
       [realAt, other](Answer& answer, const Paid& paid) {
         for (auto& entry : answer) {
           const int real = realAt(entry, paid);
           DecoyEntry& lie = real < 0 ? entry.outs.back() : entry.outs[static_cast<size_t>(real)];
           lie.global_amount_index = paid.at(entry.amount).global_amount_index;
           lie.out_key = other(entry, paid).out_key;
         }
       },
       refused},
      {"TooFewForTheRing",
       [](Answer& answer, const Paid&) {
         for (auto& entry : answer) {
           entry.outs.resize(1);
         }
       },
       error::make_error_code(error::MIXIN_COUNT_TOO_BIG)},
  };
}

class WalletLegacyDecoyAnswerTest : public WalletLegacyTest, public testing::WithParamInterface<size_t> {};

TEST_P(WalletLegacyDecoyAnswerTest, IsCheckedBeforeSigning) {
  const DecoyAnswerCase c = decoyAnswerCases().at(GetParam());
  std::map<uint64_t, DecoyEntry> paid;
  DecoyAlteringNode altering(generator, [&](std::vector<DecoysForAmount>& answer) { c.alter(answer, paid); });
  CountingObserver aliceObserver, bobObserver;
  WalletLegacy alice(currency, altering), bob(currency, altering);
  alice.addObserver(&aliceObserver);
  alice.initAndGenerate("a");
  ASSERT_TRUE(aliceObserver.waitFor(aliceObserver.syncs, 1));
  bob.addObserver(&bobObserver);
  bob.initAndGenerate("b");
  ASSERT_TRUE(bobObserver.waitFor(bobObserver.syncs, 1));
  const uint32_t fundedAt = static_cast<uint32_t>(generator.getBlockchainSize());
  fund(alice, aliceObserver, &altering);
  // The outputs the funding paid, by amount (each amount once: they are the reward's round parts).
  Block block;
  ASSERT_TRUE(generator.getBlockAt(fundedAt, block));
  for (const Crypto::Hash& hash : block.transactionHashes) {
    Transaction tx;
    std::vector<uint32_t> indexes;
    ASSERT_TRUE(generator.getTransactionByHash(hash, tx));
    ASSERT_TRUE(generator.getTransactionGlobalIndexesByHash(hash, indexes));
    for (size_t i = 0; i < tx.outputs.size(); ++i) {
      ASSERT_EQ(0u, paid.count(tx.outputs[i].amount));
      paid[tx.outputs[i].amount] = DecoyEntry{indexes.at(i), boost::get<KeyOutput>(tx.outputs[i].target).key};
    }
  }
  const uint64_t balance = alice.actualBalance();
  const uint64_t fee = currency.minimumFee();

  // Half the balance takes several inputs, of different amounts.
  const std::error_code code = codeOf([&] {
    alice.sendTransaction({bob.getAddress(), static_cast<int64_t>(balance / 2)}, fee, "", 2);
  });
  const std::vector<Transaction> relayed = altering.relayed();
  if (c.expected) {
    EXPECT_EQ(c.expected, code);
    EXPECT_TRUE(relayed.empty()) << "a transaction was relayed";
    EXPECT_EQ(balance, alice.actualBalance());
    EXPECT_EQ(1u, alice.getTransactionCount());  // only the reward
    EXPECT_EQ(0u, aliceObserver.get(aliceObserver.sends));
    return;
  }
  ASSERT_FALSE(code) << code.message();
  ASSERT_TRUE(aliceObserver.waitFor(aliceObserver.sends, 1));
  EXPECT_FALSE(aliceObserver.lastSendResult);
  ASSERT_EQ(1u, relayed.size());
  EXPECT_LT(1u, relayed[0].inputs.size());
  for (const auto& input : relayed[0].inputs) {
    EXPECT_EQ(3u, boost::get<KeyInput>(input).ringOffsets.size());
  }
  EXPECT_TRUE(ringsVerify(generator, relayed[0]));
}

INSTANTIATE_TEST_SUITE_P(Answers, WalletLegacyDecoyAnswerTest,
                         testing::Range<size_t>(0, decoyAnswerCases().size()),
                         [](const testing::TestParamInfo<size_t>& info) {
                           return decoyAnswerCases()[info.param].name;
                         });

class FailingBuffer : public std::streambuf {
public:
  FailingBuffer(std::string bytes, std::function<void()> failure) : m_bytes(std::move(bytes)), m_failure(failure) {
    setg(&m_bytes[0], &m_bytes[0], &m_bytes[0] + m_bytes.size());
  }

protected:
  int_type underflow() override {
    m_failure();
    return traits_type::eof();
  }

private:
  std::string m_bytes;
  std::function<void()> m_failure;
};

// Zeros without end, as a device might give: the loader stops at the size cap. It throws
// beyond twice the cap so that a loader without one ends too.
class EndlessBuffer : public std::streambuf {
public:
  EndlessBuffer() : m_block(1 << 20, '\0') {}

protected:
  int_type underflow() override {
    if (++m_blocks > 256) {
      throw std::runtime_error("read past twice the cap");
    }
    setg(&m_block[0], &m_block[0], &m_block[0] + m_block.size());
    return traits_type::to_int_type(m_block[0]);
  }

private:
  std::string m_block;
  size_t m_blocks = 0;
};

// Ways a load fails: what it is given and what it must report.
struct FailedLoad {
  const char* name;
  // Loads into the wallet; `head` is the start of a good file, `hugePath` a sparse file
  // of 129 MiB.
  std::function<void(WalletLegacy&, const std::string& head, const std::string& hugePath)> load;
  std::error_code expected;
  bool observersHear;  // false: refused before the wallet was asked to load
};

const std::vector<FailedLoad>& failedLoads() {
  const auto internal = error::make_error_code(error::INTERNAL_WALLET_ERROR);
  static const std::vector<FailedLoad> cases = {
      {"StreamThatThrows",
       [](WalletLegacy& w, const std::string& head, const std::string&) {
         FailingBuffer buffer(head, [] { throw std::runtime_error("device gone"); });
         std::istream in(&buffer);
         w.initAndLoad(in, "secret");
       },
       internal, true},
      {"StreamThatThrowsWithExceptionsOn",
       [](WalletLegacy& w, const std::string& head, const std::string&) {
         FailingBuffer buffer(head, [] { throw std::runtime_error("device gone"); });
         std::istream in(&buffer);
         in.exceptions(std::ios::badbit);
         w.initAndLoad(in, "secret");
       },
       internal, true},
      {"NoMemory",
       [](WalletLegacy& w, const std::string& head, const std::string&) {
         FailingBuffer buffer(head, [] { throw std::bad_alloc(); });
         std::istream in(&buffer);
         in.exceptions(std::ios::badbit);
         w.initAndLoad(in, "secret");
       },
       internal, true},
      {"EndlessStream",
       [](WalletLegacy& w, const std::string&, const std::string&) {
         EndlessBuffer buffer;
         std::istream in(&buffer);
         w.initAndLoad(in, "secret");
       },
       error::make_error_code(error::WRONG_VERSION), true},
      {"FileLargerThanAnyWallet",
       [](WalletLegacy& w, const std::string&, const std::string& hugePath) { loadWalletFile(w, hugePath, "secret"); },
       std::make_error_code(std::errc::file_too_large), false},
  };
  return cases;
}

class WalletLegacyFailedLoadTest : public WalletLegacyTest, public testing::WithParamInterface<size_t> {};

// Whatever makes a load fail (a stream that throws any exception, no memory, a file or
// stream larger than any wallet), the wallet is left "not initialized", its observers hear
// the failure, and the same object then loads a good file.
TEST_P(WalletLegacyFailedLoadTest, LeavesTheWalletReadyForTheNextInit) {
  const FailedLoad& c = failedLoads().at(GetParam());
  char dirTemplate[] = "/tmp/wallet-legacy-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dirTemplate));
  const std::string directory = dirTemplate;
  const std::string goodPath = directory + "/good.wallet";
  const std::string hugePath = directory + "/huge.wallet";
  std::string head;
  std::string address;
  {
    CountingObserver aliceObserver;
    WalletLegacy alice(currency, node);
    init(alice, aliceObserver);
    saveWalletFile(alice, goodPath);
    address = alice.getAddress();
    head = readFileHead(goodPath, 100);
  }
  { std::ofstream(hugePath) << "QVSEALED"; }
  ASSERT_EQ(0, ::truncate(hugePath.c_str(), off_t(129) << 20));  // sparse: nothing is written

  CountingObserver observer;
  WalletLegacy copy(currency, node);
  copy.addObserver(&observer);
  EXPECT_EQ(c.expected, codeOf([&] { c.load(copy, head, hugePath); }));
  EXPECT_EQ(c.observersHear ? 1u : 0u, observer.get(observer.inits));
  if (c.observersHear) {
    std::lock_guard<std::mutex> lock(observer.mutex);
    EXPECT_EQ(c.expected, observer.lastInitResult);
  }
  EXPECT_EQ(error::make_error_code(error::NOT_INITIALIZED), codeOf([&] { copy.getAddress(); }));
  copy.shutdown();

  const std::error_code reload = codeOf([&] { loadWalletFile(copy, goodPath, "secret"); });
  ASSERT_FALSE(reload) << "the next load failed: " << reload.message();
  EXPECT_EQ(address, copy.getAddress());
  EXPECT_EQ(c.observersHear ? 2u : 1u, observer.get(observer.inits));
  {
    std::lock_guard<std::mutex> lock(observer.mutex);
    EXPECT_FALSE(observer.lastInitResult) << observer.lastInitResult.message();
  }
  copy.shutdown();
  copy.removeObserver(&observer);
  std::filesystem::remove_all(directory);
}

INSTANTIATE_TEST_SUITE_P(Failures, WalletLegacyFailedLoadTest, testing::Range<size_t>(0, failedLoads().size()),
                         [](const testing::TestParamInfo<size_t>& info) { return failedLoads().at(info.param).name; });

}  // namespace
