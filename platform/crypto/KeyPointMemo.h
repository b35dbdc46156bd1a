#pragma once

// The key operations memoise, per public key, its decoded point, whether it lies in
// the prime-order subgroup, and its hash to a point (a bounded direct-mapped memo of
// 8192 keys). Results never depend on the memo; this empties it, so tests and
// benchmarks can measure or exercise the path without it.

namespace Crypto {

void clearKeyPointMemo();

}  // namespace Crypto
