#pragma once

#include <unordered_map>
#include <vector>

#include "transaction/ITransaction.h"

namespace Quorvel {

// The one implementation of ITransaction, over a Transaction record it owns. Internal
// to the transaction library: callers use the factories in ITransaction.h.
class TransactionImpl : public ITransaction {
public:
  // Empty, version 1, with a fresh key pair whose public key opens the extra.
  TransactionImpl();
  // Over a copy of the record; the public key is read from its extra.
  explicit TransactionImpl(const Transaction& transaction);
  ~TransactionImpl() override;

  TransactionImpl(const TransactionImpl&) = delete;
  TransactionImpl& operator=(const TransactionImpl&) = delete;

  // ITransactionReader
  Crypto::Hash getTransactionHash() const override;
  Crypto::Hash getTransactionPrefixHash() const override;
  Crypto::PublicKey getTransactionPublicKey() const override;
  bool getTransactionSecretKey(Crypto::SecretKey& key) const override;
  uint64_t getUnlockTime() const override;
  bool getPaymentId(Crypto::Hash& paymentId) const override;
  bool getExtraNonce(std::vector<uint8_t>& nonce) const override;
  std::vector<uint8_t> getFullExtra() const override;
  size_t getInputCount() const override;
  uint64_t getInputTotalAmount() const override;
  TransactionTypes::InputType getInputType(size_t index) const override;
  void getKeyInput(size_t index, KeyInput& input) const override;
  void getMultisignatureInput(size_t index, MultisignatureInput& input) const override;
  size_t getOutputCount() const override;
  uint64_t getOutputTotalAmount() const override;
  TransactionTypes::OutputType getOutputType(size_t index) const override;
  void getKeyOutput(size_t index, KeyOutput& output, uint64_t& amount) const override;
  void getMultisignatureOutput(size_t index, MultisignatureOutput& output, uint64_t& amount) const override;
  size_t getRequiredSignaturesCount(size_t index) const override;
  bool getAccountOutputs(const AccountPublicAddress& address, const Crypto::SecretKey& viewSecretKey,
                         std::vector<uint32_t>& positions, uint64_t& amount) const override;
  bool validateInputs() const override;
  bool validateOutputs() const override;
  bool validateSignatures() const override;
  std::vector<uint8_t> getTransactionData() const override;

  // ITransactionEditor
  void setUnlockTime(uint64_t unlockTime) override;
  void setPaymentId(const Crypto::Hash& paymentId) override;
  void setExtraNonce(const std::vector<uint8_t>& nonce) override;
  void appendExtra(const std::vector<uint8_t>& extra) override;
  size_t addKeyInput(const KeyInput& input) override;
  size_t addInput(const MultisignatureInput& input) override;
  size_t addInput(const AccountKeys& owner, const TransactionTypes::InputKeyInfo& info,
                  KeyPair& ephemeralKeys) override;
  size_t addOutput(uint64_t amount, const AccountPublicAddress& to) override;
  size_t addOutput(uint64_t amount, const std::vector<AccountPublicAddress>& to, uint32_t requiredSignatures,
                   uint32_t term) override;
  size_t addOutput(uint64_t amount, const KeyOutput& out) override;
  size_t addOutput(uint64_t amount, const MultisignatureOutput& out) override;
  void setTransactionSecretKey(const Crypto::SecretKey& key) override;
  void signKeyInput(size_t index, const TransactionTypes::InputKeyInfo& info,
                    const KeyPair& ephemeralKeys) override;
  void signMultisignatureInput(size_t index, const Crypto::PublicKey& sourceTransactionKey,
                               size_t outputIndex, const AccountKeys& accountKeys) override;

private:
  const TransactionInput& inputAt(size_t index) const;
  const TransactionOutput& outputAt(size_t index) const;
  size_t signaturesAt(size_t index) const;
  bool hasAnySignature() const;
  // Throws std::logic_error once a signature is present.
  void requireUnsigned() const;
  // Throws std::logic_error while the secret key is unknown.
  void requireSecretKey() const;
  // One (possibly empty) signature list per input; records read from elsewhere (a miner
  // transaction, say) may carry fewer.
  void alignSignatureSlots();
  size_t appendInput(TransactionInput input);
  size_t appendOutput(uint64_t amount, TransactionOutputTarget target);
  Crypto::PublicKey deriveOutputKey(const AccountPublicAddress& to, size_t position) const;

  Transaction m_transaction;
  Crypto::PublicKey m_publicKey = {};
  bool m_secretKeyKnown = false;
  Crypto::SecretKey m_secretKey = {};  // wiped on destruction
  // Ring keys of the key inputs added with ring data, by input position, so their
  // signatures can be verified here.
  std::unordered_map<size_t, std::vector<Crypto::PublicKey>> m_knownRings;
};

}  // namespace Quorvel
