#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "crypto/CryptoTypes.h"
#include "transaction/TransactionOutputInformation.h"

namespace Quorvel {

// Height of a transaction that is in no block yet.
constexpr uint32_t UNCONFIRMED_TRANSACTION_HEIGHT = std::numeric_limits<uint32_t>::max();

// One transaction as a transfers container knows it. A plain value.
struct TransactionInformation {
  Crypto::Hash transactionHash = {};
  Crypto::PublicKey publicKey = {};
  uint32_t blockHeight = UNCONFIRMED_TRANSACTION_HEIGHT;
  uint64_t timestamp = 0;  // of its block; 0 while unconfirmed
  uint64_t unlockTime = 0;
  uint64_t totalAmountIn = 0;   // the account's outputs it spends
  uint64_t totalAmountOut = 0;  // the outputs it brings the account
  std::vector<uint8_t> extra;
  Crypto::Hash paymentId = {};  // zero bytes when it carries none
  std::vector<std::string> messages;
};

// An output together with the transaction that spends it.
struct TransactionSpentOutputInformation : public TransactionOutputInformation {
  uint32_t spendingBlockHeight = UNCONFIRMED_TRANSACTION_HEIGHT;
  uint64_t timestamp = 0;
  Crypto::Hash spendingTransactionHash = {};
  Crypto::KeyImage keyImage = {};
  uint32_t inputInTransaction = 0;
};

// The outputs of one account and the transactions that brought or spent them.
// Spent outputs are never selected by the flags; an output counts again once the
// transaction spending it is removed. All operations are thread-safe.
class ITransfersContainer {
public:
  enum Flags : uint32_t {
    // state
    IncludeStateUnlocked = 0x01,
    IncludeStateLocked = 0x02,  // locked by age or unlock time, and unconfirmed
    // output type
    IncludeTypeKey = 0x100,
    IncludeTypeMultisignature = 0x200,
    // combinations
    IncludeStateAll = 0xff,
    IncludeTypeAll = 0xff00,
    IncludeKeyUnlocked = IncludeTypeKey | IncludeStateUnlocked,
    IncludeKeyNotUnlocked = IncludeTypeKey | IncludeStateLocked,
    IncludeAllLocked = IncludeTypeAll | IncludeStateLocked,
    IncludeAllUnlocked = IncludeTypeAll | IncludeStateUnlocked,
    IncludeAll = IncludeTypeAll | IncludeStateAll,
    IncludeDefault = IncludeKeyUnlocked
  };

  virtual ~ITransfersContainer() {}

  // Outputs held, spent ones included.
  virtual size_t transfersCount() = 0;
  virtual size_t transactionsCount() = 0;
  // Sum of the unspent outputs matching the flags.
  virtual uint64_t balance(uint32_t flags = IncludeDefault) = 0;
  // Appends the unspent outputs matching the flags, in the order they were added.
  virtual void listOutputs(std::vector<TransactionOutputInformation>& outputs,
                           uint32_t flags = IncludeDefault) = 0;
  // False when the transaction is not held. `balance`, when given, receives what it
  // brought minus what it spent.
  virtual bool getTransactionInformation(const Crypto::Hash& transactionHash, TransactionInformation& info,
                                         int64_t* balance = nullptr) = 0;
  // Unspent outputs the transaction brought, matching the flags.
  virtual std::vector<TransactionOutputInformation> getTransactionOutputs(
      const Crypto::Hash& transactionHash, uint32_t flags = IncludeDefault) = 0;
  // The account's outputs the transaction spends.
  virtual std::vector<TransactionOutputInformation> getTransactionInputs(
      const Crypto::Hash& transactionHash) = 0;
  // Appends the hashes of the transactions in no block yet.
  virtual void listUnconfirmedHashes(std::vector<Crypto::Hash>& hashes) = 0;
  virtual std::vector<TransactionSpentOutputInformation> getSpentOutputs() = 0;
};

}  // namespace Quorvel
