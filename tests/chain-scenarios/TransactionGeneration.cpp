/*
 * Exercises the chain library's transaction construction with no node behind it. The first check
 * makes six miner transactions, spends the output of one through a ring over all six, then
 * verifies the signature and scans the result as two different receivers. The second feeds a long
 * list of block sizes into the construction of a base transaction. Currency, accounts and
 * transactions are local to each check, so the checks share no state beyond the constant address.
 */
#include "chain-scenarios/TransactionGeneration.h"

#include <vector>

#include "Common/Math.h"
#include "Logging/ConsoleLogger.h"
#include "chain-scenarios/FailureLines.h"
#include "chain/Account.h"
#include "chain/Currency.h"
#include "chain/TransactionExtra.h"
#include "chain/TransactionUtils.h"
#include "crypto/crypto.h"

using namespace Quorvel;

namespace {

// The address of an account unrelated to the accounts of these checks.
const char FIXED_ADDRESS[] =
    "BFgcTPF5wZJgR3uvEdbq2U4AcNCptHLtAAKMpCzXikFSbT6KTY7vswKdtM4Vt3nTCoPhq39ynezg55zGsyUr1cVRJXzLA3a";

// Returns a reference into tx, so tx must outlive the result. Throws when there is no output or
// the first one is not a key output.
const Crypto::PublicKey& firstOutputKey(const Transaction& tx) {
  return boost::get<KeyOutput>(tx.outputs.at(0).target).key;
}

}  // namespace

bool test_transaction_generation_and_ring_signature() {
  Logging::ConsoleLogger logger(Logging::DEBUGGING);
  Currency currency = CurrencyBuilder(logger).currency();

  AccountBase miners[6];
  for (AccountBase& miner : miners) {
    miner.generate();
  }
  AccountBase receiver1;
  receiver1.generate();
  AccountBase receiver2;
  receiver2.generate();

  Transaction minerTxs[6];
  for (size_t i = 0; i < 6; ++i) {
    currency.constructMinerTx(0, 0, 0, i == 0 ? 10 : 0, 0, miners[i].getAccountKeys().address, minerTxs[i],
                              std::vector<uint8_t>(), 1);
  }

  TransactionSourceEntry source;
  for (uint32_t i = 0; i < 6; ++i) {
    // The loop counter serves as both global index and ring position, which keeps the indexes
    // ascending from 0 to 5.
    source.ringMembers.push_back(std::make_pair(i, firstOutputKey(minerTxs[i])));
  }
  // Position 1 is the output of minerTxs[1], so the key from its extra and the keys of miners[1]
  // used for signing below have to belong to the same transaction.
  source.realMemberIndex = 1;
  source.sourceTransactionKey = getTransactionPublicKeyFromExtra(minerTxs[1].extra);
  source.sourceOutputIndex = 0;
  // Equal to the destination amount below, so the transfer carries no fee.
  source.amount = 1;

  TransactionDestinationEntry destination;
  destination.amount = 1;
  destination.recipient = receiver1.getAccountKeys().address;

  Transaction tx;
  CHECK_AND_FAIL_WITH(
      constructTransaction(miners[1].getAccountKeys(), {source}, {destination}, {}, 0, {}, tx, 0, logger),
      "failed to construct transaction");

  const Crypto::Hash prefixHash = getObjectHash(static_cast<const TransactionPrefix&>(tx));
  std::vector<const Crypto::PublicKey*> ring;
  // Walks the transactions in the order the ring members were added; the ring signature verifies
  // only against that order. The references keep the stored pointers aimed at minerTxs itself.
  for (const Transaction& minerTx : minerTxs) {
    ring.push_back(&firstOutputKey(minerTx));
  }
  const KeyInput& input = boost::get<KeyInput>(tx.inputs.at(0));
  // The emptiness and size tests come first because the verifier gets bare pointers and reads one
  // signature per ring key.
  CHECK_AND_FAIL_WITH(!tx.signatures.empty() && tx.signatures[0].size() == ring.size() &&
                          Crypto::check_ring_signature(prefixHash, input.spentKeyImage, ring.data(),
                                                       ring.size(), tx.signatures[0].data()),
                      "failed to check ring signature");

  const Crypto::PublicKey txKey = getTransactionPublicKeyFromExtra(tx.extra);
  std::vector<size_t> outs;
  uint64_t money = 0;
  CHECK_AND_FAIL_WITH(lookup_acc_outs(receiver1.getAccountKeys(), tx, txKey, outs, money),
                      "failed to lookup_acc_outs");
  CHECK_AND_FAIL_WITH(money == 1, "wrong money amount in new transaction");

  // Cleared so that the zero expected next cannot be confused with what the first scan left
  // behind.
  outs.clear();
  money = 0;
  // The counterpart to the first scan: an account that was paid nothing must still get a
  // successful scan, with a sum of 0.
  CHECK_AND_FAIL_WITH(lookup_acc_outs(receiver2.getAccountKeys(), tx, txKey, outs, money),
                      "failed to lookup_acc_outs");
  CHECK_AND_FAIL_WITH(money == 0, "wrong money amount in new transaction");
  return true;
}

bool test_block_creation() {
  Logging::ConsoleLogger logger(Logging::DEBUGGING);
  // Ninety sizes, one for each height below 90. In sorted order the 45th and 46th are 16620 and
  // 18087, so the median lies between the early small blocks and the later ones of about 19000.
  std::vector<uint64_t> blockSizes = {
      80,    476,   476,   475,   475,   474,   475,   474,   474,   475,   472,   476,   476,
      475,   475,   474,   475,   474,   474,   475,   472,   476,   476,   475,   475,   474,
      475,   474,   474,   475,   9391,  476,   476,   475,   475,   474,   475,   8819,  8301,
      475,   472,   4302,  5316,  14347, 16620, 19583, 19403, 19728, 19442, 19852, 19015, 19000,
      19016, 19795, 19749, 18087, 19787, 19704, 19750, 19267, 19006, 19050, 19445, 19407, 19522,
      19546, 19788, 19369, 19486, 19329, 19370, 18853, 19600, 19110, 19320, 19746, 19474, 19474,
      19743, 19494, 19755, 19715, 19769, 19620, 19368, 19839, 19532, 23424, 28287, 30707};
  Currency currency = CurrencyBuilder(logger).currency();

  AccountPublicAddress address;
  CHECK_AND_FAIL_WITH(currency.parseAccountAddressString(FIXED_ADDRESS, address), "failed to import");

  Block block;
  return currency.constructMinerTx(90, Common::medianValue(blockSizes), 3553616528562147, 33094, 10000000,
                                   address, block.baseTransaction, std::vector<uint8_t>(), 11);
}

bool test_transactions() {
  if (!test_transaction_generation_and_ring_signature()) {
    return false;
  }
  return test_block_creation();
}
