#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

#include "chain/Currency.h"
#include "core/Blockchain.h"

namespace Quorvel {

class RingChecks;

// The transaction and block rules that do not change the chain. Each check returns true
// when the rule holds and otherwise false with a short reason in `error`. Reads the chain
// only; not thread-safe (the core calls it under its lock). REQUIRES: currency and chain
// outlive the validator.
class CoreValidator {
public:
  // What earlier transactions of the same block already spend.
  struct BlockSpends {
    std::unordered_set<Crypto::KeyImage> keyImages;
    std::set<std::pair<uint64_t, uint32_t>> multisignatures;
  };

  CoreValidator(const Currency& currency, const Blockchain& chain) : m_currency(currency), m_chain(chain) {}

  // Rules of the transaction alone: version 1 or 2; at least one input, all key or
  // multisignature; valid outputs, deposit outputs within bounds; input and output sums
  // without overflow; inputs cover outputs plus the minimum fee; no key image or
  // multisignature output spent twice inside it; one signature list per input. On success
  // `fee` is inputs minus outputs.
  bool checkTransactionSemantics(const Transaction& tx, uint64_t& fee, std::string& error) const;

  // The inputs against the main chain for the block at `height`: ring members and
  // multisignature outputs exist and are unlocked (a deposit, a multisignature output with
  // a term, from its block's height plus the term), signatures verify over `prefixHash`.
  // With `checkChainSpends`, a key image or multisignature output the chain already spent
  // is refused. With `block`, spends of earlier transactions of the block are refused too,
  // and this transaction's spends are added to it on success.
  bool checkTransactionInputs(const Transaction& tx, const Crypto::Hash& prefixHash, uint32_t height,
                              bool checkChainSpends, BlockSpends* block, std::string& error) const;

  // The block's version for its height (from the upgrade detector over the main chain)
  // and the shape of its base transaction: one base input carrying the height, unlock at
  // height + unlock window, valid key outputs only, an output sum without overflow (given
  // in `outputSum`).
  bool checkBlockVersion(const Block& block, uint32_t height, std::string& error) const;
  // The same against the version `expected` of the block's own branch (alternatives).
  bool checkBlockVersion(const Block& block, uint32_t height, uint8_t expected, std::string& error) const;
  bool checkBaseTransaction(const Block& block, uint32_t height, uint64_t& outputSum,
                            std::string& error) const;

  // Ring signature checks go to `checks` while it is set (nullptr: checked here).
  void setRingChecks(RingChecks* checks) { m_ringChecks = checks; }
  RingChecks* ringChecks() const { return m_ringChecks; }

  // Highest transaction version a block of this major version may carry.
  static uint8_t maxTransactionVersion(uint8_t blockMajorVersion);

  // The rules of checkTransactionInputs that need no signature check: spends, ring sizes,
  // ring members existing and unlocked, multisignature outputs existing.
  bool checkInputsBeforeSignatures(const Transaction& tx, uint32_t height, bool checkChainSpends,
                                   const BlockSpends* block, std::string& error) const;

private:
  bool checkKeyInput(const KeyInput& input, const std::vector<Crypto::Signature>& signatures,
                     const Crypto::Hash& prefixHash, uint32_t height, std::string& error) const;
  bool checkMultisignatureInput(const MultisignatureInput& input,
                                const std::vector<Crypto::Signature>& signatures,
                                const Crypto::Hash& prefixHash, uint32_t height, std::string& error) const;

  const Currency& m_currency;
  const Blockchain& m_chain;
  RingChecks* m_ringChecks = nullptr;
};

// Sets the validator's ring checks for a scope and restores the previous ones after it.
class UsingRingChecks {
public:
  UsingRingChecks(CoreValidator& validator, RingChecks& checks)
      : m_validator(validator), m_previous(validator.ringChecks()) {
    validator.setRingChecks(&checks);
  }
  UsingRingChecks(const UsingRingChecks&) = delete;
  UsingRingChecks& operator=(const UsingRingChecks&) = delete;
  ~UsingRingChecks() { m_validator.setRingChecks(m_previous); }

private:
  CoreValidator& m_validator;
  RingChecks* m_previous;
};

}  // namespace Quorvel
