// One table of the core's transaction and block rules: each case is tried at its boundary
// (must be accepted) and just past it (must be refused), each on a fresh core.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/CoreFixture.h"

namespace CoreTests {
namespace {

// Builds a list of named cases and feeds it to one parameterised test, which runs every case twice
// and compares the resulting pair of flags. A case first grows a chain, then prepares what it
// needs, with those preparatory submissions checked by EXPECT macros, and finally submits one
// transaction or block whose outcome it returns. The `past` flag changes one property between the
// two runs, so that the difference in outcome can be traced to the rule in the case's name. Cases
// that need version-2 blocks or other limits bring their own currency settings, which must be in
// force before the core is built.
const uint64_t R0 = parameters::BASE_REWARD;

// Both flags are kept because a refusal needs two facts: not accepted, and marked as failed. A
// submission that is merely set aside gives {false, false}, which satisfies neither half of the
// test.
struct Verdict {
  bool accepted;
  bool failed;
};

Verdict of(const tx_verification_context& tvc) {
  return {tvc.addedToPool, tvc.verificationFailed};
}

// Acceptance means joining the main chain, so a block that is only stored as an alternative does
// not count as accepted.
Verdict of(const block_verification_context& bvc) {
  return {bvc.addedToMainChain, bvc.verificationFailed};
}

// The secret key is dropped on return, so this suits only outputs that no case spends later. Use
// freshKeyPairs where a signature will be needed.
Crypto::PublicKey freshKey() {
  Crypto::PublicKey pub;
  Crypto::SecretKey sec;
  Crypto::generate_keys(pub, sec);
  return pub;
}

std::vector<KeyPair> freshKeyPairs(size_t count) {
  std::vector<KeyPair> pairs(count);
  for (auto& pair : pairs) {
    Crypto::generate_keys(pair.publicKey, pair.secretKey);
  }
  return pairs;
}

// Turns a one-output transfer into change plus a multisignature output of `amount`.
std::function<void(Transaction&)> payMultisig(const std::vector<KeyPair>& keys, uint8_t required,
                                              uint32_t term, uint64_t amount) {
  // Captures by value because the returned function outlives the arguments, which are often
  // temporaries such as freshKeyPairs(1).
  return [=](Transaction& tx) {
    // What the new output receives is taken from the first one, so the output total and with it
    // the fee stay the same. The first output must hold at least `amount`, since the unsigned
    // subtraction would wrap otherwise.
    tx.outputs[0].amount -= amount;
    MultisignatureOutput target;
    for (const auto& key : keys) {
      target.keys.push_back(key.publicKey);
    }
    target.requiredSignatureCount = required;
    target.term = term;
    tx.outputs.push_back(TransactionOutput{amount, target});
  };
}

// A version-2 transaction spending multisignature output `index` of `amount`, signed by
// `signers` in the given order.
Transaction spendMultisig(const Currency& currency, uint64_t amount, uint32_t index, uint32_t term,
                          uint8_t count, const std::vector<KeyPair>& signers) {
  // `count` goes into the input as given and is not compared with the number of signers, which
  // lets callers build mismatched spends on purpose. `amount` must exceed the minimum fee, because
  // the single output is their difference.
  Transaction tx;
  tx.version = TRANSACTION_VERSION_2;
  tx.inputs.push_back(MultisignatureInput{amount, count, index, term});
  tx.outputs.push_back(TransactionOutput{amount - currency.minimumFee(), KeyOutput{freshKey()}});
  addTransactionPublicKeyToExtra(tx.extra, freshKey());
  // The hash covers the prefix only, so inputs, outputs and extra must be complete before this
  // point. A later change to any of them would leave the signatures made for a different hash.
  const Crypto::Hash prefixHash = getObjectHash(static_cast<const TransactionPrefix&>(tx));
  // One signature list for the one input; the signatures inside it follow the order of `signers`.
  tx.signatures.resize(1);
  for (const auto& signer : signers) {
    Crypto::Signature signature;
    Crypto::generate_signature(prefixHash, signer.publicKey, signer.secretKey, signature);
    tx.signatures[0].push_back(signature);
  }
  return tx;
}

// A core whose chain holds a mined 2-of-2 multisignature output of 5 coins (term 0) at
// global index 0; blocks are version 2 from height 1.
struct MultisigChain {
  // The funding transaction enters the pool first because a block listing a transaction the pool
  // lacks is refused. It is of version 2, so a case using this struct must pass upgradeAtOnce as
  // its currency. The output is mined at height 13, on top of blocks 0 to 12.
  explicit MultisigChain(CoreContext& c) : keys(freshKeyPairs(2)) {
    c.start(12);
    const Transaction funding = c.spendBlock(1, 1, 0, 2, payMultisig(keys, 2, 0, amount));
    EXPECT_TRUE(c.addTx(funding).addedToPool);
    EXPECT_TRUE(c.addMain(c.next(c.m_blocks.back(), {funding})).addedToMainChain);
  }
  const uint64_t amount = 5000000;
  std::vector<KeyPair> keys;
};

void upgradeAtOnce(CurrencyBuilder& builder) {
  builder.upgradeHeight(0);
}

// The key image moved out of the prime-order subgroup by adding the point of order 2.
Crypto::KeyImage withTorsion(const Crypto::KeyImage& image);

// The name becomes the last part of the test's name, so it must be unique and consist of letters,
// digits and underscores only.
struct RuleCase {
  std::string name;
  // Left empty by cases that run on the fixture's usual currency.
  std::function<void(CurrencyBuilder&)> currency;
  // Runs the case on a fresh core; `past` selects the refused side of the boundary.
  std::function<Verdict(CoreContext&, bool past)> run;
};

// The list is built when the tests are registered, while the `run` functions are called later.
// They therefore hold no reference to the locals here, and the inner lambdas copy `past`.
std::vector<RuleCase> ruleCases() {
  std::vector<RuleCase> cases;
  auto add = [&](std::string name, std::function<Verdict(CoreContext&, bool)> run,
                 std::function<void(CurrencyBuilder&)> currency = nullptr) {
    cases.push_back(RuleCase{std::move(name), std::move(currency), std::move(run)});
  };

  // Transactions, judged by the pool.
  add("TxVersion", [](CoreContext& c, bool past) {
    c.start(12);
    return of(c.addTx(c.spendBlock(1, 1, 0, past ? 3 : 2)));
  });
  add("TxMinimumFee", [](CoreContext& c, bool past) {
    c.start(12);
    return of(c.addTx(c.spendBlock(1, 1, c.m_currency.minimumFee() - (past ? 1 : 0))));
  });
  add("TxOutputsBalanceOnlyModulo2To64", [](CoreContext& c, bool past) {
    c.start(12);
    return of(c.addTx(c.spendBlock(1, 1, 0, 1, [past](Transaction& tx) {
      if (past) {
        // Adding 1 here and an output of 2^64 - 1 below raises the true total by exactly 2^64. A
        // 64-bit sum wraps back to the original total and shows an unchanged fee, so the overflow
        // itself has to be noticed.
        tx.outputs[0].amount += 1;
        tx.outputs.push_back(TransactionOutput{UINT64_MAX, tx.outputs[0].target});
      }
    })));
  });
  add("TxKeyImageTwiceInOneTransaction", [](CoreContext& c, bool past) {
    c.start(12);
    AccountBase to;
    to.generate();
    // Naming block 1 twice makes both inputs spend the same output, and the same output gives the
    // same key image.
    const std::vector<Block> sources{c.m_blocks[1], c.m_blocks[past ? 1 : 2]};
    return of(c.addTx(c.m_chain.spend(sources, c.m_blocks, 1, c.m_currency.minimumFee(), to)));
  });
  add("TxOneSignatureListPerInput", [](CoreContext& c, bool past) {
    c.start(12);
    AccountBase to;
    to.generate();
    // Two inputs; just past the boundary the second one's signatures are gone (and stay gone when
    // the builder signs the changed transaction again).
    return of(c.addTx(c.m_chain.spend({c.m_blocks[1], c.m_blocks[2]}, c.m_blocks, 1,
                                      c.m_currency.minimumFee(), to, 1, [past](Transaction& tx) {
                                        if (past) {
                                          tx.signatures.pop_back();
                                          tx.signatures.shrink_to_fit();  // no spare room behind it
                                        }
                                      })));
  });
  add(
      "TxRingMemberExists",
      [](CoreContext& c, bool past) {
        c.start(12);
        // With no unlock window every base output can be a ring member; the last one, of
        // block 12, has global index 12.
        AccountBase to;
        to.generate();
        return of(c.addTx(c.m_chain.spend(
            {c.m_blocks[1]}, {c.m_blocks[12]}, 2, c.m_currency.minimumFee(), to, 1, [past](Transaction& tx) {
              // Raising the last offset moves only the last ring member, from global index 12 to
              // 13, one beyond the existing outputs.
              boost::get<KeyInput>(tx.inputs[0]).ringOffsets.back() += past ? 1 : 0;
            })));
      },
      [](CurrencyBuilder& b) { b.minedMoneyUnlockWindow(0); });
  add("TxRingMemberUnlocked", [](CoreContext& c, bool past) {
    c.start(12);
    // Chain of 13 blocks: the output of height h unlocks at 13 >= h + 10.
    return of(c.addTx(c.spendBlock(past ? 4 : 3)));
  });
  add("TxRingSignature", [](CoreContext& c, bool past) {
    c.start(12);
    Transaction tx = c.spendBlock(1, 3);
    if (past) {
      // Flipped after the transaction is built, so nothing signs it again. One wrong bit in the
      // second of three ring signatures must be enough.
      tx.signatures[0][1].data[0] ^= 1;
    }
    return of(c.addTx(tx));
  });
  add("TxKeyImageInPrimeOrderSubgroup", [](CoreContext& c, bool past) {
    c.start(12);
    return of(c.addTx(c.spendBlock(1, 3, 0, 1, [past](Transaction& tx) {
      if (past) {
        auto& image = boost::get<KeyInput>(tx.inputs[0]).spentKeyImage;
        // Changed through the hook so that the signatures are made over a prefix that already
        // holds the shifted image. Changing it after signing would break the signatures as well.
        image = withTorsion(image);
      }
    })));
  });
  add("TxDoubleSpendAgainstChain", [](CoreContext& c, bool past) {
    c.start(12);
    const Transaction first = c.spendBlock(1);
    EXPECT_TRUE(c.addTx(first).addedToPool);
    EXPECT_TRUE(c.addMain(c.next(c.m_blocks.back(), {first})).addedToMainChain);
    return of(c.addTx(c.spendBlock(past ? 1 : 2, 2)));
  });
  add("TxDoubleSpendAgainstPool", [](CoreContext& c, bool past) {
    c.start(12);
    EXPECT_TRUE(c.addTx(c.spendBlock(1)).addedToPool);
    return of(c.addTx(c.spendBlock(past ? 1 : 2, 2)));
  });
  add("TxKeptByBlockSkipsOnlyTheSpentTests", [](CoreContext& c, bool past) {
    c.start(12);
    // The pool holds this spend in both runs, so the conflict alone cannot explain the refusal of
    // the damaged one.
    EXPECT_TRUE(c.addTx(c.spendBlock(1)).addedToPool);
    // Kept by block, a second spend of the same output enters; a bad signature does not.
    Transaction tx = c.spendBlock(1, 2);
    if (past) {
      tx.signatures[0][0].data[5] ^= 1;
    }
    return of(c.addTx(tx, true));
  });
  add(
      "TxMultisignatureOutputExists",
      [](CoreContext& c, bool past) {
        MultisigChain m(c);
        // The chain holds a single multisignature output of this amount, so index 1 points just
        // behind the last one.
        return of(c.addTx(spendMultisig(c.m_currency, m.amount, past ? 1 : 0, 0, 2, m.keys)));
      },
      upgradeAtOnce);
  add(
      "TxMultisignatureTermMatches",
      [](CoreContext& c, bool past) {
        MultisigChain m(c);
        return of(c.addTx(spendMultisig(c.m_currency, m.amount, 0, past ? 1 : 0, 2, m.keys)));
      },
      upgradeAtOnce);
  add(
      "TxMultisignatureSignatureCount",
      [](CoreContext& c, bool past) {
        MultisigChain m(c);
        const std::vector<KeyPair> signers(m.keys.begin(), m.keys.begin() + (past ? 1 : 2));
        // The declared count follows the number of signers, so the input agrees with itself: one
        // signature, count 1. It differs only from the 2 that the output requires.
        return of(c.addTx(
            spendMultisig(c.m_currency, m.amount, 0, 0, static_cast<uint8_t>(signers.size()), signers)));
      },
      upgradeAtOnce);
  add(
      "TxMultisignatureSignaturesInKeyOrder",
      [](CoreContext& c, bool past) {
        MultisigChain m(c);
        std::vector<KeyPair> signers = m.keys;
        if (past) {
          std::swap(signers[0], signers[1]);
        }
        // Both signatures are valid in either order; what changes is whether they line up with the
        // order of the keys in the output.
        return of(c.addTx(spendMultisig(c.m_currency, m.amount, 0, 0, 2, signers)));
      },
      upgradeAtOnce);
  add(
      "TxMultisignatureOutputTwiceInOneTransaction",
      [](CoreContext& c, bool past) {
        MultisigChain m(c);
        Transaction tx = spendMultisig(c.m_currency, m.amount, 0, 0, 2, m.keys);
        if (past) {
          tx.inputs.push_back(tx.inputs[0]);
          tx.signatures.push_back(tx.signatures[0]);
          tx.outputs[0].amount += m.amount;
        }
        return of(c.addTx(tx));
      },
      upgradeAtOnce);
  add("TxDepositMinimumTerm", [](CoreContext& c, bool past) {
    c.start(12);
    // The amount stays at its minimum in both term cases, and the term at its minimum in the
    // amount case, so only the tested value crosses its limit.
    const uint32_t term = c.m_currency.depositMinTerm() - (past ? 1 : 0);
    return of(c.addTx(
        c.spendBlock(1, 1, 0, 2, payMultisig(freshKeyPairs(1), 1, term, c.m_currency.depositMinAmount()))));
  });
  add("TxDepositMaximumTerm", [](CoreContext& c, bool past) {
    c.start(12);
    const uint32_t term = c.m_currency.depositMaxTerm() + (past ? 1 : 0);
    return of(c.addTx(
        c.spendBlock(1, 1, 0, 2, payMultisig(freshKeyPairs(1), 1, term, c.m_currency.depositMinAmount()))));
  });
  add("TxDepositMinimumAmount", [](CoreContext& c, bool past) {
    c.start(12);
    const uint64_t amount = c.m_currency.depositMinAmount() - (past ? 1 : 0);
    return of(c.addTx(
        c.spendBlock(1, 1, 0, 2, payMultisig(freshKeyPairs(1), 1, c.m_currency.depositMinTerm(), amount))));
  });

  add(
      "TxDepositSpentFromItsTerm",
      [](CoreContext& c, bool past) {
        // A 1-of-1 deposit of the minimum term mined at height 13: spendable from 13 + term.
        c.start(12);
        const std::vector<KeyPair> keys = freshKeyPairs(1);
        const uint32_t term = c.m_currency.depositMinTerm();
        const uint64_t amount = c.m_currency.depositMinAmount();
        const Transaction funding = c.spendBlock(1, 1, 0, 2, payMultisig(keys, 1, term, amount));
        EXPECT_TRUE(c.addTx(funding).addedToPool);
        EXPECT_TRUE(c.addMain(c.next(c.m_blocks.back(), {funding})).addedToMainChain);
        const uint32_t spendHeight = 13 + term - (past ? 1 : 0);
        // Heights start at 0, so the number of blocks equals the height of the next one. With a
        // term of 10, for example, the loop stops at 23 blocks (0 to 22) and the next is 23; the
        // refused run stops at 22.
        while (c.m_blocks.size() < spendHeight) {
          EXPECT_TRUE(c.addMain(c.next(c.m_blocks.back())).addedToMainChain);
        }
        const Transaction spend = spendMultisig(c.m_currency, amount, 0, term, 1, keys);
        const Verdict verdict = of(c.addTx(spend));
        // A refused spend is not in the pool, so no block could list it; the run ends here with
        // the pool's verdict.
        if (!verdict.accepted) {
          return verdict;
        }
        // Mined at that height too.
        return of(c.addMain(c.next(c.m_blocks.back(), {spend})));
      },
      upgradeAtOnce);

  // Blocks, judged on arrival on top of the main chain.
  add("BlockVersionBeforeUpgrade", [](CoreContext& c, bool past) {
    c.start(3);
    return of(c.add(c.m_chain.next(c.m_blocks.back(), {}, past ? 2 : 1)));
  });
  add(
      "BlockVersionAfterUpgrade",
      [](CoreContext& c, bool past) {
        // The same height 4 as in the case before, but with the upgrade in force the accepted and
        // the refused version change places.
        c.start(3);
        return of(c.add(c.m_chain.next(c.m_blocks.back(), {}, past ? 1 : 2)));
      },
      upgradeAtOnce);
  add("BlockTransactionVersionForBlockVersion", [](CoreContext& c, bool past) {
    c.start(12);
    const Transaction tx = c.spendBlock(1, 1, 0, past ? 2 : 1);
    // The pool takes both versions, so a refusal can only come from the block, which is of version
    // 1 without an upgrade.
    EXPECT_TRUE(c.addTx(tx).addedToPool);
    return of(c.add(c.next(c.m_blocks.back(), {tx})));
  });
  add("BlockListedTransactionInPool", [](CoreContext& c, bool past) {
    c.start(12);
    const Transaction tx = c.spendBlock(1);
    if (!past) {
      EXPECT_TRUE(c.addTx(tx).addedToPool);
    }
    return of(c.add(c.next(c.m_blocks.back(), {tx})));
  });
  add("BlockSpendsAcrossItsTransactions", [](CoreContext& c, bool past) {
    c.start(12);
    const Transaction first = c.spendBlock(1);
    const Transaction second = c.spendBlock(past ? 1 : 2, 2);
    EXPECT_TRUE(c.addTx(first).addedToPool);
    // Kept by block, because the pool would otherwise turn away the second spend of block 1. Each
    // transaction holds against the chain by itself; the two conflict only inside the block.
    EXPECT_TRUE(c.addTx(second, true).addedToPool);
    return of(c.add(c.next(c.m_blocks.back(), {first, second})));
  });
  add("BlockBaseInputHeight", [](CoreContext& c, bool past) {
    c.start(3);
    Block b = c.next(c.m_blocks.back());
    boost::get<BaseInput>(b.baseTransaction.inputs[0]).height += past ? 1 : 0;
    return of(c.add(b));
  });
  add("BlockBaseUnlockHeight", [](CoreContext& c, bool past) {
    c.start(3);
    Block b = c.next(c.m_blocks.back());
    b.baseTransaction.lockUntil -= past ? 1 : 0;
    return of(c.add(b));
  });
  add("BlockBaseKeyOutputsOnly", [](CoreContext& c, bool past) {
    c.start(3);
    Block b = c.next(c.m_blocks.back());
    if (past) {
      // Only the target is replaced. The amount stays, so the reward is still right and the kind
      // of output is the sole difference.
      b.baseTransaction.outputs[0].target = MultisignatureOutput{{freshKey()}, 1, 0};
    }
    return of(c.add(b));
  });
  add("BlockRewardNotMore", [](CoreContext& c, bool past) {
    c.start(3);
    Block b = c.next(c.m_blocks.back());
    b.baseTransaction.outputs[0].amount += past ? 1 : 0;
    return of(c.add(b));
  });
  add("BlockRewardNotLess", [](CoreContext& c, bool past) {
    c.start(3);
    Block b = c.next(c.m_blocks.back());
    // Together with BlockRewardNotMore this pins the base transaction to the exact reward: one
    // unit in either direction is refused.
    b.baseTransaction.outputs[0].amount -= past ? 1 : 0;
    return of(c.add(b));
  });
  add("BlockRewardIncludesFees", [](CoreContext& c, bool past) {
    c.start(12);
    const Transaction tx = c.spendBlock(1, 1, 7 * c.m_currency.minimumFee());
    EXPECT_TRUE(c.addTx(tx).addedToPool);
    Block b = c.next(c.m_blocks.back(), {tx});
    // Makes sure the builder claimed all seven minimum fees. The refused run then takes one away
    // and claims only six, which is too little.
    EXPECT_EQ(R0 + 7 * c.m_currency.minimumFee(), b.baseTransaction.outputs[0].amount);
    b.baseTransaction.outputs[0].amount -= past ? c.m_currency.minimumFee() : 0;
    return of(c.add(b));
  });
  add("BlockSizeTwiceTheMedian", [](CoreContext& c, bool past) {
    c.start(3);
    // The limit is reckoned from the granted zone, not from the sizes of the few blocks mined so
    // far.
    const size_t limit = 2 * c.m_currency.blockGrantedFullRewardZone();
    return of(c.add(c.next(c.m_blocks.back(), {}, limit + (past ? 1 : 0))));
  });
  add(
      "BlockSizeUpperLimit",
      [](CoreContext& c, bool past) {
        c.start(3);
        // The number must match the upperLimitParameter set below. It must also stay within what
        // BlockSizeTwiceTheMedian allows, or the accepted run would fail under that rule instead.
        return of(c.add(c.next(c.m_blocks.back(), {}, 30000 + (past ? 1 : 0))));
      },
      [](CurrencyBuilder& b) { b.upperLimitParameter(30000); });

  return cases;
}

Crypto::KeyImage withTorsion(const Crypto::KeyImage& image) {
  // Adding (0, -1), of order 2, maps (x, y) to (-x, -y): negate y and flip the sign bit.
  static const uint8_t P[32] = {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
  uint8_t y[32];
  std::memcpy(y, image.data, 32);
  // The top bit of the last byte is the sign of x and not part of y, so it is set aside and
  // cleared before the subtraction.
  const uint8_t sign = y[31] & 0x80;
  y[31] &= 0x7f;
  Crypto::KeyImage result;
  int borrow = 0;
  for (int i = 0; i < 32; ++i) {
    // Computes P - y from the lowest byte up. With y[0] = 0xf0, 0xed - 0xf0 is -3, so the byte
    // becomes 253 and the next one gives up 1.
    int d = P[i] - y[i] - borrow;
    borrow = d < 0 ? 1 : 0;
    result.data[i] = static_cast<uint8_t>(d + (borrow ? 256 : 0));
  }
  // Puts the opposite sign back: 0x80 becomes 0, and 0 becomes 0x80.
  result.data[31] = static_cast<uint8_t>((result.data[31] & 0x7f) | (sign ^ 0x80));
  return result;
}

class CoreRules : public ::testing::TestWithParam<RuleCase> {};

// Each half has its own scope, so the first core is destroyed before the second is built. The
// EXPECT macros let the second half run even if the first fails, and the trace tells which half a
// message came from, including those raised inside `run`.
TEST_P(CoreRules, AcceptedAtTheBoundaryRefusedJustPastIt) {
  {
    SCOPED_TRACE("at the boundary");
    CoreContext c(GetParam().currency);
    const Verdict verdict = GetParam().run(c, false);
    EXPECT_TRUE(verdict.accepted);
    EXPECT_FALSE(verdict.failed);
  }
  {
    SCOPED_TRACE("just past it");
    CoreContext c(GetParam().currency);
    const Verdict verdict = GetParam().run(c, true);
    EXPECT_FALSE(verdict.accepted);
    EXPECT_TRUE(verdict.failed);
  }
}

// The generator names tests after their case instead of by index, for instance
// Table/CoreRules.AcceptedAtTheBoundaryRefusedJustPastIt/TxVersion, so a filter still finds a case
// after the list is reordered.
INSTANTIATE_TEST_SUITE_P(Table, CoreRules, ::testing::ValuesIn(ruleCases()),
                         [](const ::testing::TestParamInfo<RuleCase>& info) { return info.param.name; });

}  // namespace
}  // namespace CoreTests
