/*
 * Holds one transaction record and answers queries on it by working from the record at each call,
 * so hashes, totals and checks follow every edit at once. Kept beside the record are the
 * transaction key pair and the rings of key inputs, which the editing methods fill in and
 * signature validation reads. Indexed getters go through shared bounds checks before they look at
 * the kind of input or output. The factory functions at the end hand the object out behind its
 * interfaces.
 */
#include "transaction/TransactionImpl.h"

#include <sodium.h>

#include <stdexcept>
#include <utility>

#include "Chain/ObjectHash.h"
#include "chain/QuorvelConfig.h"
#include "chain/TransactionExtra.h"
#include "chain/TransactionValidation.h"
#include "crypto/crypto.h"
#include "transaction/ExtraNonceField.h"

namespace Quorvel {

using TransactionTypes::InputType;
using TransactionTypes::OutputType;

TransactionImpl::TransactionImpl() {
  Crypto::crypto_ops::generate_keys(m_publicKey, m_secretKey);
  m_secretKeyKnown = true;
  m_transaction.version = TRANSACTION_VERSION_1;
  // The public key must travel in the extra: recipients need it to derive and recognise their
  // outputs.
  addTransactionPublicKeyToExtra(m_transaction.extra, m_publicKey);
}

// Signatures in the copied record count as well, so a signed one rejects edits at once. The public
// key is taken from the copied extra, and the known rings are not filled here.
TransactionImpl::TransactionImpl(const Transaction& transaction) : m_transaction(transaction) {
  m_publicKey = getTransactionPublicKeyFromExtra(m_transaction.extra);
}

TransactionImpl::~TransactionImpl() {
  // sodium_memzero is used because a plain memset just before destruction may be optimised away.
  // Copies handed out by getTransactionSecretKey are the caller's to wipe.
  sodium_memzero(m_secretKey.data, sizeof(m_secretKey.data));
}

Crypto::Hash TransactionImpl::getTransactionHash() const {
  return getObjectHash(m_transaction);
}

Crypto::Hash TransactionImpl::getTransactionPrefixHash() const {
  // The cast selects the hash of the base part, which leaves the signatures out. This is the value
  // signers sign, so it has to stay the same while signatures are added.
  return getObjectHash(static_cast<const TransactionPrefix&>(m_transaction));
}

Crypto::PublicKey TransactionImpl::getTransactionPublicKey() const {
  return m_publicKey;
}

bool TransactionImpl::getTransactionSecretKey(Crypto::SecretKey& key) const {
  if (!m_secretKeyKnown) {
    return false;
  }
  key = m_secretKey;
  return true;
}

uint64_t TransactionImpl::getUnlockTime() const {
  return m_transaction.lockUntil;
}

bool TransactionImpl::getPaymentId(Crypto::Hash& paymentId) const {
  std::vector<uint8_t> nonce;
  // A nonce that is present but carries no payment id also gives false.
  return findExtraNonce(m_transaction.extra, nonce) &&
         getPaymentIdFromTransactionExtraNonce(nonce, paymentId);
}

bool TransactionImpl::getExtraNonce(std::vector<uint8_t>& nonce) const {
  return findExtraNonce(m_transaction.extra, nonce);
}

std::vector<uint8_t> TransactionImpl::getFullExtra() const {
  return m_transaction.extra;
}

size_t TransactionImpl::getInputCount() const {
  return m_transaction.inputs.size();
}

uint64_t TransactionImpl::getInputTotalAmount() const {
  uint64_t total = 0;
  // Miner inputs carry no amount here and add nothing to the total.
  for (const auto& input : m_transaction.inputs) {
    if (const auto* key = boost::get<KeyInput>(&input)) {
      total += key->amount;
    } else if (const auto* msig = boost::get<MultisignatureInput>(&input)) {
      total += msig->amount;
    }
  }
  return total;
}

TransactionTypes::InputType TransactionImpl::getInputType(size_t index) const {
  const TransactionInput& input = inputAt(index);
  // The pointer form of boost::get gives null for another kind instead of throwing, which lets the
  // kinds be tried in turn.
  if (boost::get<KeyInput>(&input) != nullptr) {
    return InputType::Key;
  }
  if (boost::get<MultisignatureInput>(&input) != nullptr) {
    return InputType::Multisignature;
  }
  if (boost::get<BaseInput>(&input) != nullptr) {
    return InputType::Generating;
  }
  return InputType::Invalid;
}

void TransactionImpl::getKeyInput(size_t index, KeyInput& input) const {
  // A bad index throws in inputAt before the kind is tested, and `input` is written only once both
  // checks have passed.
  const auto* key = boost::get<KeyInput>(&inputAt(index));
  if (key == nullptr) {
    throw std::runtime_error("Input is not a key input");
  }
  input = *key;
}

void TransactionImpl::getMultisignatureInput(size_t index, MultisignatureInput& input) const {
  const auto* msig = boost::get<MultisignatureInput>(&inputAt(index));
  if (msig == nullptr) {
    throw std::runtime_error("Input is not a multisignature input");
  }
  input = *msig;
}

size_t TransactionImpl::getOutputCount() const {
  return m_transaction.outputs.size();
}

uint64_t TransactionImpl::getOutputTotalAmount() const {
  uint64_t total = 0;
  for (const auto& output : m_transaction.outputs) {
    total += output.amount;
  }
  return total;
}

TransactionTypes::OutputType TransactionImpl::getOutputType(size_t index) const {
  const TransactionOutput& output = outputAt(index);
  if (boost::get<KeyOutput>(&output.target) != nullptr) {
    return OutputType::Key;
  }
  if (boost::get<MultisignatureOutput>(&output.target) != nullptr) {
    return OutputType::Multisignature;
  }
  return OutputType::Invalid;
}

void TransactionImpl::getKeyOutput(size_t index, KeyOutput& output, uint64_t& amount) const {
  const TransactionOutput& out = outputAt(index);
  const auto* key = boost::get<KeyOutput>(&out.target);
  if (key == nullptr) {
    throw std::runtime_error("Output is not a key output");
  }
  // Both results are written after the kind check, so a throw leaves the caller's variables
  // untouched.
  output = *key;
  amount = out.amount;
}

void TransactionImpl::getMultisignatureOutput(size_t index, MultisignatureOutput& output,
                                              uint64_t& amount) const {
  const TransactionOutput& out = outputAt(index);
  const auto* msig = boost::get<MultisignatureOutput>(&out.target);
  if (msig == nullptr) {
    throw std::runtime_error("Output is not a multisignature output");
  }
  output = *msig;
  amount = out.amount;
}

size_t TransactionImpl::getRequiredSignaturesCount(size_t index) const {
  const TransactionInput& input = inputAt(index);
  if (const auto* key = boost::get<KeyInput>(&input)) {
    // One signature per ring member: three offsets mean three signatures.
    return key->ringOffsets.size();
  }
  if (const auto* msig = boost::get<MultisignatureInput>(&input)) {
    return msig->signatureCount;
  }
  return 0;
}

bool TransactionImpl::getAccountOutputs(const AccountPublicAddress& address,
                                        const Crypto::SecretKey& viewSecretKey,
                                        std::vector<uint32_t>& positions, uint64_t& amount) const {
  // Cleared before the first possible failure, so old results never remain beside a false return.
  positions.clear();
  amount = 0;
  Crypto::KeyDerivation derivation;
  if (!Crypto::crypto_ops::generate_key_derivation(m_publicKey, viewSecretKey, derivation)) {
    return false;
  }
  // The loop index takes part in the derivation, so the expected key differs by position. If
  // outputs of 10, 20 and 30 are scanned and the first and third match, the positions are 0 and 2
  // and the amount is 40.
  for (size_t i = 0; i < m_transaction.outputs.size(); ++i) {
    Crypto::PublicKey expected;
    if (!Crypto::crypto_ops::derive_public_key(derivation, i, address.spendingPublicKey, expected)) {
      return false;  // the spend key is no curve point: nothing can be ours
    }
    const TransactionOutput& output = m_transaction.outputs[i];
    bool ours = false;
    if (const auto* key = boost::get<KeyOutput>(&output.target)) {
      ours = key->key == expected;
    } else if (const auto* msig = boost::get<MultisignatureOutput>(&output.target)) {
      // The flag gathers the matches, so an output holding several matching keys is still counted
      // once, with its full amount.
      for (const auto& k : msig->keys) {
        ours = ours || k == expected;
      }
    }
    if (ours) {
      positions.push_back(static_cast<uint32_t>(i));
      amount += output.amount;
    }
  }
  return true;
}

// The same structural rules the node core applies, so both sides agree on them.
bool TransactionImpl::validateInputs() const {
  return checkInputsKeyimagesDiff(m_transaction) && checkMultisignatureInputsDiff(m_transaction);
}

bool TransactionImpl::validateOutputs() const {
  // A true result from check_outs_overflow counts as passed, although its name may read the other
  // way.
  return check_outs_valid(m_transaction) && check_outs_overflow(m_transaction);
}

bool TransactionImpl::validateSignatures() const {
  Crypto::Hash prefixHash = getTransactionPrefixHash();
  for (size_t i = 0; i < m_transaction.inputs.size(); ++i) {
    // This must come before the ring check below, which gets a bare pointer to the signatures and
    // cannot see how many there are. A miner input passes only with none.
    if (signaturesAt(i) != getRequiredSignaturesCount(i)) {
      return false;
    }
    auto ring = m_knownRings.find(i);
    // Without the ring keys only the count can be judged, so a true result does not mean that such
    // an input, or a multisignature one, was verified cryptographically.
    if (ring == m_knownRings.end()) {
      continue;
    }
    // The reference form throws on another kind, but rings are recorded for key inputs only.
    const auto& key = boost::get<KeyInput>(m_transaction.inputs[i]);
    std::vector<const Crypto::PublicKey*> members;
    for (const auto& k : ring->second) {
      members.push_back(&k);
    }
    if (!Crypto::crypto_ops::check_ring_signature(prefixHash, key.spentKeyImage, members.data(),
                                                  members.size(), m_transaction.signatures[i].data())) {
      return false;
    }
  }
  return true;
}

std::vector<uint8_t> TransactionImpl::getTransactionData() const {
  return toBinaryArray(m_transaction);
}

// The reference points into the input vector, so it must not be used after an input is added.
const TransactionInput& TransactionImpl::inputAt(size_t index) const {
  if (index >= m_transaction.inputs.size()) {
    throw std::out_of_range("Input index out of range");
  }
  return m_transaction.inputs[index];
}

const TransactionOutput& TransactionImpl::outputAt(size_t index) const {
  if (index >= m_transaction.outputs.size()) {
    throw std::out_of_range("Output index out of range");
  }
  return m_transaction.outputs[index];
}

size_t TransactionImpl::signaturesAt(size_t index) const {
  // A missing list counts as zero signatures, since a loaded record may have fewer lists than
  // inputs.
  return index < m_transaction.signatures.size() ? m_transaction.signatures[index].size() : 0;
}

bool TransactionImpl::hasAnySignature() const {
  // The contents decide, not the number of lists: alignSignatureSlots creates empty ones for
  // inputs that are still unsigned.
  for (const auto& list : m_transaction.signatures) {
    if (!list.empty()) {
      return true;
    }
  }
  return false;
}

std::unique_ptr<ITransaction> createTransaction() {
  return std::unique_ptr<ITransaction>(new TransactionImpl());
}

std::unique_ptr<ITransaction> createTransaction(const std::vector<uint8_t>& transactionBlob) {
  Transaction transaction;
  // The parser fills in both hashes, but they are dropped here; the object computes its own on
  // request.
  Crypto::Hash transactionHash;
  Crypto::Hash prefixHash;
  if (!parseAndValidateTransactionFromBinaryArray(transactionBlob, transaction, transactionHash,
                                                  prefixHash)) {
    throw std::runtime_error("Invalid transaction data");
  }
  return std::unique_ptr<ITransaction>(new TransactionImpl(transaction));
}

std::unique_ptr<ITransaction> createTransaction(const Transaction& transaction) {
  return std::unique_ptr<ITransaction>(new TransactionImpl(transaction));
}

std::unique_ptr<ITransactionReader> createTransactionPrefix(const Transaction& transaction) {
  // The same class is built, but the returned type exposes only the reading side. Deleting through
  // it works because the interface has a virtual destructor.
  return std::unique_ptr<ITransactionReader>(new TransactionImpl(transaction));
}

}  // namespace Quorvel
