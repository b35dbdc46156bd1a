// Tests of the transfers container: output states and flags, unlocking by age and unlock
// time, spending and restoring, detach, confirmation, and the saved state.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <sstream>
#include <vector>

#include "Logging/ConsoleLogger.h"
#include "chain/Currency.h"
#include "crypto/crypto.h"
#include "transfers/TransfersContainer.h"
#include "unit-support/TransactionApiHelpers.h"

using namespace Quorvel;

namespace {

const uint32_t UNCONFIRMED = UNCONFIRMED_TRANSACTION_HEIGHT;
const uint64_t AMOUNT = 10000;

// Makes a fresh spending and viewing pair on each call, so two calls give accounts that can't find
// each other's outputs.
AccountKeys generateAccount() {
  AccountKeys keys;
  Crypto::crypto_ops::generate_keys(keys.address.spendingPublicKey, keys.spendingSecretKey);
  Crypto::crypto_ops::generate_keys(keys.address.viewingPublicKey, keys.viewingSecretKey);
  return keys;
}

class TransfersContainerTest : public testing::Test {
public:
  // An output in block 10 is unlocked from height 15 on, since 15 - 10 = 5; at height 14 its age
  // is 4 and it is still locked.
  static const size_t SPENDABLE_AGE = 5;

  TransfersContainerTest()
      : logger(Logging::Level(0)),
        currency(CurrencyBuilder(logger).currency()),
        account(generateAccount()),
        container(currency, SPENDABLE_AGE) {}

  // Keeps the built transaction next to its output's description, because later steps need the
  // hash of the one and the details of the other.
  struct Received {
    std::unique_ptr<ITransaction> tx;
    TransactionOutputInformationIn output;
  };

  // A transaction paying the account one key output (or a multisignature one).
  Received receive(uint32_t height, uint32_t globalIndex, uint64_t unlockTime = 0,
                   bool multisignature = false) {
    TestTransactionBuilder builder;
    // The input belongs to a throwaway account and exceeds the output by one, which is left as the
    // fee. The container thus sees a pure receipt that spends nothing of its own.
    builder.addTestInput(AMOUNT + 1, generateAccount());
    builder.setUnlockTime(unlockTime);
    Received received;
    received.output = multisignature
                          ? builder.addTestMultisignatureOutput(AMOUNT, {account.address}, globalIndex)
                          : builder.addTestKeyOutput(AMOUNT, globalIndex, account);
    received.tx = builder.build();
    // A true result means the container took the transaction because of the output listed for the
    // account.
    EXPECT_TRUE(container.addTransaction({height, 1000, 0}, *received.tx, {received.output}, {}));
    // The hash and public key exist only after the build, so they are filled in afterwards;
    // spend() passes this description on to build an input.
    received.output.outputTxHash = received.tx->getTransactionHash();
    received.output.outputTxPublicKey = received.tx->getTransactionPublicKey();
    return received;
  }

  // A transaction spending `output` of the account and paying an unrelated address.
  std::unique_ptr<ITransaction> spend(const TransactionOutputInformation& output, uint32_t height) {
    TestTransactionBuilder builder;
    builder.addInput(account, output);
    // One unit stays as the fee and the rest goes to a stranger, so no output is reported to the
    // container. The true result below therefore rests on the container recognising the input as
    // its own.
    builder.addOutput(output.amount - 1, generateAccount().address);
    auto tx = builder.build();
    EXPECT_TRUE(container.addTransaction({height, 1000, 1}, *tx, {}, {}));
    return tx;
  }

  Logging::ConsoleLogger logger;
  Currency currency;
  AccountKeys account;
  TransfersContainer container;
};

// Sets up a confirmed key output at height 10, an unconfirmed key output and a multisignature
// output at height 11. With an age of 5 the first unlocks at 15 and the third at 16, while the
// second stays locked.
TEST_F(TransfersContainerTest, outputStatesByFlagsAndHeight) {
  receive(10, 0);
  receive(UNCONFIRMED, UINT32_MAX);
  receive(11, 0, 0, true);

  struct Case {
    uint32_t height;
    uint32_t flags;
    uint64_t expected;
  };
  // Keep the rows in rising order of height: the loop advances one container through them, and
  // advanceHeight throws when asked to go back.
  const Case cases[] = {
      {14, ITransfersContainer::IncludeAll, 3 * AMOUNT},
      {14, ITransfersContainer::IncludeAllUnlocked, 0},  // age 4 < 5
      {15, ITransfersContainer::IncludeAllUnlocked, AMOUNT},
      {15, ITransfersContainer::IncludeKeyUnlocked, AMOUNT},
      {15, ITransfersContainer::IncludeAllLocked, 2 * AMOUNT},  // the unconfirmed and the young msig
      {16, ITransfersContainer::IncludeAllUnlocked, 2 * AMOUNT},
      {16, ITransfersContainer::IncludeTypeMultisignature | ITransfersContainer::IncludeStateUnlocked,
       AMOUNT},
      {16, ITransfersContainer::IncludeKeyNotUnlocked, AMOUNT},  // the unconfirmed one
      {16, ITransfersContainer::IncludeTypeKey, 0},              // no state bit: nothing
  };
  for (const auto& c : cases) {
    container.advanceHeight(c.height);
    EXPECT_EQ(c.expected, container.balance(c.flags))
        << "height " << c.height << " flags " << std::hex << c.flags;
  }
  EXPECT_EQ(3, container.transfersCount());
  EXPECT_EQ(3, container.transactionsCount());
}

// The three outputs share height 1, so by height 28 they are old enough and their unlock times
// alone decide. Values up to MAX_UNLOCK_HEIGHT count as block heights, larger ones as timestamps.
TEST_F(TransfersContainerTest, unlockTimeAsHeightAndAsTimestamp) {
  receive(1, 0, 30);                                                           // a height
  receive(1, 1, static_cast<uint64_t>(std::time(nullptr)) + 3600 * 24 * 365);  // a year ahead
  receive(1, 2, TransfersContainer::MAX_UNLOCK_HEIGHT + 1);                    // long past

  container.advanceHeight(28);
  // At 28 the allowed delta reaches 29, one short of 30, so just the output whose timestamp has
  // long passed is unlocked.
  EXPECT_EQ(AMOUNT, container.balance(ITransfersContainer::IncludeAllUnlocked));
  auto unlocked = container.advanceHeight(29);  // 29 + one block of allowed delta reaches 30
  ASSERT_EQ(1, unlocked.size());
  // advanceHeight returns the outputs that this step unlocked; index 0 is the one locked until
  // height 30.
  EXPECT_EQ(0, unlocked[0].globalIndex);
  EXPECT_EQ(2 * AMOUNT, container.balance(ITransfersContainer::IncludeAllUnlocked));
  EXPECT_TRUE(container.advanceHeight(40).empty());  // reported once
}

// Spends one output in a block and the other in the pool, then undoes the two spends in different
// ways: deletion for the pool transaction, detach for the confirmed one.
TEST_F(TransfersContainerTest, spentOutputsLeaveTheBalanceAndComeBackWhenTheSpenderGoes) {
  auto first = receive(10, 0);
  auto second = receive(10, 1);
  container.advanceHeight(20);
  ASSERT_EQ(2 * AMOUNT, container.balance(ITransfersContainer::IncludeAll));

  auto confirmedSpend = spend(first.output, 21);
  auto poolSpend = spend(second.output, UNCONFIRMED);
  // A spend that is still in the pool takes its output out of the balance just as a confirmed one
  // does.
  EXPECT_EQ(0, container.balance(ITransfersContainer::IncludeAll));
  EXPECT_EQ(2, container.getSpentOutputs().size());
  EXPECT_EQ(4, container.transactionsCount());
  EXPECT_EQ(2, container.transfersCount());  // spent outputs are still held

  TransactionInformation info;
  int64_t txBalance = 0;
  ASSERT_TRUE(container.getTransactionInformation(confirmedSpend->getTransactionHash(), info, &txBalance));
  EXPECT_EQ(AMOUNT, info.totalAmountIn);
  // The account put in 10000 and got nothing back, so the balance is -10000. The fee and the
  // stranger's output are not told apart.
  EXPECT_EQ(-static_cast<int64_t>(AMOUNT), txBalance);

  EXPECT_TRUE(container.deleteUnconfirmedTransaction(poolSpend->getTransactionHash()));
  EXPECT_EQ(AMOUNT, container.balance(ITransfersContainer::IncludeAll));

  // Detaching at 21 removes what was confirmed at 21 or higher and returns the hashes. The
  // receipts at 10 stay, and the container's height becomes 20, the last one kept.
  auto removed = container.detach(21);
  ASSERT_EQ(1, removed.size());
  EXPECT_EQ(confirmedSpend->getTransactionHash(), removed[0]);
  EXPECT_EQ(2 * AMOUNT, container.balance(ITransfersContainer::IncludeAll));
  EXPECT_EQ(20, container.currentHeight());
  EXPECT_TRUE(container.getSpentOutputs().empty());
}

// Takes away the block that created an output while an unconfirmed transaction still spends it.
// The spender must survive without an input that points at the vanished output.
TEST_F(TransfersContainerTest, detachOfASourceLeavesItsUnconfirmedSpenderConsistent) {
  auto source = receive(10, 0);
  // Sits one height below the detach, so it marks the boundary: height 10 goes and height 9 stays.
  auto keep = receive(9, 1);
  auto poolSpend = spend(source.output, UNCONFIRMED);

  auto removed = container.detach(10);
  ASSERT_EQ(1, removed.size());
  EXPECT_EQ(source.tx->getTransactionHash(), removed[0]);
  // What remains is the receipt at 9 and the pool spender, which the detach does not return among
  // the removed hashes.
  EXPECT_EQ(2, container.transactionsCount());
  EXPECT_TRUE(container.getTransactionInputs(poolSpend->getTransactionHash()).empty());
  EXPECT_TRUE(container.deleteUnconfirmedTransaction(poolSpend->getTransactionHash()));
  // Deleting the spender must not bring its lost source back: the total is the one kept output,
  // where a restored source would make it twice that.
  EXPECT_EQ(AMOUNT, container.balance(ITransfersContainer::IncludeAll));
}

TEST_F(TransfersContainerTest, addingTwiceOrAddingNothingChangesNothing) {
  auto received = receive(10, 0);
  EXPECT_FALSE(container.addTransaction({10, 1000, 0}, *received.tx, {received.output}, {}));
  // A transaction is known by its hash, so offering a confirmed one again as unconfirmed is
  // refused too and doesn't undo its confirmation.
  EXPECT_FALSE(container.addTransaction({UNCONFIRMED, 0, 0}, *received.tx, {received.output}, {}));

  TestTransactionBuilder builder;
  builder.addTestInput(AMOUNT, generateAccount());
  builder.addOutput(AMOUNT, generateAccount().address);
  auto unrelated = builder.build();
  // It neither pays nor spends for the account, so it is refused and leaves no record behind.
  EXPECT_FALSE(container.addTransaction({11, 1000, 0}, *unrelated, {}, {}));
  EXPECT_EQ(1, container.transactionsCount());
  EXPECT_EQ(AMOUNT, container.balance(ITransfersContainer::IncludeAll));
}

// Malformed requests throw, while requests that merely don't apply to the transaction's state
// return false.
TEST_F(TransfersContainerTest, confirmationNeedsAnUnconfirmedTransactionAndOneIndexPerOutput) {
  auto pending = receive(UNCONFIRMED, UINT32_MAX);
  auto hash = pending.tx->getTransactionHash();
  // The transaction has one output for the account, so two indexes can't be matched to it. The
  // next call fails because the unconfirmed marker is no block height to confirm at.
  EXPECT_THROW(container.markTransactionConfirmed({12, 1000, 0}, hash, {1, 2}), std::invalid_argument);
  EXPECT_THROW(container.markTransactionConfirmed({UNCONFIRMED, 0, 0}, hash, {1}), std::invalid_argument);

  // Succeeding here also shows that the two refused attempts left the transaction unconfirmed.
  ASSERT_TRUE(container.markTransactionConfirmed({12, 1000, 0}, hash, {7}));
  EXPECT_FALSE(container.markTransactionConfirmed({13, 1000, 0}, hash, {7}));
  EXPECT_FALSE(container.deleteUnconfirmedTransaction(hash));

  std::vector<TransactionOutputInformation> outputs;
  container.listOutputs(outputs, ITransfersContainer::IncludeAll);
  ASSERT_EQ(1, outputs.size());
  // The placeholder index given while unconfirmed has been replaced by the one from the
  // confirmation.
  EXPECT_EQ(7, outputs[0].globalIndex);
  // Age runs from the confirming block: 12 + 5 = 17.
  container.advanceHeight(17);
  EXPECT_EQ(AMOUNT, container.balance(ITransfersContainer::IncludeAllUnlocked));
}

// Going back is the job of detach. Repeating the present height is allowed and does nothing
// harmful to the caller.
TEST_F(TransfersContainerTest, advanceHeightRefusesToGoBack) {
  container.advanceHeight(10);
  EXPECT_THROW(container.advanceHeight(9), std::invalid_argument);
  EXPECT_NO_THROW(container.advanceHeight(10));
}

// Saves one output of each kind, a free key output, a multisignature output and one spent in the
// pool, so that the different records all pass through the stream.
TEST_F(TransfersContainerTest, savedStateReadsBackAndStillSpends) {
  auto first = receive(10, 0);
  receive(11, 1, 0, true);
  auto spent = receive(12, 2);
  spend(spent.output, UNCONFIRMED);
  container.advanceHeight(30);

  std::stringstream state;
  container.save(state);
  TransfersContainer loaded(currency, SPENDABLE_AGE);
  loaded.load(state);

  EXPECT_EQ(container.transactionsCount(), loaded.transactionsCount());
  EXPECT_EQ(container.transfersCount(), loaded.transfersCount());
  EXPECT_EQ(30, loaded.currentHeight());
  // The balances are compared with the source container's under several masks, so an output
  // restored in the wrong state would show up as a difference.
  for (uint32_t flags : {0xffffu, 0xff01u, 0x101u, 0x201u, 0xff02u}) {
    EXPECT_EQ(container.balance(flags), loaded.balance(flags)) << std::hex << flags;
  }
  std::vector<Crypto::Hash> unconfirmed;
  loaded.listUnconfirmedHashes(unconfirmed);
  EXPECT_EQ(1, unconfirmed.size());

  // The key images came back: a later transaction spending the first output is seen.
  TestTransactionBuilder builder;
  builder.addInput(account, first.output);
  builder.addOutput(AMOUNT - 1, generateAccount().address);
  auto tx = builder.build();
  // The container is asked about a transaction it has not been given, so the answer depends on
  // what load restored.
  EXPECT_TRUE(loaded.spendsAnyOutput(*tx));
}

// A load that fails at whatever point must leave the target as it was, so the input is read and
// checked before the held state is replaced.
TEST_F(TransfersContainerTest, damagedStateIsRefusedAndChangesNothing) {
  receive(10, 0);
  std::stringstream state;
  container.save(state);
  std::string bytes = state.str();

  TransfersContainer target(currency, SPENDABLE_AGE);
  // receive() also adds this transaction to the fixture's container, which doesn't matter here
  // since `bytes` was taken before.
  auto held = receive(5, 3);
  ASSERT_TRUE(target.addTransaction({5, 1000, 0}, *held.tx, {held.output}, {}));

  // Cuts at nothing, one byte, half, and all but the last byte; the last one fails only when
  // nearly everything has been read.
  for (size_t length : {size_t(0), size_t(1), bytes.size() / 2, bytes.size() - 1}) {
    std::istringstream damaged(bytes.substr(0, length));
    EXPECT_ANY_THROW(target.load(damaged)) << "length " << length;
    EXPECT_EQ(1, target.transactionsCount());
  }
  std::string wrongVersion = bytes;
  // The first byte carries the format version. Changing it leaves the length and the rest intact,
  // so the refusal comes from the version alone.
  wrongVersion[0] = 9;
  std::istringstream source(wrongVersion);
  EXPECT_THROW(target.load(source), std::runtime_error);
  EXPECT_EQ(1, target.transactionsCount());
}

}  // namespace
