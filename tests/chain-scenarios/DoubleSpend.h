#pragma once

// Double-spend scenarios: one output spent twice, and the core must never keep both spends
// on its main chain.
//
// DoubleSpendBase and its five multisignature scenarios create a 1-of-1 multisignature
// output for bob and spend it twice towards alice: inside one transaction, by two
// transactions in one block, in successive blocks, or on an alternative branch (both
// spends in one alternative block, or in successive ones). Each records the tail before
// the bad block ("mark_last_valid_block") and checks at the end that it did not move. The
// constructor flag becomes the replay setting "kept by block" for the spending
// transactions: while it is set the core takes a transaction whose input is already spent
// into its pool, while it is clear it refuses it.
//
// gen_double_spend_in_different_chains spends one key output of bob on the main chain and
// again on a branch that then grows longer: after the switch the core keeps the branch,
// one transaction in its pool and one alternative block, and the balances show the
// branch's spend.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "chain-scenarios/TestChainUnitBase.h"
#include "chain-scenarios/TestGenerator.h"
#include "chain-scenarios/TransactionBuilder.h"
#include "core/VerificationContext.h"

class DoubleSpendBase : public test_chain_unit_base {
public:
  // Currency with a fixed upgrade at height 0 (every block after the first is major
  // version 2); bob and alice generated; the four callbacks registered.
  DoubleSpendBase();

  // At the marked index: true when the core refused. Elsewhere: true when the core took
  // the transaction into its pool without failing it.
  bool check_tx_verification_context(const Quorvel::tx_verification_context& tvc, bool txAdded,
                                     size_t eventIndex, const Quorvel::Transaction& tx);
  // At the marked index: true when the core refused. Elsewhere: true unless it refused.
  bool check_block_verification_context(const Quorvel::block_verification_context& bvc, size_t eventIndex,
                                        const Quorvel::Block& block);

  bool mark_last_valid_block(Quorvel::core& c, size_t eventIndex, const std::vector<chain_event>& events);
  bool mark_invalid_tx(Quorvel::core& c, size_t eventIndex, const std::vector<chain_event>& events);
  bool mark_invalid_block(Quorvel::core& c, size_t eventIndex, const std::vector<chain_event>& events);
  // The core's tail is still the one "mark_last_valid_block" recorded.
  bool check_double_spend(Quorvel::core& c, size_t eventIndex, const std::vector<chain_event>& events);

  // The first block, an unlock window of blocks, the transaction creating bob's
  // multisignature output, its block and another unlock window (2 x UW + 3 events). The
  // generator stands on the last block and appends to `events`.
  TestGenerator prepare(std::vector<chain_event>& events) const;
  TransactionBuilder::MultisignatureSource createSource() const;
  // Spends bob's output to alice, paying the minimum fee. REQUIRES: amountsFitFee().
  TransactionBuilder createBobToAliceTx() const;

protected:
  // False, with a failure line, when the minimum fee exceeds what a spend takes it from
  // (`spent` units): the spend's output would wrap below zero.
  bool amountsFitFee(uint64_t spent) const;

  uint64_t m_output_amount;
  bool m_expects_tx_refusal;
  Quorvel::AccountBase m_bob_account;
  Quorvel::AccountBase m_alice_account;
  Quorvel::KeyPair m_funding_tx_keys;
  Crypto::Hash m_last_valid_block;
  size_t m_refused_tx_index;
  size_t m_refused_block_index;
};

// Both spends as two inputs of one transaction: transaction and its block refused.
class MultiSigTx_DoubleSpendInTx : public DoubleSpendBase {
public:
  explicit MultiSigTx_DoubleSpendInTx(bool txsKeptByBlock);
  bool generate(std::vector<chain_event>& events) const;

private:
  bool m_visitor_flag;
};

// Two spending transactions in one block: the block refused (and the second transaction
// too when the flag is clear).
class MultiSigTx_DoubleSpendSameBlock : public DoubleSpendBase {
public:
  explicit MultiSigTx_DoubleSpendSameBlock(bool txsKeptByBlock);
  bool generate(std::vector<chain_event>& events) const;

private:
  bool m_visitor_flag;
};

// The second spend in the block after the first: that block refused.
class MultiSigTx_DoubleSpendDifferentBlocks : public DoubleSpendBase {
public:
  explicit MultiSigTx_DoubleSpendDifferentBlocks(bool txsKeptByBlock);
  bool generate(std::vector<chain_event>& events) const;

private:
  bool m_visitor_flag;
};

// Both spends in one alternative block, then a longer alternative branch (of major
// version 1 blocks) on it: nothing reported failed, the tail stays on the main chain. With
// the flag clear the core refuses the second spend at the pool, which this scenario does
// not expect: it is meant to be played with the flag set.
class MultiSigTx_DoubleSpendAltChainSameBlock : public DoubleSpendBase {
public:
  explicit MultiSigTx_DoubleSpendAltChainSameBlock(bool txsKeptByBlock);
  bool generate(std::vector<chain_event>& events) const;

private:
  bool m_visitor_flag;
};

// The spends in successive alternative blocks: the second one, which would make the
// branch the longer, refused.
class MultiSigTx_DoubleSpendAltChainDifferentBlocks : public DoubleSpendBase {
public:
  explicit MultiSigTx_DoubleSpendAltChainDifferentBlocks(bool txsKeptByBlock);
  bool generate(std::vector<chain_event>& events) const;

private:
  bool m_visitor_flag;
};

class gen_double_spend_in_different_chains : public test_chain_unit_base {
public:
  gen_double_spend_in_different_chains();

  // False, with a line, when its own chain does not end where the check expects it or
  // the minimum fee exceeds the amounts the two spends take it from.
  bool generate(std::vector<chain_event>& events) const;
  bool check_double_spend(Quorvel::core& c, size_t eventIndex, const std::vector<chain_event>& events);

private:
  uint64_t expected_blockchain_height;
};
