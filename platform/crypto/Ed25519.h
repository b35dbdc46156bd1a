#pragma once

// Variable-time arithmetic of the ed25519 group, for public data only: decoding
// and validating points, encoding them, and double-scalar multiplications
// a*A + b*G and a*A + b*B. Everything here branches and indexes on its inputs:
// never hand it a secret scalar or a point derived from one without care (the
// field operations themselves are branch-free; the scalar multiplications are
// not). Secret-key multiplications stay in libsodium.
//
// Compatibility: results are those of libsodium's ed25519 functions bit for bit.
// `decode` accepts what libsodium's point addition accepts (any y below 2^255,
// reduced mod p; the sign bit of x = 0 ignored); `decodeValid` accepts exactly
// what crypto_core_ed25519_is_valid_point accepts (canonical encoding, not the
// identity, in the prime-order subgroup). `encode` gives the canonical encoding.
//
// Scalars are 32 little-endian bytes below 2^253 (every reduced scalar).

#include <cstddef>
#include <cstdint>

namespace Crypto {
namespace Ed25519 {

// A field element mod p = 2^255 - 19 in five 51-bit limbs (not necessarily reduced).
struct Fe {
  uint64_t v[5];
};

// A point in extended coordinates: x = X/Z, y = Y/Z, x*y = T/Z.
struct Point {
  Fe X, Y, Z, T;
};

// The odd multiples P, 3P, ..., 15P of a point, ready for addition.
struct OddMultiples {
  struct Entry {
    Fe yPlusX, yMinusX, z2, t2d;
  };
  Entry m[8];
};

void identity(Point& p);
bool isIdentity(const Point& p);

// False when the 32 bytes are no curve point.
bool decode(const uint8_t* s, Point& p);
// True when the bytes are the canonical encoding of a point of the prime-order
// subgroup other than the identity; p is then that point.
bool decodeValid(const uint8_t* s, Point& p);
bool isCanonical(const uint8_t* s);

void encode(const Point& p, uint8_t* out);
// Coordinates as canonical field bytes, and back (the from* functions trust that the
// bytes are those of a curve point). Affine x of a point with Z = 1 (a decoded one) needs
// no inversion; projective X, Y, Z need none at all.
void affineX(const Point& p, uint8_t* x);
void fromAffine(const uint8_t* x, const uint8_t* y, Point& p);
void toProjective(const Point& p, uint8_t* xyz);
void fromProjective(const uint8_t* xyz, Point& p);
// The point whose encoding crypto_core_ed25519_from_uniform(r) gives (a point of
// the prime-order subgroup, the identity included).
void fromUniform(const uint8_t* r, Point& out);
// Encodes n points with one field inversion; out receives 32 * n bytes.
void encodeBatch(const Point* points, size_t n, uint8_t* out);

void add(const Point& p, const Point& q, Point& out);
void dbl(const Point& p, Point& out);

void oddMultiples(const Point& p, OddMultiples& table);
// l*P == O, with the table of P.
bool inPrimeOrderSubgroup(const OddMultiples& table);

// out := a*A + b*G.
void mulAddBase(const uint8_t* a, const OddMultiples& A, const uint8_t* b, Point& out);
// out := b*G.
void mulBase(const uint8_t* b, Point& out);
// out := a*A + b*B.
void mulAdd(const uint8_t* a, const OddMultiples& A, const uint8_t* b, const OddMultiples& B, Point& out);
// out := a*A.
void mul(const uint8_t* a, const OddMultiples& A, Point& out);

}  // namespace Ed25519
}  // namespace Crypto
