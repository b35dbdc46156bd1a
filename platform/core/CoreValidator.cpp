/*
 * Judges a transaction, or a block's version and base transaction, by checks that stop at the
 * first broken rule and leave its reason in the error string. A transaction has two separate
 * stages: checkTransactionSemantics looks at its own contents and yields the fee, then
 * checkTransactionInputs resolves its inputs through the chain's output indexes. Neither stage
 * calls the other, so full validation needs both. Transactions of one block share a BlockSpends
 * and must be judged in block order, because each sees the spends recorded by those before it.
 */
#include "core/CoreValidator.h"

#include <vector>

#include "chain/TransactionUtils.h"
#include "chain/TransactionValidation.h"
#include "core/RingCheckPool.h"
#include "crypto/crypto.h"

namespace Quorvel {

namespace {

// Returns false so that a check can set its reason and leave in a single return statement.
bool fail(std::string& error, const std::string& reason) {
  error = reason;
  return false;
}

// Compares before adding, so the sum never wraps and stays unchanged on failure. With a sum of
// UINT64_MAX - 5, an amount of 5 is accepted and 6 is refused.
bool addChecked(uint64_t& sum, uint64_t amount) {
  if (amount > UINT64_MAX - sum) {
    return false;
  }
  sum += amount;
  return true;
}

}  // namespace

// Major versions below 2 allow transaction version 1 only; from 2 upwards both versions fit under
// the limit.
uint8_t CoreValidator::maxTransactionVersion(uint8_t blockMajorVersion) {
  return blockMajorVersion >= 2 ? TRANSACTION_VERSION_2 : TRANSACTION_VERSION_1;
}

bool CoreValidator::checkTransactionSemantics(const Transaction& tx, uint64_t& fee,
                                              std::string& error) const {
  if (tx.version != TRANSACTION_VERSION_1 && tx.version != TRANSACTION_VERSION_2) {
    return fail(error, "unsupported transaction version " + std::to_string(tx.version));
  }
  if (tx.inputs.empty()) {
    return fail(error, "transaction has no inputs");
  }
  if (!check_inputs_types_supported(tx)) {
    return fail(error, "unsupported input type");
  }
  std::string outputError;
  if (!check_outs_valid(tx, &outputError)) {
    return fail(error, "invalid output: " + outputError);
  }
  for (const auto& output : tx.outputs) {
    // A multisignature output with term 0 is not a deposit, so neither the deposit minimum nor the
    // term bounds apply to it.
    const auto* multisig = boost::get<MultisignatureOutput>(&output.target);
    if (multisig != nullptr && multisig->term != 0 &&
        (output.amount < m_currency.depositMinAmount() || multisig->term < m_currency.depositMinTerm() ||
         multisig->term > m_currency.depositMaxTerm())) {
      return fail(error, "deposit output outside the amount or term bounds");
    }
  }
  // Both sums must fit in 64 bits: amounts that balance only modulo 2^64 are refused here.
  if (!check_inputs_overflow(tx)) {
    return fail(error, "input amounts overflow");
  }
  if (!check_outs_overflow(tx)) {
    return fail(error, "output amounts overflow");
  }
  uint64_t inputs = 0;
  get_inputs_money_amount(tx, inputs);
  const uint64_t outputs = get_outs_money_amount(tx);
  // Must come before the subtraction, which is unsigned: inputs of 5 and outputs of 7 would
  // otherwise give a huge fee that passes the minimum.
  if (outputs > inputs) {
    return fail(error, "outputs exceed inputs");
  }
  // The fee is written before it is compared, so it may be set even when the check fails. Inputs
  // of 1000 and outputs of 900 give a fee of 100.
  fee = inputs - outputs;
  if (fee < m_currency.minimumFee()) {
    return fail(error, "fee below the minimum");
  }
  // The input stage relies on this check and the next one: it compares inputs with the chain and
  // with earlier transactions, not with each other.
  if (!checkInputsKeyimagesDiff(tx)) {
    return fail(error, "key image used twice in the transaction");
  }
  if (!checkMultisignatureInputsDiff(tx)) {
    return fail(error, "multisignature output spent twice in the transaction");
  }
  if (tx.signatures.size() != tx.inputs.size()) {
    return fail(error, "signature lists do not match the inputs");
  }
  return true;
}

// Reads the block's spends without adding to them, so it can run by itself without leaving a
// trace. Ring members must be unlocked at the given height, while for multisignature inputs lock,
// term and signature count are left to checkMultisignatureInput.
bool CoreValidator::checkInputsBeforeSignatures(const Transaction& tx, uint32_t height, bool checkChainSpends,
                                                const BlockSpends* block, std::string& error) const {
  // Repeated from the semantic check because this method can be called without it, and the loop
  // indexes the signature lists by input number.
  if (tx.signatures.size() != tx.inputs.size()) {
    return fail(error, "signature lists do not match the inputs");
  }
  for (size_t i = 0; i < tx.inputs.size(); ++i) {
    const auto& input = tx.inputs[i];
    if (const auto* key = boost::get<KeyInput>(&input)) {
      // With checkChainSpends false, spends recorded by the chain are ignored, but the block's own
      // spends below are still tested.
      if (checkChainSpends && m_chain.isKeyImageSpent(key->spentKeyImage)) {
        return fail(error, "key image already spent");
      }
      if (block != nullptr && block->keyImages.count(key->spentKeyImage) != 0) {
        return fail(error, "key image already spent in the block");
      }
      if (key->ringOffsets.empty()) {
        return fail(error, "empty ring");
      }
      if (tx.signatures[i].size() != key->ringOffsets.size()) {
        return fail(error, "ring signature size does not match the ring");
      }
      const auto& outputs = m_chain.keyOutputs(key->amount);
      uint64_t index = 0;
      // Each offset is added to the position before it, starting from zero: offsets 5, 3 and 2
      // name outputs 5, 8 and 10 among the key outputs of this amount.
      for (uint32_t offset : key->ringOffsets) {
        index += offset;
        if (index >= outputs.size()) {
          return fail(error, "ring member does not exist");
        }
        const Blockchain::OutputRef& ref = outputs[static_cast<size_t>(index)];
        if (!m_chain.isUnlocked(m_chain.transactionAt(ref.height, ref.txIndex).tx.lockUntil, height)) {
          return fail(error, "ring member is locked");
        }
      }
    } else if (const auto* multisig = boost::get<MultisignatureInput>(&input)) {
      if (checkChainSpends && m_chain.isMultisignatureSpent(multisig->amount, multisig->outputIndex)) {
        return fail(error, "multisignature output already spent");
      }
      if (block != nullptr && block->multisignatures.count({multisig->amount, multisig->outputIndex}) != 0) {
        return fail(error, "multisignature output already spent in the block");
      }
      if (multisig->outputIndex >= m_chain.multisignatureOutputs(multisig->amount).size()) {
        return fail(error, "multisignature output does not exist");
      }
    } else {
      // Refusing other input types here lets the signature loop in checkTransactionInputs go
      // without a final else branch.
      return fail(error, "unsupported input type");
    }
  }
  return true;
}

bool CoreValidator::checkTransactionInputs(const Transaction& tx, const Crypto::Hash& prefixHash,
                                           uint32_t height, bool checkChainSpends, BlockSpends* block,
                                           std::string& error) const {
  // Every input's cheap rules before any signature, so a transaction that breaks one costs
  // no ring check however large its rings are.
  if (!checkInputsBeforeSignatures(tx, height, checkChainSpends, block, error)) {
    return false;
  }
  // The spends were judged just above; what is left is each input's signatures.
  for (size_t i = 0; i < tx.inputs.size(); ++i) {
    const auto& input = tx.inputs[i];
    if (const auto* key = boost::get<KeyInput>(&input)) {
      if (!checkKeyInput(*key, tx.signatures[i], prefixHash, height, error)) {
        return false;
      }
    } else if (const auto* multisig = boost::get<MultisignatureInput>(&input)) {
      if (!checkMultisignatureInput(*multisig, tx.signatures[i], prefixHash, height, error)) {
        return false;
      }
    }
  }
  // Spends are recorded only once every input has passed, so a refused transaction leaves the set
  // as it was and does not block a later one that spends the same outputs.
  if (block != nullptr) {
    for (const auto& input : tx.inputs) {
      if (const auto* key = boost::get<KeyInput>(&input)) {
        block->keyImages.insert(key->spentKeyImage);
      } else if (const auto* multisig = boost::get<MultisignatureInput>(&input)) {
        block->multisignatures.insert({multisig->amount, multisig->outputIndex});
      }
    }
  }
  return true;
}

// Walks the ring a second time, now collecting the members for the signature check. Its own size
// and range tests keep the indexing valid whatever the caller has checked before.
bool CoreValidator::checkKeyInput(const KeyInput& input, const std::vector<Crypto::Signature>& signatures,
                                  const Crypto::Hash& prefixHash, uint32_t height, std::string& error) const {
  if (input.ringOffsets.empty()) {
    return fail(error, "empty ring");
  }
  if (signatures.size() != input.ringOffsets.size()) {
    return fail(error, "ring signature size does not match the ring");
  }
  const auto& outputs = m_chain.keyOutputs(input.amount);
  // Runs parallel to outputs: the same index gives an output's place in the chain there and its
  // ring member here. The range test against outputs therefore has to cover both.
  const auto& members = m_chain.keyOutputMembers(input.amount);
  std::vector<const Crypto::RingMember*> ring;
  ring.reserve(input.ringOffsets.size());
  uint64_t index = 0;
  for (uint32_t offset : input.ringOffsets) {
    // Offsets are relative; summed in 64 bits so a wrapped sum cannot name a real output.
    index += offset;
    if (index >= outputs.size()) {
      return fail(error, "ring member does not exist");
    }
    const Blockchain::OutputRef& ref = outputs[static_cast<size_t>(index)];
    const TransactionEntry& source = m_chain.transactionAt(ref.height, ref.txIndex);
    if (!m_chain.isUnlocked(source.tx.lockUntil, height)) {
      return fail(error, "ring member is locked");
    }
    // Stores a pointer instead of a copy, so the chain must not change before the ring check is
    // done. The order follows the offsets, which pairs each member with the signature at the same
    // position.
    ring.push_back(&members[static_cast<size_t>(index)]);
  }
  // Also refuses key images outside the prime-order subgroup.
  const bool valid =
      m_ringChecks != nullptr
          ? m_ringChecks->checkRing(prefixHash, input.spentKeyImage, ring.data(), ring.size(), signatures.data())
          : Crypto::check_ring_signature(prefixHash, input.spentKeyImage, ring.data(), ring.size(),
                                         signatures.data());
  if (!valid) {
    return fail(error, "ring signature does not verify");
  }
  return true;
}

bool CoreValidator::checkMultisignatureInput(const MultisignatureInput& input,
                                             const std::vector<Crypto::Signature>& signatures,
                                             const Crypto::Hash& prefixHash, uint32_t height,
                                             std::string& error) const {
  const auto& outputs = m_chain.multisignatureOutputs(input.amount);
  if (input.outputIndex >= outputs.size()) {
    return fail(error, "multisignature output does not exist");
  }
  // Unlike ring offsets, outputIndex is an absolute position in the list for this amount.
  const Blockchain::OutputRef& ref = outputs[input.outputIndex];
  const TransactionEntry& source = m_chain.transactionAt(ref.height, ref.txIndex);
  // The reference form of boost::get throws on another type, so this relies on the index naming
  // multisignature outputs only.
  const auto& output = boost::get<MultisignatureOutput>(source.tx.outputs[ref.outIndex].target);
  if (!m_chain.isUnlocked(source.tx.lockUntil, height)) {
    return fail(error, "multisignature output is locked");
  }
  // The input states the term itself, and it must equal the output's before the term is used
  // below.
  if (output.term != input.term) {
    return fail(error, "multisignature term does not match the output");
  }
  // A deposit is locked for its term: spendable from its block's height plus the term.
  if (output.term != 0 && static_cast<uint64_t>(height) < static_cast<uint64_t>(ref.height) + output.term) {
    // An output from block 1000 with term 500 is refused at height 1499 and accepted at 1500. Both
    // sides are widened to 64 bits so that a large term cannot wrap the sum.
    return fail(error, "deposit term has not elapsed");
  }
  // The counts must match exactly, so surplus signatures are refused just like missing ones.
  if (input.signatureCount != output.requiredSignatureCount || signatures.size() != input.signatureCount) {
    return fail(error, "multisignature signature count does not match the output");
  }
  // Signatures come in key order: each must verify against a key after the previous one's.
  size_t keyIndex = 0;
  // With keys A, B, C and two required signatures, A then C passes: A takes the first key, C fails
  // on B and takes the third. C then A is refused, because C uses up the last key and none is left
  // for A.
  for (const auto& signature : signatures) {
    while (keyIndex < output.keys.size() &&
           !Crypto::check_signature(prefixHash, output.keys[keyIndex], signature)) {
      ++keyIndex;
    }
    if (keyIndex == output.keys.size()) {
      return fail(error, "multisignature signature does not verify");
    }
    // Moves past the key just used, so one key cannot count for two signatures.
    ++keyIndex;
  }
  return true;
}

// Takes the expected version from the main chain, so it suits blocks that extend that chain; a
// block on another branch needs the overload with an explicit version.
bool CoreValidator::checkBlockVersion(const Block& block, uint32_t height, std::string& error) const {
  return checkBlockVersion(block, height, m_chain.majorVersionForHeight(height), error);
}

bool CoreValidator::checkBlockVersion(const Block& block, uint32_t height, uint8_t expected,
                                      std::string& error) const {
  if (block.majorVersion != expected) {
    return fail(error, "block major version " + std::to_string(block.majorVersion) + ", expected " +
                           std::to_string(expected) + " at height " + std::to_string(height));
  }
  return true;
}

// Checks the shape and sums the outputs, but does not compare the sum with any reward; that is
// left to the caller. The sum is complete only on success, since a failure inside the loop leaves
// it partial.
bool CoreValidator::checkBaseTransaction(const Block& block, uint32_t height, uint64_t& outputSum,
                                         std::string& error) const {
  const Transaction& base = block.baseTransaction;
  // The input count is tested before the element is read, and the type before the throwing form of
  // boost::get is used for the height.
  if (base.inputs.size() != 1 || boost::get<BaseInput>(&base.inputs[0]) == nullptr) {
    return fail(error, "base transaction must have exactly one base input");
  }
  if (boost::get<BaseInput>(base.inputs[0]).height != height) {
    return fail(error, "base input carries the wrong height");
  }
  if (base.version != TRANSACTION_VERSION_1 && base.version != TRANSACTION_VERSION_2) {
    return fail(error, "unsupported base transaction version");
  }
  // A version can be supported and still be too new: version 2 inside a block of major version 1
  // passes the test above and is refused here.
  if (base.version > maxTransactionVersion(block.majorVersion)) {
    return fail(error, "base transaction version too new for the block");
  }
  // The unlock height must be exact, not just late enough. At height 100 with a window of 10, only
  // 110 is accepted.
  if (base.lockUntil != static_cast<uint64_t>(height) + m_currency.minedMoneyUnlockWindow()) {
    return fail(error, "base transaction has the wrong unlock height");
  }
  if (!checkSignatureLists(base)) {
    return fail(error, "base transaction carries signatures or lists no input has");
  }
  outputSum = 0;
  for (const auto& output : base.outputs) {
    // Stricter than the rule for ordinary transactions, which may also have multisignature
    // outputs.
    if (boost::get<KeyOutput>(&output.target) == nullptr) {
      return fail(error, "base transaction pays a non-key output");
    }
    if (!addChecked(outputSum, output.amount)) {
      return fail(error, "base transaction output amounts overflow");
    }
  }
  std::string outputError;
  if (!check_outs_valid(base, &outputError)) {
    return fail(error, "invalid base output: " + outputError);
  }
  return true;
}

}  // namespace Quorvel
