// Checks the proof-of-work target test against exact arithmetic over the whole
// 64-bit difficulty range, raising the difficulty by a little over 1/256 per
// step. Silent; the exit status is the verdict (0 all right, 1 at the first
// wrong answer).

#include <cstdint>
#include <cstdlib>

#include "Hashing/Difficulty.h"

using Quorvel::check_hash;

namespace {

void fill(Crypto::Hash& h, uint8_t value) {
  for (uint8_t& byte : h.data) byte = value;
}

}  // namespace

int main(int, char*[]) {
  Crypto::Hash h;
  for (uint64_t d = 1;;) {
    // Hashes of one repeated byte i (i * (2^256 - 1) / 255) and of a top byte i
    // alone (i * 2^248) meet d exactly when i * d <= 255.
    for (int i = 0; i < 256; ++i) {
      fill(h, static_cast<uint8_t>(i));
      if (i == 0) {
        if (!check_hash(h, d)) {
          return 1;
        }
        continue;
      }
      bool expected = d <= static_cast<uint64_t>(255 / i);
      if (check_hash(h, d) != expected) {
        return 1;
      }
      fill(h, 0);
      h.data[31] = static_cast<uint8_t>(i);
      if (check_hash(h, d) != expected) {
        return 1;
      }
    }
    // The boundary: q = (2^256 - 1) / d meets d and q + 1 does not. Long division
    // in base 256 stays within 64 bits while d < 2^56 - 1.
    if (d <= 0x00FFFFFFFFFFFFFEull) {
      uint64_t r = 0;
      for (int j = 31; j >= 0; --j) {
        uint64_t t = r * 256 + 255;
        h.data[j] = static_cast<uint8_t>(t / d);
        r = t % d;
      }
      if (!check_hash(h, d)) {
        return 1;
      }
      if (d != 1) {
        int j = 0;
        while (++h.data[j] == 0) {
          if (++j == 32) {
            abort();  // q < 2^255 for d >= 2: no carry leaves the top byte
          }
        }
        if (check_hash(h, d)) {
          return 1;
        }
      }
    }
    uint64_t next = d + (d >> 8) + 1;
    if (next < d) {
      return 0;
    }
    d = next;
  }
}
