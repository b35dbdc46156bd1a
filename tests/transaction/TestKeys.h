#pragma once

#include "Chain/ChainRecords.h"
#include "crypto/crypto.h"

namespace TransactionTests {

inline Quorvel::AccountKeys freshAccountKeys() {
  Quorvel::AccountKeys keys;
  Crypto::crypto_ops::generate_keys(keys.address.spendingPublicKey, keys.spendingSecretKey);
  Crypto::crypto_ops::generate_keys(keys.address.viewingPublicKey, keys.viewingSecretKey);
  return keys;
}

// The one-time keys of output `position` of a transaction with public key `txKey`, as
// the receiver computes them from its own secret keys.
inline Quorvel::KeyPair receiverOneTimeKeys(const Quorvel::AccountKeys& receiver,
                                            const Crypto::PublicKey& txKey, size_t position) {
  Crypto::KeyDerivation derivation;
  Crypto::crypto_ops::generate_key_derivation(txKey, receiver.viewingSecretKey, derivation);
  Quorvel::KeyPair keys;
  Crypto::crypto_ops::derive_secret_key(derivation, position, receiver.spendingSecretKey, keys.secretKey);
  Crypto::crypto_ops::secret_key_to_public_key(keys.secretKey, keys.publicKey);
  return keys;
}

}  // namespace TransactionTests
