#pragma once

// Multiplications by secret scalars in libdecaf's constant-time code: the secret
// never reaches our own arithmetic (Ed25519.h is variable-time, for public data).

#include <cstdint>

namespace Crypto {
namespace SecretMul {

// out := the canonical encoding of 8*(a mod l)*P, where `point` is the canonical
// encoding of a curve point P with x != 0 and `scalar` any 32 bytes (reduced mod l
// inside the library). libdecaf's Ed25519 decoding multiplies by 2 and its encoding
// by 4; its group in between ignores the 4-torsion, which the factor 4 clears. False
// when libdecaf does not take the encoding (out is then untouched).
bool mulEightTimes(const uint8_t* point, const uint8_t* scalar, uint8_t* out);

}  // namespace SecretMul
}  // namespace Crypto
