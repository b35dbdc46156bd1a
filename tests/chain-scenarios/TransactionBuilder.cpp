/*
 * Collects the parts of a transaction through setters and turns them into a signed one in a single
 * pass. The setters store copies; the work is in build(), which fills the inputs, then the
 * outputs, and signs the hash of the finished prefix last. The one-time key pairs made while
 * filling key inputs travel in a local vector to the signing step, so both steps must walk the
 * stored sources in the same order.
 */
#include "chain-scenarios/TransactionBuilder.h"

#include "Hashing/KeyPairGeneration.h"
#include "chain/TransactionExtra.h"
#include "chain/TransactionUtils.h"
#include "crypto/crypto.h"

using namespace Quorvel;

TransactionBuilder::TransactionBuilder(const Currency& currency, uint64_t unlockTime)
    : m_txVersion(TRANSACTION_VERSION_1),
      m_txUnlockTime(unlockTime),
      m_txKeyPair(generateKeyPair()),
      m_currency(currency) {}

TransactionBuilder& TransactionBuilder::newTxKeys() {
  m_txKeyPair = generateKeyPair();
  return *this;
}

KeyPair TransactionBuilder::getTxKeys() const {
  return m_txKeyPair;
}

TransactionBuilder& TransactionBuilder::setTxKeys(const KeyPair& txKeys) {
  m_txKeyPair = txKeys;
  return *this;
}

void TransactionBuilder::setVersion(size_t version) {
  m_txVersion = version;
}

TransactionBuilder& TransactionBuilder::setInput(const std::vector<TransactionSourceEntry>& sources,
                                                 const AccountKeys& senderKeys) {
  // Replaces the whole list, and one set of sender keys serves all of it, so key inputs owned by
  // different accounts cannot be combined in one builder.
  m_keySources = sources;
  m_senderAccountKeys = senderKeys;
  return *this;
}

TransactionBuilder& TransactionBuilder::setOutput(
    const std::vector<TransactionDestinationEntry>& destinations) {
  m_keyDestinations = destinations;
  return *this;
}

TransactionBuilder& TransactionBuilder::addOutput(const TransactionDestinationEntry& destination) {
  // Appends, where setOutput replaces the list: calling setOutput afterwards drops what was added
  // here.
  m_keyDestinations.push_back(destination);
  return *this;
}

TransactionBuilder& TransactionBuilder::addMultisignatureInput(const MultisignatureSource& source) {
  m_multisigSources.push_back(source);
  m_txVersion = TRANSACTION_VERSION_2;
  return *this;
}

TransactionBuilder& TransactionBuilder::addMultisignatureOut(uint64_t amount,
                                                             const std::vector<AccountKeys>& keys,
                                                             uint32_t required, uint32_t term) {
  m_multisigDestinations.push_back(MultisignatureDestination{amount, required, keys, term});
  m_txVersion = TRANSACTION_VERSION_2;
  return *this;
}

Transaction TransactionBuilder::build() const {
  Transaction tx;
  addTransactionPublicKeyToExtra(tx.extra, m_txKeyPair.publicKey);
  tx.version = static_cast<uint8_t>(m_txVersion);
  tx.lockUntil = m_txUnlockTime;

  std::vector<KeyPair> contexts;
  fillInputs(tx, contexts);
  fillOutputs(tx);
  // The cast cuts the hash down to the prefix, which holds no signatures. A change to version,
  // inputs, outputs or extra after this point would invalidate the signatures.
  signSources(getObjectHash(static_cast<const TransactionPrefix&>(tx)), contexts, tx);
  return tx;
}

void TransactionBuilder::fillInputs(Transaction& tx, std::vector<KeyPair>& contexts) const {
  for (const TransactionSourceEntry& source : m_keySources) {
    contexts.push_back(KeyPair());
    KeyInput input;
    // Derives the one-time key pair of the spent output into contexts.back() and its key image
    // into the input. signSources needs the secret half again, hence one entry per key input, in
    // source order.
    generate_key_image_helper(m_senderAccountKeys, source.sourceTransactionKey, source.sourceOutputIndex,
                              contexts.back(), input.spentKeyImage);
    input.amount = source.amount;
    std::vector<uint32_t> offsets;
    for (const auto& member : source.ringMembers) {
      offsets.push_back(member.first);
    }
    // Turns each index into its distance from the one before: 4, 9, 15 become 4, 5, 6. Ring
    // members therefore have to be listed in ascending index order.
    input.ringOffsets = absolute_output_offsets_to_relative(offsets);
    tx.inputs.push_back(input);
  }
  for (const MultisignatureSource& source : m_multisigSources) {
    tx.inputs.push_back(source.input);
  }
}

void TransactionBuilder::fillOutputs(Transaction& tx) const {
  // Runs on through both loops, so after two key outputs the first multisignature output gets
  // index 2. It has to match the position in tx.outputs, since the recipient derives the same key
  // from that position.
  size_t outputIndex = 0;
  for (const TransactionDestinationEntry& destination : m_keyDestinations) {
    Crypto::KeyDerivation derivation;
    KeyOutput target;
    Crypto::generate_key_derivation(destination.recipient.viewingPublicKey, m_txKeyPair.secretKey,
                                    derivation);
    Crypto::derive_public_key(derivation, outputIndex, destination.recipient.spendingPublicKey, target.key);
    tx.outputs.push_back(TransactionOutput{destination.amount, target});
    ++outputIndex;
  }
  for (const MultisignatureDestination& destination : m_multisigDestinations) {
    MultisignatureOutput target;
    for (const AccountKeys& keys : destination.keys) {
      Crypto::KeyDerivation derivation;
      Crypto::PublicKey key;
      Crypto::generate_key_derivation(keys.address.viewingPublicKey, m_txKeyPair.secretKey, derivation);
      Crypto::derive_public_key(derivation, outputIndex, keys.address.spendingPublicKey, key);
      target.keys.push_back(key);
    }
    // Narrowed to one byte: 256 required signatures would be written as 0.
    target.requiredSignatureCount = static_cast<uint8_t>(destination.signaturesNeeded);
    target.term = destination.term;
    tx.outputs.push_back(TransactionOutput{destination.amount, target});
    ++outputIndex;
  }
}

void TransactionBuilder::signSources(const Crypto::Hash& prefixHash, const std::vector<KeyPair>& contexts,
                                     Transaction& tx) const {
  tx.signatures.clear();
  // Indexes inputs and contexts alike, which works because fillInputs places the key inputs before
  // the multisignature ones.
  size_t i = 0;
  for (const TransactionSourceEntry& source : m_keySources) {
    // Points at the keys inside m_keySources instead of copying them. Their order must be the one
    // the ring offsets were made from.
    std::vector<const Crypto::PublicKey*> ring;
    for (const auto& member : source.ringMembers) {
      ring.push_back(&member.second);
    }
    std::vector<Crypto::Signature> signatures(ring.size());
    const KeyInput& input = boost::get<KeyInput>(tx.inputs.at(i));
    // A key pair per key input was made by fillInputs.
    Crypto::generate_ring_signature(prefixHash, input.spentKeyImage, ring.data(), ring.size(),
                                    contexts.at(i).secretKey, source.realMemberIndex, signatures.data());
    tx.signatures.push_back(std::move(signatures));
    ++i;
  }
  for (const MultisignatureSource& source : m_multisigSources) {
    std::vector<Crypto::Signature> signatures;
    for (const AccountKeys& keys : source.keys) {
      Crypto::KeyDerivation derivation;
      Crypto::PublicKey ephemeralPublic;
      Crypto::SecretKey ephemeralSecret;
      // The owner's side of the derivation: public transaction key with secret view key gives the
      // same value as the sender's secret transaction key with the public view key in fillOutputs.
      Crypto::generate_key_derivation(source.sourceTxPublicKey, keys.viewingSecretKey, derivation);
      Crypto::derive_public_key(derivation, source.sourceOutputPosition, keys.address.spendingPublicKey,
                                ephemeralPublic);
      Crypto::derive_secret_key(derivation, source.sourceOutputPosition, keys.spendingSecretKey,
                                ephemeralSecret);
      Crypto::Signature signature;
      Crypto::generate_signature(prefixHash, ephemeralPublic, ephemeralSecret, signature);
      signatures.push_back(signature);
    }
    // Comes after the ring signatures, just as these inputs come after the key inputs, so
    // signature list n belongs to input n.
    tx.signatures.push_back(std::move(signatures));
  }
}
