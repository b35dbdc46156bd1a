#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "crypto/CryptoTypes.h"

namespace Quorvel {
namespace TransactionTypes {

// Kinds of inputs and outputs as the transaction interface reports them. One byte each.
enum class InputType : uint8_t { Invalid = 0, Key = 1, Multisignature = 2, Generating = 3 };
enum class OutputType : uint8_t { Invalid = 0, Key = 1, Multisignature = 2 };

// One ring member: an output key and its global index among the outputs of its amount.
struct GlobalOutput {
  Crypto::PublicKey targetKey = {};
  uint32_t outputIndex = 0;
};

typedef std::vector<GlobalOutput> GlobalOutputsContainer;

// Where the real ring member comes from.
struct OutputKeyInfo {
  Crypto::PublicKey transactionPublicKey = {};  // public key of the transaction holding it
  size_t transactionIndex = 0;                  // index of the real member within the ring
  size_t outputInTransaction = 0;               // its position among that transaction's outputs
};

// Everything needed to add and later sign one key input.
struct InputKeyInfo {
  uint64_t amount = 0;
  GlobalOutputsContainer outputs;  // the ring, in the order it is written into the input
  OutputKeyInfo realOutput;
};

}  // namespace TransactionTypes
}  // namespace Quorvel
