#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Chain/ChainRecords.h"
#include "crypto/CryptoTypes.h"
#include "transaction/TransactionTypes.h"

namespace Quorvel {

// A transaction behind an interface: read it, build it step by step, sign it.
//
// Positions of inputs and outputs count from 0 in the order they were added. A getter
// given a position past the end throws std::out_of_range; one asked for the wrong kind
// of input or output throws std::runtime_error.
//
// States: an open transaction takes inputs, outputs, payment id, extra nonce, extra
// bytes and unlock time. Key outputs to an address need the transaction secret key: a
// transaction read from bytes knows none until setTransactionSecretKey is given the
// right one. From the first signature on, every change of the signed part (inputs,
// outputs, unlock time, extra) throws std::logic_error, since it would void the
// signatures; further signatures are still accepted.
//
// Not thread-safe: one thread at a time per object.
class ITransactionReader {
public:
  virtual ~ITransactionReader() = default;

  // Identifier of the whole transaction, signatures included.
  virtual Crypto::Hash getTransactionHash() const = 0;
  virtual Crypto::Hash getTransactionPrefixHash() const = 0;
  // The key outputs are derived from; zero bytes when the extra holds none.
  virtual Crypto::PublicKey getTransactionPublicKey() const = 0;
  // True, with the key, when the secret key is known.
  virtual bool getTransactionSecretKey(Crypto::SecretKey& key) const = 0;
  virtual uint64_t getUnlockTime() const = 0;

  // The payment id carried in the extra nonce; false when there is none.
  virtual bool getPaymentId(Crypto::Hash& paymentId) const = 0;
  // The bytes of the first extra nonce; false when there is none.
  virtual bool getExtraNonce(std::vector<uint8_t>& nonce) const = 0;
  virtual std::vector<uint8_t> getFullExtra() const = 0;

  virtual size_t getInputCount() const = 0;
  // Sum of the key and multisignature input amounts (modulo 2^64).
  virtual uint64_t getInputTotalAmount() const = 0;
  virtual TransactionTypes::InputType getInputType(size_t index) const = 0;
  virtual void getKeyInput(size_t index, KeyInput& input) const = 0;
  virtual void getMultisignatureInput(size_t index, MultisignatureInput& input) const = 0;

  virtual size_t getOutputCount() const = 0;
  // Sum of the output amounts (modulo 2^64).
  virtual uint64_t getOutputTotalAmount() const = 0;
  virtual TransactionTypes::OutputType getOutputType(size_t index) const = 0;
  virtual void getKeyOutput(size_t index, KeyOutput& output, uint64_t& amount) const = 0;
  virtual void getMultisignatureOutput(size_t index, MultisignatureOutput& output,
                                       uint64_t& amount) const = 0;

  // Signatures an input needs: the ring size of a key input, the signature count of a
  // multisignature input, 0 for a miner input.
  virtual size_t getRequiredSignaturesCount(size_t index) const = 0;

  // Positions and amount total of the outputs that belong to the account (a key output
  // to it, or a multisignature output with one of its keys), derived from the
  // transaction public key and the view secret key by output position. `positions`
  // and `amount` are replaced. False when the transaction key is no curve point.
  virtual bool getAccountOutputs(const AccountPublicAddress& address, const Crypto::SecretKey& viewSecretKey,
                                 std::vector<uint32_t>& positions, uint64_t& amount) const = 0;

  // False when two key inputs share a key image or two multisignature inputs spend the
  // same output (amount and global index).
  virtual bool validateInputs() const = 0;
  // False for a zero amount, a key that is no curve point, a multisignature output whose
  // required count is 0 or above its key count, or outputs summing past 2^64 - 1.
  virtual bool validateOutputs() const = 0;
  // True when every input carries the signatures it needs, and the ring signatures of
  // key inputs whose ring this object knows (inputs added with ring data) verify.
  virtual bool validateSignatures() const = 0;

  // The compact binary encoding of the transaction.
  virtual std::vector<uint8_t> getTransactionData() const = 0;
};

class ITransactionEditor {
public:
  virtual ~ITransactionEditor() = default;

  virtual void setUnlockTime(uint64_t unlockTime) = 0;
  // The payment id and the extra nonce share one nonce field: each replaces it.
  virtual void setPaymentId(const Crypto::Hash& paymentId) = 0;
  // REQUIRES: at most 255 bytes (std::invalid_argument otherwise).
  virtual void setExtraNonce(const std::vector<uint8_t>& nonce) = 0;
  // Appends the bytes at the end of the extra field as they are.
  virtual void appendExtra(const std::vector<uint8_t>& extra) = 0;

  // A key input as given, without ring data (it cannot be signed here).
  virtual size_t addKeyInput(const KeyInput& input) = 0;
  virtual size_t addInput(const MultisignatureInput& input) = 0;
  // A key input spending info.realOutput, owned by `owner`, over the ring in the order
  // given. `ephemeralKeys` receives the one-time keys that signKeyInput needs. Throws
  // std::invalid_argument for an empty ring, a real member index outside it, or a real
  // member key that does not belong to the owner.
  virtual size_t addInput(const AccountKeys& owner, const TransactionTypes::InputKeyInfo& info,
                          KeyPair& ephemeralKeys) = 0;

  // A key output to the address. Needs the secret key.
  virtual size_t addOutput(uint64_t amount, const AccountPublicAddress& to) = 0;
  // A multisignature output with one key per address, in order. Needs the secret key.
  // REQUIRES: 1 <= requiredSignatures <= to.size() and <= 255 (std::invalid_argument).
  virtual size_t addOutput(uint64_t amount, const std::vector<AccountPublicAddress>& to,
                           uint32_t requiredSignatures, uint32_t term = 0) = 0;
  virtual size_t addOutput(uint64_t amount, const KeyOutput& out) = 0;
  virtual size_t addOutput(uint64_t amount, const MultisignatureOutput& out) = 0;

  // Throws std::invalid_argument unless the key gives the transaction's public key.
  virtual void setTransactionSecretKey(const Crypto::SecretKey& key) = 0;

  // Ring-signs key input `index` (replacing its signatures). `info` and `ephemeralKeys`
  // are those of addInput; throws std::invalid_argument when they do not match the input.
  virtual void signKeyInput(size_t index, const TransactionTypes::InputKeyInfo& info,
                            const KeyPair& ephemeralKeys) = 0;
  // Adds one signer's signature to multisignature input `index`, which spends output
  // `outputIndex` of the transaction with public key `sourceTransactionKey`. Throws
  // std::logic_error once the input holds all the signatures it needs.
  virtual void signMultisignatureInput(size_t index, const Crypto::PublicKey& sourceTransactionKey,
                                       size_t outputIndex, const AccountKeys& accountKeys) = 0;
};

class ITransaction : public ITransactionReader, public ITransactionEditor {
public:
  virtual ~ITransaction() = default;
};

// A new empty transaction (version 1) with a fresh transaction key pair; its extra
// holds the public key.
std::unique_ptr<ITransaction> createTransaction();
// A transaction read from its compact binary bytes; it knows no secret key. Throws
// std::runtime_error "Invalid transaction data" for bytes that are not exactly one
// transaction in canonical form.
std::unique_ptr<ITransaction> createTransaction(const std::vector<uint8_t>& transactionBlob);
// A transaction object over a copy of the record; it knows no secret key.
std::unique_ptr<ITransaction> createTransaction(const Transaction& transaction);
// A reader of a copy of the record. Its hash is that of the whole transaction.
std::unique_ptr<ITransactionReader> createTransactionPrefix(const Transaction& transaction);

}  // namespace Quorvel
