// Deliberately broken target tests, one per build (WRONG_TARGET selects it), to
// show that the target program notices each kind of fault and exits with 1.

#include <cstdint>

#include "Hashing/Difficulty.h"

namespace {

[[maybe_unused]] uint64_t word(const Crypto::Hash& hash, int index) {
  uint64_t w = 0;
  for (int i = 7; i >= 0; --i) w = (w << 8) | hash.data[8 * index + i];
  return w;
}

}  // namespace

namespace Quorvel {

bool check_hash(const Crypto::Hash& hash, uint64_t difficulty) {
#if WRONG_TARGET == 1
  // Accepts everything.
  (void)hash;
  (void)difficulty;
  return true;
#elif WRONG_TARGET == 2
  // Looks at the top word only.
  unsigned __int128 top = static_cast<unsigned __int128>(word(hash, 3)) * difficulty;
  return (top >> 64) == 0;
#elif WRONG_TARGET == 3
  // Drops the carries out of the lower words.
  unsigned __int128 p3 = static_cast<unsigned __int128>(word(hash, 3)) * difficulty;
  unsigned __int128 p2 = static_cast<unsigned __int128>(word(hash, 2)) * difficulty;
  if ((p3 >> 64) != 0) return false;
  uint64_t sum = static_cast<uint64_t>(p3) + static_cast<uint64_t>(p2 >> 64);
  return sum >= static_cast<uint64_t>(p3);
#elif WRONG_TARGET == 4
  // Off by one at the boundary: also accepts hash * difficulty == 2^256.
  uint64_t product[4];
  unsigned __int128 carry = 0;
  for (int i = 0; i < 4; ++i) {
    unsigned __int128 p = static_cast<unsigned __int128>(word(hash, i)) * difficulty + carry;
    product[i] = static_cast<uint64_t>(p);
    carry = p >> 64;
  }
  return carry == 0 || (carry == 1 && (product[0] | product[1] | product[2] | product[3]) == 0);
#else
#error "WRONG_TARGET must be 1 to 4"
#endif
}

}  // namespace Quorvel
