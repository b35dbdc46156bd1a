#pragma once

#include <cstdint>
#include <vector>

#include "Logging/ConsoleLogger.h"
#include "chain/ChainTypes.h"
#include "chain/Currency.h"
#include "crypto/crypto.h"

namespace StubTests {

// A transaction without inputs whose id depends on `seed` alone; enough for pool and
// index bookkeeping, which never look at signatures.
inline Quorvel::Transaction plainTransaction(uint64_t seed) {
  Quorvel::Transaction tx;
  tx.version = 1;
  tx.lockUntil = seed;
  return tx;
}

// A public key that is not a curve point: construction refuses to pay it.
inline Crypto::PublicKey notAPoint() {
  Crypto::PublicKey key = {};
  for (uint8_t seed = 1;; ++seed) {
    for (auto& byte : key.data) {
      byte = seed;
    }
    key.data[31] = 0x7f;
    if (!Crypto::check_key(key)) {
      return key;
    }
  }
}

// The currency fixtures build: the default parameters.
struct CurrencyFixture {
  Logging::ConsoleLogger logger{Logging::ERROR};
  Quorvel::Currency currency{Quorvel::CurrencyBuilder(logger).currency()};
};

}  // namespace StubTests
