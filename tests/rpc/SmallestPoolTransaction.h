#pragma once

#include <cstdint>

#include "chain/ChainTypes.h"
#include "chain/QuorvelConfig.h"

namespace TestSupport {

// The smallest transaction a pool can hold, written out here rather than asked of the node: one
// multisignature input of `amount` (the minimum fee) with its one signature, no output and an
// empty extra.
inline Quorvel::Transaction smallestPoolTransaction(uint64_t amount) {
  Quorvel::Transaction tx;
  tx.version = Quorvel::TRANSACTION_VERSION_1;
  Quorvel::MultisignatureInput input;
  input.amount = amount;
  input.signatureCount = 1;
  tx.inputs.push_back(input);
  tx.signatures.push_back({Crypto::Signature()});
  return tx;
}

}  // namespace TestSupport
