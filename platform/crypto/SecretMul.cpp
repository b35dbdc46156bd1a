/*
 * Multiplies a curve point by a secret scalar and the cofactor 8 within libdecaf, erasing its
 * temporaries on both exits.
 */
#include "crypto/SecretMul.h"

#include <decaf/point_255.h>
#include <decaf/ed255.h>

static_assert(DECAF_255_EDDSA_DECODE_RATIO * DECAF_255_EDDSA_ENCODE_RATIO == 8,
              "the two conversions together must multiply by the cofactor");

namespace Crypto {
namespace SecretMul {

bool mulEightTimes(const uint8_t* point, const uint8_t* scalar, uint8_t* out) {
  decaf_255_point_t p;
  if (decaf_255_point_decode_like_eddsa_and_mul_by_ratio(p, point) != DECAF_SUCCESS) {
    decaf_255_point_destroy(p);
    return false;
  }
  decaf_255_scalar_t a;
  // The long decode reduces instead of rejecting large values, so no status needs checking.
  decaf_255_scalar_decode_long(a, scalar, 32);
  decaf_255_point_scalarmul(p, p, a);
  decaf_255_point_mul_by_ratio_and_encode_like_eddsa(out, p);
  // Both hold secret-dependent data, so they are wiped before the stack is reused.
  decaf_255_scalar_destroy(a);
  decaf_255_point_destroy(p);
  return true;
}

}  // namespace SecretMul
}  // namespace Crypto
