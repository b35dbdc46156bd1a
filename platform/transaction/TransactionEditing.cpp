// The editing and signing side of TransactionImpl.
#include <stdexcept>
#include <utility>

#include "chain/TransactionExtra.h"
#include "chain/TransactionUtils.h"
#include "crypto/crypto.h"
#include "transaction/ExtraNonceField.h"
#include "transaction/TransactionImpl.h"

namespace Quorvel {

// Looks at the stored signature lists rather than at a flag, so a transaction loaded with
// signatures is locked from the start.
void TransactionImpl::requireUnsigned() const {
  if (hasAnySignature()) {
    throw std::logic_error("Cannot change a transaction that already holds signatures");
  }
}

void TransactionImpl::requireSecretKey() const {
  if (!m_secretKeyKnown) {
    throw std::logic_error("The transaction secret key is not known");
  }
}

// Keeps list i of the signatures paired with input i. A loaded record may hold fewer lists than
// inputs; the resize adds empty ones and leaves the others in place.
void TransactionImpl::alignSignatureSlots() {
  m_transaction.signatures.resize(m_transaction.inputs.size());
}

size_t TransactionImpl::appendInput(TransactionInput input) {
  requireUnsigned();
  m_transaction.inputs.push_back(std::move(input));
  alignSignatureSlots();
  return m_transaction.inputs.size() - 1;
}

// Does not check for signatures itself: each caller must run requireUnsigned first.
size_t TransactionImpl::appendOutput(uint64_t amount, TransactionOutputTarget target) {
  TransactionOutput output;
  output.amount = amount;
  output.target = std::move(target);
  m_transaction.outputs.push_back(std::move(output));
  return m_transaction.outputs.size() - 1;
}

// Combines the recipient's view public key with the transaction secret key. The recipient reaches
// the same derivation from the transaction public key and the view secret key, as
// getAccountOutputs does. `position` must be the index the output will have, or that scan will not
// find it.
Crypto::PublicKey TransactionImpl::deriveOutputKey(const AccountPublicAddress& to, size_t position) const {
  Crypto::KeyDerivation derivation;
  Crypto::PublicKey key;
  if (!Crypto::crypto_ops::generate_key_derivation(to.viewingPublicKey, m_secretKey, derivation) ||
      !Crypto::crypto_ops::derive_public_key(derivation, position, to.spendingPublicKey, key)) {
    throw std::invalid_argument("The address keys are not curve points");
  }
  return key;
}

void TransactionImpl::setUnlockTime(uint64_t unlockTime) {
  requireUnsigned();
  m_transaction.lockUntil = unlockTime;
}

// The signature check is left to setExtraNonce; until then only a local vector is filled, so a
// refused call changes nothing.
void TransactionImpl::setPaymentId(const Crypto::Hash& paymentId) {
  std::vector<uint8_t> nonce;
  setPaymentIdToTransactionExtraNonce(nonce, paymentId);
  setExtraNonce(nonce);
}

void TransactionImpl::setExtraNonce(const std::vector<uint8_t>& nonce) {
  requireUnsigned();
  replaceExtraNonce(m_transaction.extra, nonce);
}

void TransactionImpl::appendExtra(const std::vector<uint8_t>& extra) {
  requireUnsigned();
  m_transaction.extra.insert(m_transaction.extra.end(), extra.begin(), extra.end());
}

size_t TransactionImpl::addKeyInput(const KeyInput& input) {
  return appendInput(input);
}

size_t TransactionImpl::addInput(const MultisignatureInput& input) {
  return appendInput(input);
}

size_t TransactionImpl::addInput(const AccountKeys& owner, const TransactionTypes::InputKeyInfo& info,
                                 KeyPair& ephemeralKeys) {
  // Checked again in appendInput, but done here first so that a locked transaction fails before
  // any key is derived.
  requireUnsigned();
  if (info.outputs.empty()) {
    throw std::invalid_argument("The ring is empty");
  }
  if (info.realOutput.transactionIndex >= info.outputs.size()) {
    throw std::invalid_argument("The real output is outside the ring");
  }

  // The one-time pair follows from the owner's keys, the source transaction key and the output's
  // position there. It is kept local until everything has succeeded, so a throw leaves the
  // caller's `ephemeralKeys` as they were.
  KeyPair oneTime;
  KeyInput input;
  if (!generate_key_image_helper(owner, info.realOutput.transactionPublicKey,
                                 info.realOutput.outputInTransaction, oneTime, input.spentKeyImage)) {
    throw std::invalid_argument("Cannot derive the keys of the real output");
  }
  // The derivation alone does not prove ownership; only a match with the key listed in the ring
  // does.
  if (oneTime.publicKey != info.outputs[info.realOutput.transactionIndex].targetKey) {
    throw std::invalid_argument("The real output does not belong to the owner");
  }

  input.amount = info.amount;
  // Both vectors are filled in one loop, so entry n of each is the same ring member and the real
  // member's index fits both.
  std::vector<uint32_t> globalIndexes;
  std::vector<Crypto::PublicKey> ring;
  for (const auto& member : info.outputs) {
    globalIndexes.push_back(member.outputIndex);
    ring.push_back(member.targetKey);
  }
  input.ringOffsets = absolute_output_offsets_to_relative(globalIndexes);

  size_t index = appendInput(std::move(input));
  // Only the offsets go into the transaction itself. The ring keys are remembered by input
  // position so that validateSignatures can verify this input later.
  m_knownRings[index] = std::move(ring);
  ephemeralKeys = oneTime;
  return index;
}

size_t TransactionImpl::addOutput(uint64_t amount, const AccountPublicAddress& to) {
  requireUnsigned();
  requireSecretKey();
  KeyOutput output;
  // The current output count is the index the new output will get: with two outputs present, the
  // key is derived for position 2 and appendOutput returns 2.
  output.key = deriveOutputKey(to, m_transaction.outputs.size());
  return appendOutput(amount, output);
}

size_t TransactionImpl::addOutput(uint64_t amount, const std::vector<AccountPublicAddress>& to,
                                  uint32_t requiredSignatures, uint32_t term) {
  requireUnsigned();
  requireSecretKey();
  // The limit of 255 matters apart from the key count, because the number is stored in one byte:
  // 300 of 300 would become 44.
  if (requiredSignatures == 0 || requiredSignatures > to.size() || requiredSignatures > 255) {
    throw std::invalid_argument(
        "Required signature count must be between 1 and the number of keys (at most 255)");
  }
  MultisignatureOutput output;
  // All keys of the output share one position, since the output takes a single index; they differ
  // through the addresses.
  size_t position = m_transaction.outputs.size();
  for (const auto& address : to) {
    output.keys.push_back(deriveOutputKey(address, position));
  }
  output.requiredSignatureCount = static_cast<uint8_t>(requiredSignatures);
  output.term = term;
  return appendOutput(amount, std::move(output));
}

size_t TransactionImpl::addOutput(uint64_t amount, const KeyOutput& out) {
  requireUnsigned();
  return appendOutput(amount, out);
}

size_t TransactionImpl::addOutput(uint64_t amount, const MultisignatureOutput& out) {
  requireUnsigned();
  return appendOutput(amount, out);
}

// Derives the public key anew and compares it before storing anything, so a refused key leaves the
// old state. Signatures do not block this call, as the secret key is no part of the signed data.
void TransactionImpl::setTransactionSecretKey(const Crypto::SecretKey& key) {
  Crypto::PublicKey publicKey;
  if (!Crypto::crypto_ops::secret_key_to_public_key(key, publicKey) || publicKey != m_publicKey) {
    throw std::invalid_argument("The secret key does not match the transaction public key");
  }
  m_secretKey = key;
  m_secretKeyKnown = true;
}

// The input stores offsets but no ring keys, so the caller passes the ring again and it is checked
// against the input before signing. There is no requireUnsigned here: signatures lie outside the
// prefix hash, so inputs can be signed one after another.
void TransactionImpl::signKeyInput(size_t index, const TransactionTypes::InputKeyInfo& info,
                                   const KeyPair& ephemeralKeys) {
  const auto* input = boost::get<KeyInput>(&inputAt(index));
  if (input == nullptr) {
    throw std::runtime_error("Input is not a key input");
  }
  if (info.outputs.empty() || info.realOutput.transactionIndex >= info.outputs.size()) {
    throw std::invalid_argument("The real output is outside the ring");
  }
  std::vector<uint32_t> globalIndexes;
  std::vector<Crypto::PublicKey> ring;
  for (const auto& member : info.outputs) {
    globalIndexes.push_back(member.outputIndex);
    ring.push_back(member.targetKey);
  }
  if (absolute_output_offsets_to_relative(globalIndexes) != input->ringOffsets) {
    throw std::invalid_argument("The ring does not match the input");
  }
  if (ephemeralKeys.publicKey != ring[info.realOutput.transactionIndex]) {
    throw std::invalid_argument("The one-time keys do not belong to the real output");
  }
  // The check above covers only the public half of the pair. Recomputing the image brings in the
  // secret half too, and ties both to this input.
  Crypto::KeyImage image;
  Crypto::crypto_ops::generate_key_image(ephemeralKeys.publicKey, ephemeralKeys.secretKey, image);
  if (image != input->spentKeyImage) {
    throw std::invalid_argument("The one-time keys do not give the input's key image");
  }

  // These pointers refer into `ring`, so it must not change or be moved from until the signature
  // is made.
  std::vector<const Crypto::PublicKey*> members;
  for (const auto& k : ring) {
    members.push_back(&k);
  }
  std::vector<Crypto::Signature> signatures(ring.size());
  Crypto::crypto_ops::generate_ring_signature(getTransactionPrefixHash(), image, members.data(),
                                              members.size(), ephemeralKeys.secretKey,
                                              info.realOutput.transactionIndex, signatures.data());
  // A loaded record may have no list for this input yet, so the slots are aligned before indexing.
  alignSignatureSlots();
  m_transaction.signatures[index] = std::move(signatures);
  m_knownRings[index] = std::move(ring);
}

void TransactionImpl::signMultisignatureInput(size_t index, const Crypto::PublicKey& sourceTransactionKey,
                                              size_t outputIndex, const AccountKeys& accountKeys) {
  const auto* input = boost::get<MultisignatureInput>(&inputAt(index));
  if (input == nullptr) {
    throw std::runtime_error("Input is not a multisignature input");
  }
  // With a signatureCount of 2, the calls that find 0 and 1 signatures pass and the next one
  // throws.
  if (signaturesAt(index) >= input->signatureCount) {
    throw std::logic_error("The input already holds all the signatures it needs");
  }

  // Rebuilds the signer's one-time pair for the output being spent, so `outputIndex` is the
  // position in the source transaction, not in this one.
  Crypto::KeyDerivation derivation;
  KeyPair oneTime;
  if (!Crypto::crypto_ops::generate_key_derivation(sourceTransactionKey, accountKeys.viewingSecretKey,
                                                   derivation) ||
      !Crypto::crypto_ops::derive_public_key(derivation, outputIndex, accountKeys.address.spendingPublicKey,
                                             oneTime.publicKey)) {
    throw std::invalid_argument("The source transaction key or the signer's keys are not curve points");
  }
  Crypto::crypto_ops::derive_secret_key(derivation, outputIndex, accountKeys.spendingSecretKey,
                                        oneTime.secretKey);

  Crypto::Signature signature;
  Crypto::crypto_ops::generate_signature(getTransactionPrefixHash(), oneTime.publicKey, oneTime.secretKey,
                                         signature);
  alignSignatureSlots();
  // Signatures stay in the order of the calls.
  m_transaction.signatures[index].push_back(signature);
}

}  // namespace Quorvel
