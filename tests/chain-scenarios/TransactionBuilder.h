#pragma once

// TransactionBuilder: assembles and signs a transaction from explicit parts (key inputs
// with their rings, multisignature inputs with their signers, key outputs, multisignature
// outputs). Where constructTransaction is not enough: to choose the version, to reuse or
// fix the transaction key, and to make and spend multisignature outputs. It never checks
// what it signs: a wrong ring position or foreign keys give a transaction a node refuses,
// which the double-spend scenarios build on purpose.
//
// A value type; build() does not change it, so one builder makes several transactions
// (with the same transaction key unless newTxKeys or setTxKeys runs in between). The
// currency must outlive the builder.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "chain/ChainTypes.h"
#include "chain/Currency.h"

class TransactionBuilder {
public:
  struct MultisignatureSource {
    Quorvel::MultisignatureInput input;      // placed in the transaction unchanged
    std::vector<Quorvel::AccountKeys> keys;  // the signers, in signing order
    Crypto::PublicKey sourceTxPublicKey;     // key of the transaction holding the output
    size_t sourceOutputPosition;             // the output's position (its derivation index)
  };

  struct MultisignatureDestination {
    uint64_t amount;
    uint32_t signaturesNeeded;
    std::vector<Quorvel::AccountKeys> keys;
    uint32_t term;
  };

  // Version 1, the unlock time, a fresh transaction key pair.
  TransactionBuilder(const Quorvel::Currency& currency, uint64_t unlockTime = 0);

  TransactionBuilder& newTxKeys();
  Quorvel::KeyPair getTxKeys() const;
  TransactionBuilder& setTxKeys(const Quorvel::KeyPair& txKeys);
  // The low byte is written. Adding a multisignature part sets 2; the last call wins.
  void setVersion(size_t version);

  TransactionBuilder& setInput(const std::vector<Quorvel::TransactionSourceEntry>& sources,
                               const Quorvel::AccountKeys& senderKeys);
  TransactionBuilder& setOutput(const std::vector<Quorvel::TransactionDestinationEntry>& destinations);
  TransactionBuilder& addOutput(const Quorvel::TransactionDestinationEntry& destination);
  TransactionBuilder& addMultisignatureInput(const MultisignatureSource& source);
  TransactionBuilder& addMultisignatureOut(uint64_t amount, const std::vector<Quorvel::AccountKeys>& keys,
                                           uint32_t required, uint32_t term);

  // The transaction: extra = the public transaction key; key inputs, then multisignature
  // inputs; key outputs, then multisignature outputs (one derivation index per output,
  // shared by the keys of a multisignature output); one signature list per input.
  Quorvel::Transaction build() const;

  void fillInputs(Quorvel::Transaction& tx, std::vector<Quorvel::KeyPair>& contexts) const;
  void fillOutputs(Quorvel::Transaction& tx) const;
  void signSources(const Crypto::Hash& prefixHash, const std::vector<Quorvel::KeyPair>& contexts,
                   Quorvel::Transaction& tx) const;

  // Open to callers (a scenario empties m_keyDestinations to replace the outputs).
  std::vector<Quorvel::TransactionSourceEntry> m_keySources;
  std::vector<Quorvel::TransactionDestinationEntry> m_keyDestinations;
  Quorvel::AccountKeys m_senderAccountKeys;
  std::vector<MultisignatureSource> m_multisigSources;
  std::vector<MultisignatureDestination> m_multisigDestinations;
  size_t m_txVersion;
  uint64_t m_txUnlockTime;
  Quorvel::KeyPair m_txKeyPair;
  const Quorvel::Currency& m_currency;
};
