// A transaction that spends and creates deposits (multisignature inputs and outputs with
// a term) survives its compact binary encoding with its hash.
#include <gtest/gtest.h>

#include <memory>

#include "Chain/ChainRecords.h"
#include "chain-records/ChainRecordHashing.h"
#include "chain/Account.h"
#include "transaction/ITransaction.h"

using namespace Quorvel;

namespace {

// Builds one signed transaction in the constructor, with two deposit inputs of 6 and 10 and one
// output of 10, for the test to encode and read back.
class QuorvelBasicTest : public testing::Test {
public:
  QuorvelBasicTest() : transaction(createTransaction()) {
    account1.generate();
    account2.generate();

    MultisignatureInput input1;
    input1.amount = 6;
    input1.signatureCount = 1;
    input1.outputIndex = 1;
    input1.term = 10;
    transaction->addInput(input1);

    MultisignatureInput input2;
    input2.amount = 10;
    input2.signatureCount = 1;
    input2.outputIndex = 2;
    input2.term = 10;
    transaction->addInput(input2);

    std::vector<AccountPublicAddress> destinations{account1.getAccountKeys().address};
    transaction->addOutput(10, destinations, 1, 1);

    const Crypto::PublicKey& sourceKey = account2.getAccountKeys().address.viewingPublicKey;
    // Signing comes after the inputs and the output are in place, because signatures cover the
    // transaction's contents. The first argument follows the order of the addInput calls, and the
    // third repeats the outputIndex of that input, 1 and then 2.
    transaction->signMultisignatureInput(0, sourceKey, 1, account1.getAccountKeys());
    transaction->signMultisignatureInput(1, sourceKey, 2, account1.getAccountKeys());
  }

protected:
  AccountBase account1;
  AccountBase account2;
  std::unique_ptr<ITransaction> transaction;
  Transaction unpacked;
};

}  // namespace

TEST_F(QuorvelBasicTest, transactionWithDepositsSerializationAndDeserialization) {
  Crypto::Hash ignore1;
  Crypto::Hash ignore2;
  ASSERT_TRUE(parseAndValidateTransactionFromBinaryArray(transaction->getTransactionData(), unpacked, ignore1,
                                                         ignore2));
  // The hash is computed from a transaction rebuilt out of the parsed fields, so a field lost or
  // altered on the way would show up as a different hash.
  ASSERT_TRUE(transaction->getTransactionHash() == createTransaction(unpacked)->getTransactionHash());
}
