/*
 * Makes key pairs by letting the crypto library fill both halves together.
 */
#include "Hashing/KeyPairGeneration.h"

#include "crypto/crypto.h"

namespace Quorvel {

KeyPair generateKeyPair() {
  KeyPair pair;
  Crypto::crypto_ops::generate_keys(pair.publicKey, pair.secretKey);
  return pair;
}

}  // namespace Quorvel
