/*
 * Builds signed test transactions step by step, and others from a total amount split over many
 * inputs. TestTransactionBuilder passes each addition straight to m_transaction and notes, by
 * input index, the keys that signing will need; build() signs, keeps the hash and gives the
 * transaction away, after which further additions throw. Inputs may spend outputs made up on the
 * spot, with keys derived so that the owner can sign for them. FusionTransactionBuilder checks its
 * amounts first, then runs a new TestTransactionBuilder with fresh keys for each buildReader()
 * call.
 */
#include "unit-support/TransactionApiHelpers.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "Hashing/KeyPairGeneration.h"
#include "Serialization/BinarySerializationTools.h"
#include "chain/TransactionUtils.h"
#include "crypto/crypto.h"

namespace Quorvel {
namespace {

// The default receivers and signers of the builder's multisignature outputs and
// inputs, shared by the whole process.
std::vector<AccountBase>& getMsigAccounts() {
  // A function-local static is initialised once, even when threads race to the first call.
  // Different builders must see the same two accounts, or an input made by one could not be signed
  // by the receivers of an output made by another.
  static std::vector<AccountBase> accounts = [] {
    std::vector<AccountBase> made(2);
    made[0].generate();
    made[1].generate();
    return made;
  }();
  return accounts;
}

AccountKeys freshAccountKeys() {
  KeyPair spend = generateKeyPair();
  KeyPair view = generateKeyPair();
  AccountKeys keys;
  keys.address.spendingPublicKey = spend.publicKey;
  keys.spendingSecretKey = spend.secretKey;
  keys.address.viewingPublicKey = view.publicKey;
  keys.viewingSecretKey = view.secretKey;
  return keys;
}

// 32 random bytes that decode to a curve point, so that signers can derive from them.
Crypto::PublicKey randomSourceKey() {
  Crypto::PublicKey key;
  std::lock_guard<std::mutex> lock(Crypto::random_lock);
  do {
    Crypto::generate_random_bytes(sizeof(key.data), key.data);
  } while (!Crypto::crypto_ops::check_key(key));
  return key;
}

}  // namespace

TestTransactionBuilder::TestTransactionBuilder() : m_transaction(createTransaction()) {}

TestTransactionBuilder::TestTransactionBuilder(const std::vector<uint8_t>& transactionTemplate,
                                               const Crypto::SecretKey& secretKey)
    : m_transaction(createTransaction(transactionTemplate)) {
  m_transaction->setTransactionSecretKey(secretKey);
}

// The other methods reach the transaction through this check: build() moves the pointer out, and a
// later call then gets a logic_error instead of a null dereference.
ITransaction& TestTransactionBuilder::transaction() const {
  if (!m_transaction) {
    throw std::logic_error("TestTransactionBuilder: the transaction was already built");
  }
  return *m_transaction;
}

Crypto::PublicKey TestTransactionBuilder::getTransactionPublicKey() const {
  return transaction().getTransactionPublicKey();
}

void TestTransactionBuilder::setUnlockTime(uint64_t time) {
  transaction().setUnlockTime(time);
}

void TestTransactionBuilder::appendExtra(const std::vector<uint8_t>& extraData) {
  transaction().appendExtra(extraData);
}

// Adds the input without signing it, since the signatures cover inputs and outputs that may still
// be added. The ring and the one-time keys wait under the input's index until build() uses them.
size_t TestTransactionBuilder::addKeyInputWithInfo(const AccountKeys& owner,
                                                   const TransactionTypes::InputKeyInfo& info) {
  KeyPair oneTimeKeys;
  size_t index = transaction().addInput(owner, info, oneTimeKeys);
  m_keyInputs[index] = std::make_pair(info, oneTimeKeys);
  return index;
}

size_t TestTransactionBuilder::addTestInput(uint64_t amount, const AccountKeys& owner) {
  return addTestInput(amount, std::vector<uint32_t>(), owner);
}

size_t TestTransactionBuilder::addTestInput(uint64_t amount, std::vector<uint32_t> decoyGlobalIndexes,
                                            const AccountKeys& owner) {
  transaction();  // fail before drawing keys when already built
  const size_t sourceOutputPosition = 5;
  KeyPair sourceTransactionKeys = generateKeyPair();

  // Stands in for the sender of a source transaction: its public key and the owner's secret view
  // key give the derivation, which with position 5 and the public spend key gives the one-time
  // key. The same position must go into realOutput below, or the owner would derive a different
  // key and could not sign.
  Crypto::KeyDerivation derivation;
  TransactionTypes::GlobalOutput real;
  if (!Crypto::crypto_ops::generate_key_derivation(sourceTransactionKeys.publicKey, owner.viewingSecretKey,
                                                   derivation) ||
      !Crypto::crypto_ops::derive_public_key(derivation, sourceOutputPosition,
                                             owner.address.spendingPublicKey, real.targetKey)) {
    throw std::invalid_argument("TestTransactionBuilder: the owner's keys are not curve points");
  }
  real.outputIndex = 0;

  TransactionTypes::InputKeyInfo info;
  info.amount = amount;
  info.outputs.push_back(real);
  // The real output sits first and the decoys follow, which is why realOutput.transactionIndex is
  // 0. Decoy secret keys are dropped, as the ring needs only their public keys. Two decoy indexes
  // make a ring of three.
  for (uint32_t index : decoyGlobalIndexes) {
    TransactionTypes::GlobalOutput decoy;
    Crypto::SecretKey unused;
    Crypto::crypto_ops::generate_keys(decoy.targetKey, unused);
    decoy.outputIndex = index;
    info.outputs.push_back(decoy);
  }
  info.realOutput.transactionPublicKey = sourceTransactionKeys.publicKey;
  info.realOutput.transactionIndex = 0;
  info.realOutput.outputInTransaction = sourceOutputPosition;
  return addKeyInputWithInfo(owner, info);
}

size_t TestTransactionBuilder::addInput(const AccountKeys& owner,
                                        const TransactionOutputInformation& output) {
  TransactionTypes::InputKeyInfo info;
  info.amount = output.amount;
  TransactionTypes::GlobalOutput member;
  member.targetKey = output.outputPublicKey;
  member.outputIndex = output.globalIndex;
  // This output is the single member of its ring, so its place in the ring is 0.
  info.outputs.push_back(member);
  info.realOutput.transactionPublicKey = output.outputTxPublicKey;
  info.realOutput.transactionIndex = 0;
  info.realOutput.outputInTransaction = output.positionInTransaction;
  return addKeyInputWithInfo(owner, info);
}

void TestTransactionBuilder::addMultisignatureInput(uint64_t amount, uint32_t signatureCount,
                                                    uint32_t outputIndex, uint32_t term) {
  MultisignatureInput input;
  input.amount = amount;
  input.signatureCount = static_cast<uint8_t>(signatureCount);
  input.outputIndex = outputIndex;
  input.term = term;
  // Nothing is entered in m_msigInputs, so build() leaves this input unsigned. The signature count
  // is held in 8 bits and must not exceed 255.
  transaction().addInput(input);
}

void TestTransactionBuilder::addTestMultisignatureInput(uint64_t amount,
                                                        const TransactionOutputInformation& output) {
  MultisignatureInput input;
  input.amount = amount;
  input.signatureCount = static_cast<uint8_t>(output.requiredSignatureCount);
  input.outputIndex = output.globalIndex;
  input.term = output.term;
  size_t index = transaction().addInput(input);
  // The shared accounts will sign, so this suits outputs paid to them, such as those from
  // addTestMultisignatureOutput without a receiver list.
  m_msigInputs[index] = MsigInfo{output.outputTxPublicKey, output.positionInTransaction, getMsigAccounts()};
}

size_t TestTransactionBuilder::addFakeMultisignatureInput(uint64_t amount, uint32_t globalOutputIndex,
                                                          size_t signatureCount) {
  MultisignatureInput input;
  input.amount = amount;
  input.signatureCount = static_cast<uint8_t>(signatureCount);
  input.outputIndex = globalOutputIndex;
  input.term = 0;
  size_t index = transaction().addInput(input);

  // One new signer is made per required signature, so a count of 3 leads to three signatures in
  // build().
  std::vector<AccountBase> signers(signatureCount);
  for (auto& signer : signers) {
    signer.generate();
  }
  m_msigInputs[index] = MsigInfo{randomSourceKey(), 0, std::move(signers)};
  return index;
}

size_t TestTransactionBuilder::addOutput(uint64_t amount, const AccountPublicAddress& to) {
  return transaction().addOutput(amount, to);
}

size_t TestTransactionBuilder::addOutput(uint64_t amount, const KeyOutput& output) {
  return transaction().addOutput(amount, output);
}

size_t TestTransactionBuilder::addOutput(uint64_t amount, const MultisignatureOutput& output) {
  return transaction().addOutput(amount, output);
}

TransactionOutputInformationIn TestTransactionBuilder::addTestKeyOutput(uint64_t amount,
                                                                        uint32_t globalOutputIndex,
                                                                        const AccountKeys& receiver) {
  ITransaction& tx = transaction();
  size_t position = tx.addOutput(amount, receiver.address);

  KeyOutput output;
  uint64_t amountBack = 0;
  // The one-time key is derived inside addOutput, so it is read back here to report what the
  // transaction really holds.
  tx.getKeyOutput(position, output, amountBack);

  TransactionOutputInformationIn info;
  info.type = TransactionTypes::OutputType::Key;
  info.amount = amountBack;
  info.globalIndex = globalOutputIndex;
  info.positionInTransaction = static_cast<uint32_t>(position);
  info.outputTxPublicKey = tx.getTransactionPublicKey();
  info.outputPublicKey = output.key;

  KeyPair oneTimeKeys;
  // Computing the key image takes the receiver's secret keys, which is why this method asks for
  // full AccountKeys and not just an address.
  if (!generate_key_image_helper(receiver, info.outputTxPublicKey, position, oneTimeKeys,
                                 info.outputKeyImage)) {
    throw std::invalid_argument("TestTransactionBuilder: cannot derive the receiver's key image");
  }
  return info;
}

TransactionOutputInformationIn TestTransactionBuilder::addTestMultisignatureOutput(
    uint64_t amount, const std::vector<AccountPublicAddress>& receivers, uint32_t globalOutputIndex) {
  ITransaction& tx = transaction();
  // The required signature count equals the number of receivers, so all of them must sign; the
  // term is 0.
  size_t position = tx.addOutput(amount, receivers, static_cast<uint32_t>(receivers.size()), 0);

  MultisignatureOutput output;
  uint64_t amountBack = 0;
  tx.getMultisignatureOutput(position, output, amountBack);

  TransactionOutputInformationIn info;
  info.type = TransactionTypes::OutputType::Multisignature;
  info.amount = amountBack;
  info.globalIndex = globalOutputIndex;
  info.positionInTransaction = static_cast<uint32_t>(position);
  info.outputTxPublicKey = tx.getTransactionPublicKey();
  info.requiredSignatureCount = output.requiredSignatureCount;
  info.term = output.term;
  {
    std::lock_guard<std::mutex> lock(Crypto::random_lock);
    // A multisignature output has no key image, so random bytes fill the field and keep the
    // records of different outputs apart.
    Crypto::generate_random_bytes(sizeof(info.outputKeyImage.data), info.outputKeyImage.data);
  }
  return info;
}

TransactionOutputInformationIn TestTransactionBuilder::addTestMultisignatureOutput(
    uint64_t amount, uint32_t globalOutputIndex) {
  std::vector<AccountPublicAddress> receivers;
  for (const auto& account : getMsigAccounts()) {
    receivers.push_back(account.getAccountKeys().address);
  }
  return addTestMultisignatureOutput(amount, receivers, globalOutputIndex);
}

std::unique_ptr<ITransaction> TestTransactionBuilder::build() {
  ITransaction& tx = transaction();
  for (const auto& entry : m_keyInputs) {
    tx.signKeyInput(entry.first, entry.second.first, entry.second.second);
  }
  for (const auto& entry : m_msigInputs) {
    for (const auto& signer : entry.second.accounts) {
      tx.signMultisignatureInput(entry.first, entry.second.transactionKey, entry.second.outputIndex,
                                 signer.getAccountKeys());
    }
  }
  // The hash is read after the signatures are in place and before the pointer is given away, so
  // getTransactionHash() can still answer afterwards.
  m_transactionHash = tx.getTransactionHash();
  m_keyInputs.clear();
  return std::move(m_transaction);
}

Crypto::Hash TestTransactionBuilder::getTransactionHash() const {
  return m_transactionHash;
}

FusionTransactionBuilder::FusionTransactionBuilder(const Currency& currency, uint64_t amount)
    : m_currency(currency), m_amount(amount), m_inputCount(currency.fusionTxMinInputCount()) {}

std::unique_ptr<ITransactionReader> FusionTransactionBuilder::buildReader() const {
  const uint64_t unit = m_currency.defaultDustThreshold();
  uint64_t firstRegularInput = 0;
  // The regular inputs share what the first input does not cover: all but one carry the dust
  // threshold and that one takes the remainder. With amount 1000, no first input, 3 regular inputs
  // and a threshold of 10, they are 980, 10 and 10. When the first input alone covers the amount,
  // no regular ones are made and their count is not checked.
  if (m_amount > m_firstInput) {
    if (m_inputCount == 0) {
      throw std::invalid_argument("FusionTransactionBuilder: the input count must be at least 1");
    }
    uint64_t regular = m_inputCount - 1;
    uint64_t rest = m_amount - m_firstInput;
    // Dividing rest instead of multiplying regular avoids overflow, and the check keeps the
    // subtraction below from wrapping. Testing unit first prevents a division by zero.
    if (unit != 0 && regular > rest / unit) {
      throw std::invalid_argument("FusionTransactionBuilder: the amount is too small for the input count");
    }
    firstRegularInput = rest - regular * unit;
  }
  // The order of the tests matters: m_amount - m_firstOutput cannot wrap once the first output is
  // known to fit. Passing both also keeps the amount decomposed below from wrapping.
  if (m_firstOutput > m_amount || m_fee > m_amount - m_firstOutput) {
    throw std::invalid_argument("FusionTransactionBuilder: first output and fee exceed the amount");
  }

  TestTransactionBuilder builder;
  if (m_extraSize != 0) {
    builder.appendExtra(std::vector<uint8_t>(m_extraSize, 0));
  }
  if (m_firstInput != 0) {
    builder.addTestInput(m_firstInput, freshAccountKeys());
  }
  if (m_amount > m_firstInput) {
    builder.addTestInput(firstRegularInput, freshAccountKeys());
    for (uint64_t i = 1; i < m_inputCount; ++i) {
      builder.addTestInput(unit, freshAccountKeys());
    }
  }

  AccountBase receiver;
  receiver.generate();
  const AccountPublicAddress& to = receiver.getAccountKeys().address;
  std::vector<uint64_t> amounts;
  // The fee is no field of its own; it is withheld from the sum to be split. An amount of 1000
  // with a first output of 100 and a fee of 50 leaves 850. The parts are added smallest first,
  // after the optional first output.
  decomposeAmount(m_amount - m_firstOutput - m_fee, unit, amounts);
  std::sort(amounts.begin(), amounts.end());
  if (m_firstOutput != 0) {
    builder.addOutput(m_firstOutput, to);
  }
  for (uint64_t part : amounts) {
    builder.addOutput(part, to);
  }
  return builder.build();
}

namespace {

// Reads what it can: a transaction that does not parse whole comes back as far as it
// was read (fromBinaryArray swallows the std::exception of a short read).
Transaction readBack(const ITransactionReader& reader) {
  Transaction transaction;
  fromBinaryArray(transaction, reader.getTransactionData());
  return transaction;
}

}  // namespace

Transaction FusionTransactionBuilder::buildTx() const {
  return readBack(*buildReader());
}

Transaction FusionTransactionBuilder::createFusionTransactionBySize(size_t wantedSize) {
  std::unique_ptr<ITransactionReader> reader = buildReader();
  size_t size = reader->getTransactionData().size();
  // Padding is worked out from a first build. With 850 bytes at first and 1000 wanted, 150 extra
  // bytes are asked for; if that comes to 1001, 149 brings it back to 1000. Rebuilding draws new
  // keys but keeps the amounts, so only the padding changes the size. A transaction already at or
  // above the wanted size is returned as it is. The padding stays in m_extraSize for later builds
  // from this object.
  if (size < wantedSize) {
    m_extraSize = wantedSize - size;
    reader = buildReader();
    size = reader->getTransactionData().size();
    if (size > wantedSize) {
      // The extra field's length prefix grew by a byte.
      m_extraSize -= 1;
      reader = buildReader();
    }
  }
  return readBack(*reader);
}

}  // namespace Quorvel
