#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chain/Account.h"
#include "chain/Currency.h"
#include "transaction/ITransaction.h"
#include "transaction/TransactionOutputInformation.h"

namespace Quorvel {

// Assembles one test transaction: key inputs over made-up or given outputs,
// multisignature inputs with their signers, key and multisignature outputs with the
// descriptions a transfers container takes. `build` signs every input it recorded and
// hands the transaction out. Used once: after `build` only getTransactionHash works;
// every other call throws std::logic_error. One thread at a time.
class TestTransactionBuilder {
public:
  struct MsigInfo {
    Crypto::PublicKey transactionKey;   // public key of the source transaction
    size_t outputIndex;                 // position of the spent output in it
    std::vector<AccountBase> accounts;  // the signers, in signing order
  };

  TestTransactionBuilder();
  // Continues a transaction from its bytes; throws when the key does not belong to it.
  TestTransactionBuilder(const std::vector<uint8_t>& transactionTemplate, const Crypto::SecretKey& secretKey);

  Crypto::PublicKey getTransactionPublicKey() const;
  void setUnlockTime(uint64_t time);
  void appendExtra(const std::vector<uint8_t>& extraData);

  // A key input over output 5 of an imagined transaction to `owner`: the ring is that
  // output (global index 0), then one random key per decoy index in the given order.
  size_t addTestInput(uint64_t amount, const AccountKeys& owner);
  size_t addTestInput(uint64_t amount, std::vector<uint32_t> decoyGlobalIndexes, const AccountKeys& owner);
  // A key input spending `output` (ring of one).
  size_t addInput(const AccountKeys& owner, const TransactionOutputInformation& output);

  // A multisignature input without signers: `build` leaves it unsigned.
  void addMultisignatureInput(uint64_t amount, uint32_t signatureCount, uint32_t outputIndex, uint32_t term);
  // Spends `output`, signed on `build` by the two shared multisignature accounts.
  void addTestMultisignatureInput(uint64_t amount, const TransactionOutputInformation& output);
  // A multisignature input with `signatureCount` fresh signers and a random source key.
  size_t addFakeMultisignatureInput(uint64_t amount, uint32_t globalOutputIndex, size_t signatureCount);

  size_t addOutput(uint64_t amount, const AccountPublicAddress& to);
  size_t addOutput(uint64_t amount, const KeyOutput& output);
  size_t addOutput(uint64_t amount, const MultisignatureOutput& output);

  // A key output to `receiver` and its description (key image included; the
  // transaction hash field is left zero: it is known only after `build`).
  TransactionOutputInformationIn addTestKeyOutput(uint64_t amount, uint32_t globalOutputIndex,
                                                  const AccountKeys& receiver);
  // A multisignature output to all receivers, all signatures required, term 0, and its
  // description (a random key image).
  TransactionOutputInformationIn addTestMultisignatureOutput(
      uint64_t amount, const std::vector<AccountPublicAddress>& receivers, uint32_t globalOutputIndex);
  // The same to the two shared multisignature accounts.
  TransactionOutputInformationIn addTestMultisignatureOutput(uint64_t amount, uint32_t globalOutputIndex);

  // Signs the recorded inputs, records the hash and hands the transaction out.
  std::unique_ptr<ITransaction> build();
  // The hash recorded by `build` (zero bytes before).
  Crypto::Hash getTransactionHash() const;

private:
  ITransaction& transaction() const;
  size_t addKeyInputWithInfo(const AccountKeys& owner, const TransactionTypes::InputKeyInfo& info);

  std::unordered_map<size_t, std::pair<TransactionTypes::InputKeyInfo, KeyPair>> m_keyInputs;
  std::unordered_map<size_t, MsigInfo> m_msigInputs;
  std::unique_ptr<ITransaction> m_transaction;
  Crypto::Hash m_transactionHash = {};
};

// Builds transactions shaped like fusion transactions: many inputs of one amount D,
// outputs that are the decimal decomposition of the amount. The initial input count is
// the currency's fusionTxMinInputCount and D its defaultDustThreshold. Each build makes
// fresh keys and is independent. The currency must outlive the builder.
class FusionTransactionBuilder {
public:
  FusionTransactionBuilder(const Currency& currency, uint64_t amount);

  uint64_t getAmount() const { return m_amount; }
  void setAmount(uint64_t val) { m_amount = val; }
  uint64_t getFirstInput() const { return m_firstInput; }
  void setFirstInput(uint64_t val) { m_firstInput = val; }
  uint64_t getFirstOutput() const { return m_firstOutput; }
  void setFirstOutput(uint64_t val) { m_firstOutput = val; }
  uint64_t getFee() const { return m_fee; }
  void setFee(uint64_t val) { m_fee = val; }
  uint64_t getExtraSize() const { return m_extraSize; }
  void setExtraSize(uint64_t val) { m_extraSize = val; }
  uint64_t getInputCount() const { return m_inputCount; }
  void setInputCount(uint64_t val) { m_inputCount = val; }

  // Throws std::invalid_argument when the settings would need a negative amount: an
  // input count of 0, amount - first input below (input count - 1) * D, or first
  // output plus fee above the amount.
  std::unique_ptr<ITransactionReader> buildReader() const;
  Transaction buildTx() const;
  // Pads the extra with zero bytes so that the transaction's encoding reaches
  // `wantedSize` (when it is below it unpadded); the extra size stays set afterwards.
  Transaction createFusionTransactionBySize(size_t wantedSize);

private:
  const Currency& m_currency;
  uint64_t m_amount;
  uint64_t m_firstInput = 0;
  uint64_t m_firstOutput = 0;
  uint64_t m_fee = 0;
  uint64_t m_extraSize = 0;
  uint64_t m_inputCount;
};

}  // namespace Quorvel
