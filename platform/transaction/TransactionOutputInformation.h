#pragma once

#include <cstdint>
#include <limits>

#include "crypto/CryptoTypes.h"
#include "transaction/TransactionTypes.h"

namespace Quorvel {

// Global index of an output whose transaction is in no block yet.
constexpr uint32_t UNCONFIRMED_GLOBAL_OUTPUT_INDEX = std::numeric_limits<uint32_t>::max();

// One output as a transfers container keeps it. A plain value.
struct TransactionOutputInformation {
  TransactionTypes::OutputType type = TransactionTypes::OutputType::Invalid;
  uint64_t amount = 0;
  uint32_t globalIndex = 0;  // UNCONFIRMED_GLOBAL_OUTPUT_INDEX while unconfirmed
  uint32_t positionInTransaction = 0;
  Crypto::Hash outputTxHash = {};
  Crypto::PublicKey outputTxPublicKey = {};

  // Key outputs use outputPublicKey; multisignature outputs the two counts. Only the
  // member that `type` names is meaningful.
  union {
    Crypto::PublicKey outputPublicKey = {};
    struct {
      uint32_t requiredSignatureCount;
      uint32_t term;
    };
  };
};

// The same with the key image that spends the output (key outputs; for multisignature
// outputs it only tells outputs apart).
struct TransactionOutputInformationIn : public TransactionOutputInformation {
  Crypto::KeyImage outputKeyImage = {};
};

}  // namespace Quorvel
