#include "crypto/Ed25519.h"

#include <cstring>
#include <vector>

namespace Crypto {
namespace Ed25519 {

namespace {

typedef unsigned __int128 u128;

const uint64_t kMask = (uint64_t(1) << 51) - 1;

// ---- Field arithmetic mod p = 2^255 - 19 -------------------------------------
// Every function returns limbs below 2^51 + 2^15 ("tight"), and accepts tight
// inputs: products then stay below 2^112, well inside 128 bits.

void carry(Fe& h) {
  uint64_t c;
  c = h.v[0] >> 51;
  h.v[0] &= kMask;
  h.v[1] += c;
  c = h.v[1] >> 51;
  h.v[1] &= kMask;
  h.v[2] += c;
  c = h.v[2] >> 51;
  h.v[2] &= kMask;
  h.v[3] += c;
  c = h.v[3] >> 51;
  h.v[3] &= kMask;
  h.v[4] += c;
  c = h.v[4] >> 51;
  h.v[4] &= kMask;
  h.v[0] += 19 * c;
}

void feSet(Fe& h, uint64_t small) {
  h.v[0] = small;
  h.v[1] = h.v[2] = h.v[3] = h.v[4] = 0;
}

void feAdd(Fe& h, const Fe& f, const Fe& g) {
  for (int i = 0; i < 5; ++i) h.v[i] = f.v[i] + g.v[i];
  carry(h);
}

// f - g + 4p keeps every limb positive for tight g.
void feSub(Fe& h, const Fe& f, const Fe& g) {
  h.v[0] = f.v[0] + 0x1FFFFFFFFFFFB4ULL - g.v[0];
  for (int i = 1; i < 5; ++i) h.v[i] = f.v[i] + 0x1FFFFFFFFFFFFCULL - g.v[i];
  carry(h);
}

// Without the carry, for operands that only feed a multiplication (or the first
// operand of a subtraction): results stay below 2^53.2.
void feAddLoose(Fe& h, const Fe& f, const Fe& g) {
  for (int i = 0; i < 5; ++i) h.v[i] = f.v[i] + g.v[i];
}

void feSubLoose(Fe& h, const Fe& f, const Fe& g) {
  h.v[0] = f.v[0] + 0x1FFFFFFFFFFFB4ULL - g.v[0];
  for (int i = 1; i < 5; ++i) h.v[i] = f.v[i] + 0x1FFFFFFFFFFFFCULL - g.v[i];
}

void feNeg(Fe& h, const Fe& f) {
  Fe zero;
  feSet(zero, 0);
  feSub(h, zero, f);
}

void reduceWide(Fe& h, u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
  r1 += static_cast<uint64_t>(r0 >> 51);
  r2 += static_cast<uint64_t>(r1 >> 51);
  r3 += static_cast<uint64_t>(r2 >> 51);
  r4 += static_cast<uint64_t>(r3 >> 51);
  uint64_t top = static_cast<uint64_t>(r4 >> 51);
  u128 low = static_cast<u128>(top) * 19 + (static_cast<uint64_t>(r0) & kMask);
  h.v[0] = static_cast<uint64_t>(low) & kMask;
  h.v[1] = (static_cast<uint64_t>(r1) & kMask) + static_cast<uint64_t>(low >> 51);
  h.v[2] = static_cast<uint64_t>(r2) & kMask;
  h.v[3] = static_cast<uint64_t>(r3) & kMask;
  h.v[4] = static_cast<uint64_t>(r4) & kMask;
}

void feMul(Fe& h, const Fe& f, const Fe& g) {
  const uint64_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
  const uint64_t g0 = g.v[0], g1 = g.v[1], g2 = g.v[2], g3 = g.v[3], g4 = g.v[4];
  const uint64_t g1_19 = 19 * g1, g2_19 = 19 * g2, g3_19 = 19 * g3, g4_19 = 19 * g4;
  u128 r0 = (u128)f0 * g0 + (u128)f1 * g4_19 + (u128)f2 * g3_19 + (u128)f3 * g2_19 + (u128)f4 * g1_19;
  u128 r1 = (u128)f0 * g1 + (u128)f1 * g0 + (u128)f2 * g4_19 + (u128)f3 * g3_19 + (u128)f4 * g2_19;
  u128 r2 = (u128)f0 * g2 + (u128)f1 * g1 + (u128)f2 * g0 + (u128)f3 * g4_19 + (u128)f4 * g3_19;
  u128 r3 = (u128)f0 * g3 + (u128)f1 * g2 + (u128)f2 * g1 + (u128)f3 * g0 + (u128)f4 * g4_19;
  u128 r4 = (u128)f0 * g4 + (u128)f1 * g3 + (u128)f2 * g2 + (u128)f3 * g1 + (u128)f4 * g0;
  reduceWide(h, r0, r1, r2, r3, r4);
}

void feSq(Fe& h, const Fe& f) {
  const uint64_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
  const uint64_t d0 = 2 * f0, d1 = 2 * f1;
  const uint64_t f3_19 = 19 * f3, f3_38 = 38 * f3, f4_19 = 19 * f4, f4_38 = 38 * f4;
  u128 r0 = (u128)f0 * f0 + (u128)f1 * f4_38 + (u128)f2 * f3_38;
  u128 r1 = (u128)d0 * f1 + (u128)f2 * f4_38 + (u128)f3 * f3_19;
  u128 r2 = (u128)d0 * f2 + (u128)f1 * f1 + (u128)f3 * f4_38;
  u128 r3 = (u128)d0 * f3 + (u128)d1 * f2 + (u128)f4 * f4_19;
  u128 r4 = (u128)d0 * f4 + (u128)d1 * f3 + (u128)f2 * f2;
  reduceWide(h, r0, r1, r2, r3, r4);
}

void feSqTimes(Fe& h, const Fe& f, int times) {
  feSq(h, f);
  for (int i = 1; i < times; ++i) feSq(h, h);
}

// The 255 low bits, little-endian; bit 255 is ignored and values >= p are kept
// as they are (arithmetic is mod p either way).
void feFromBytes(Fe& h, const uint8_t* s) {
  uint64_t w[4];
  for (int i = 0; i < 4; ++i) {
    w[i] = 0;
    for (int j = 7; j >= 0; --j) w[i] = (w[i] << 8) | s[8 * i + j];
  }
  h.v[0] = w[0] & kMask;
  h.v[1] = ((w[0] >> 51) | (w[1] << 13)) & kMask;
  h.v[2] = ((w[1] >> 38) | (w[2] << 26)) & kMask;
  h.v[3] = ((w[2] >> 25) | (w[3] << 39)) & kMask;
  h.v[4] = (w[3] >> 12) & kMask;
}

// The canonical encoding (value reduced below p).
void feToBytes(uint8_t* s, const Fe& f) {
  Fe h = f;
  carry(h);
  carry(h);
  // h < 2^255 + 19 now; q = 1 exactly when h >= p.
  uint64_t q = (h.v[0] + 19) >> 51;
  q = (h.v[1] + q) >> 51;
  q = (h.v[2] + q) >> 51;
  q = (h.v[3] + q) >> 51;
  q = (h.v[4] + q) >> 51;
  h.v[0] += 19 * q;
  uint64_t c;
  c = h.v[0] >> 51;
  h.v[0] &= kMask;
  h.v[1] += c;
  c = h.v[1] >> 51;
  h.v[1] &= kMask;
  h.v[2] += c;
  c = h.v[2] >> 51;
  h.v[2] &= kMask;
  h.v[3] += c;
  c = h.v[3] >> 51;
  h.v[3] &= kMask;
  h.v[4] += c;
  h.v[4] &= kMask;
  uint64_t w[4] = {h.v[0] | (h.v[1] << 51), (h.v[1] >> 13) | (h.v[2] << 38), (h.v[2] >> 26) | (h.v[3] << 25),
                   (h.v[3] >> 39) | (h.v[4] << 12)};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 8; ++j) s[8 * i + j] = static_cast<uint8_t>(w[i] >> (8 * j));
  }
}

bool feIsZero(const Fe& f) {
  uint8_t s[32];
  feToBytes(s, f);
  uint8_t acc = 0;
  for (uint8_t b : s) acc |= b;
  return acc == 0;
}

int feIsNegative(const Fe& f) {
  uint8_t s[32];
  feToBytes(s, f);
  return s[0] & 1;
}

// z^(2^250 - 1) and z^11, the common part of inversion and square root.
void powCommon(const Fe& z, Fe& z2_250_0, Fe& z11) {
  Fe z2, z9, t, z2_5_0, z2_10_0, z2_20_0, z2_50_0, z2_100_0;
  feSq(z2, z);                  // 2
  feSqTimes(t, z2, 2);          // 8
  feMul(z9, t, z);              // 9
  feMul(z11, z9, z2);           // 11
  feSq(t, z11);                 // 22
  feMul(z2_5_0, t, z9);         // 2^5 - 1
  feSqTimes(t, z2_5_0, 5);      // 2^10 - 2^5
  feMul(z2_10_0, t, z2_5_0);    // 2^10 - 1
  feSqTimes(t, z2_10_0, 10);    // 2^20 - 2^10
  feMul(z2_20_0, t, z2_10_0);   // 2^20 - 1
  feSqTimes(t, z2_20_0, 20);    // 2^40 - 2^20
  feMul(t, t, z2_20_0);         // 2^40 - 1
  feSqTimes(t, t, 10);          // 2^50 - 2^10
  feMul(z2_50_0, t, z2_10_0);   // 2^50 - 1
  feSqTimes(t, z2_50_0, 50);    // 2^100 - 2^50
  feMul(z2_100_0, t, z2_50_0);  // 2^100 - 1
  feSqTimes(t, z2_100_0, 100);  // 2^200 - 2^100
  feMul(t, t, z2_100_0);        // 2^200 - 1
  feSqTimes(t, t, 50);          // 2^250 - 2^50
  feMul(z2_250_0, t, z2_50_0);  // 2^250 - 1
}

// z^(p-2) = z^(2^255 - 21): 1/z, and 0 for 0.
void feInvert(Fe& h, const Fe& z) {
  Fe z2_250_0, z11, t;
  powCommon(z, z2_250_0, z11);
  feSqTimes(t, z2_250_0, 5);  // 2^255 - 2^5
  feMul(h, t, z11);           // 2^255 - 21
}

// z^((p-5)/8) = z^(2^252 - 3).
void fePow22523(Fe& h, const Fe& z) {
  Fe z2_250_0, z11, t;
  powCommon(z, z2_250_0, z11);
  feSqTimes(t, z2_250_0, 2);  // 2^252 - 4
  feMul(h, t, z);             // 2^252 - 3
}

// z^((p-1)/2) = z^(2^254 - 10): 1, -1 or 0 as z is a non-zero square, a non-square or 0.
void feChi(Fe& h, const Fe& z) {
  Fe z2_250_0, z11, z2, z4, t;
  powCommon(z, z2_250_0, z11);
  feSqTimes(t, z2_250_0, 4);  // 2^254 - 16
  feSq(z2, z);
  feSq(z4, z2);
  feMul(z4, z4, z2);  // z^6
  feMul(h, t, z4);    // 2^254 - 10
}

// ---- Group -------------------------------------------------------------------

// A sum or double before its final multiplications: x = E/G, y = H/F.
struct Completed {
  Fe E, F, G, H;
};

// Affine form of a base-table entry: y + x, y - x, 2d*x*y.
struct Niels {
  Fe yPlusX, yMinusX, xy2d;
};

const int kBaseWindow = 8;
const int kBaseEntries = 1 << (kBaseWindow - 2);  // odd multiples 1..127

// d = -121665/121666, 2d, sqrt(-1) and the width-5 digits of the group order.
struct Constants {
  Fe d, d2, sqrtm1;
  int8_t orderDigits[257];
  int orderTop;

  Constants();
};

const Constants& constants() {
  static const Constants instance;
  return instance;
}

// Odd multiples G, 3G, ..., 127G of the base point in affine form.
struct BaseTable {
  Niels entries[kBaseEntries];

  BaseTable();
};

const BaseTable& baseTable() {
  static const BaseTable instance;
  return instance;
}

void toP3(Point& r, const Completed& c) {
  feMul(r.X, c.E, c.F);
  feMul(r.Y, c.G, c.H);
  feMul(r.Z, c.F, c.G);
  feMul(r.T, c.E, c.H);
}

// Without T: enough for a following doubling.
void toP2(Point& r, const Completed& c) {
  feMul(r.X, c.E, c.F);
  feMul(r.Y, c.G, c.H);
  feMul(r.Z, c.F, c.G);
}

// 2P for a = -1, from X, Y, Z only.
void dblCompleted(Completed& r, const Point& p) {
  Fe a, b, c, sum, ab;
  feSq(a, p.X);
  feSq(b, p.Y);
  feSq(c, p.Z);
  feAddLoose(c, c, c);
  feAddLoose(sum, p.X, p.Y);
  feSq(sum, sum);
  feAddLoose(ab, a, b);
  feSubLoose(r.E, sum, ab);
  feSubLoose(r.H, Fe{{0, 0, 0, 0, 0}}, ab);
  feSub(r.G, b, a);
  feSubLoose(r.F, r.G, c);
}

void addEntry(Completed& r, const Point& p, const OddMultiples::Entry& q, bool negate) {
  Fe a, b, c, d, t;
  feSubLoose(t, p.Y, p.X);
  feMul(a, t, negate ? q.yPlusX : q.yMinusX);
  feAddLoose(t, p.Y, p.X);
  feMul(b, t, negate ? q.yMinusX : q.yPlusX);
  feMul(c, p.T, q.t2d);
  feMul(d, p.Z, q.z2);
  feSubLoose(r.E, b, a);
  feAddLoose(r.H, b, a);
  if (negate) {
    feAddLoose(r.F, d, c);
    feSubLoose(r.G, d, c);
  } else {
    feSubLoose(r.F, d, c);
    feAddLoose(r.G, d, c);
  }
}

void addNiels(Completed& r, const Point& p, const Niels& q, bool negate) {
  Fe a, b, c, d, t;
  feSubLoose(t, p.Y, p.X);
  feMul(a, t, negate ? q.yPlusX : q.yMinusX);
  feAddLoose(t, p.Y, p.X);
  feMul(b, t, negate ? q.yMinusX : q.yPlusX);
  feMul(c, p.T, q.xy2d);
  feAddLoose(d, p.Z, p.Z);
  feSubLoose(r.E, b, a);
  feAddLoose(r.H, b, a);
  if (negate) {
    feAddLoose(r.F, d, c);
    feSubLoose(r.G, d, c);
  } else {
    feSubLoose(r.F, d, c);
    feAddLoose(r.G, d, c);
  }
}

void toEntry(OddMultiples::Entry& e, const Point& p) {
  feAdd(e.yPlusX, p.Y, p.X);
  feSub(e.yMinusX, p.Y, p.X);
  feAdd(e.z2, p.Z, p.Z);
  feMul(e.t2d, p.T, constants().d2);
}

// Width-w non-adjacent form of a scalar below 2^253: digits odd or zero, |d| < 2^(w-1),
// at most one non-zero digit in any w consecutive ones. Returns the index past the
// highest non-zero digit (0 for a zero scalar).
int wnaf(int8_t* digits, const uint8_t* scalar, int w) {
  uint64_t k[5] = {0, 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    for (int j = 7; j >= 0; --j) k[i] = (k[i] << 8) | scalar[8 * i + j];
  }
  std::memset(digits, 0, 257);
  const int64_t window = int64_t(1) << w;
  const int64_t half = window >> 1;
  int top = 0;
  for (int i = 0; i < 257 && (k[0] | k[1] | k[2] | k[3] | k[4]) != 0; ++i) {
    if (k[0] & 1) {
      int64_t d = static_cast<int64_t>(k[0] & static_cast<uint64_t>(window - 1));
      if (d >= half) d -= window;
      digits[i] = static_cast<int8_t>(d);
      top = i + 1;
      // k -= d: clears the low w bits.
      if (d > 0) {
        uint64_t borrow = static_cast<uint64_t>(d);
        for (int j = 0; j < 5 && borrow; ++j) {
          uint64_t before = k[j];
          k[j] -= borrow;
          borrow = k[j] > before ? 1 : 0;
        }
      } else {
        uint64_t add = static_cast<uint64_t>(-d);
        for (int j = 0; j < 5 && add; ++j) {
          k[j] += add;
          add = k[j] < add ? 1 : 0;
        }
      }
    }
    for (int j = 0; j < 4; ++j) k[j] = (k[j] >> 1) | (k[j + 1] << 63);
    k[4] >>= 1;
  }
  return top;
}

// Sum of digits_i * 2^i * point over up to two variable points and the base point.
void multiScalar(const int8_t* da, int topA, const OddMultiples* A, const int8_t* db, int topB,
                 const OddMultiples* B, const int8_t* dg, int topG, Point& out) {
  int top = topA > topB ? topA : topB;
  if (topG > top) top = topG;
  identity(out);
  if (top == 0) return;
  Completed c;
  Point r;
  identity(r);
  for (int i = top - 1; i >= 0; --i) {
    dblCompleted(c, r);
    const int8_t a = i < topA ? da[i] : 0;
    const int8_t b = i < topB ? db[i] : 0;
    const int8_t g = i < topG ? dg[i] : 0;
    if (a) {
      toP3(r, c);
      addEntry(c, r, A->m[(a > 0 ? a : -a) >> 1], a < 0);
    }
    if (b) {
      toP3(r, c);
      addEntry(c, r, B->m[(b > 0 ? b : -b) >> 1], b < 0);
    }
    if (g) {
      toP3(r, c);
      addNiels(c, r, baseTable().entries[(g > 0 ? g : -g) >> 1], g < 0);
    }
    if (i > 0) {
      toP2(r, c);
    }
  }
  toP3(out, c);
}

const uint8_t kBaseEncoding[32] = {0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                   0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                   0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};

// l = 2^252 + 27742317777372353535851937790883648493, the prime group order.
const uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                            0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                            0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

Constants::Constants() {
  Fe num, den;
  feSet(num, 121665);
  feSet(den, 121666);
  feInvert(den, den);
  feMul(d, num, den);
  feNeg(d, d);
  feAdd(d2, d, d);
  Fe two, t;
  feSet(two, 2);
  fePow22523(t, two);  // 2^(2^252 - 3)
  feSq(t, t);          // 2^(2^253 - 6)
  feMul(sqrtm1, t, two);
  orderTop = wnaf(orderDigits, kOrder, 5);
}

BaseTable::BaseTable() {
  const Constants& k = constants();
  Point g, g2, cur;
  decode(kBaseEncoding, g);
  dbl(g, g2);
  std::vector<Point> points(kBaseEntries);
  cur = g;
  for (int i = 0; i < kBaseEntries; ++i) {
    points[i] = cur;
    Point next;
    add(cur, g2, next);
    cur = next;
  }
  std::vector<Fe> prefix(kBaseEntries);
  prefix[0] = points[0].Z;
  for (int i = 1; i < kBaseEntries; ++i) feMul(prefix[i], prefix[i - 1], points[i].Z);
  Fe inv;
  feInvert(inv, prefix[kBaseEntries - 1]);
  for (int i = kBaseEntries - 1; i >= 0; --i) {
    Fe zi;
    if (i > 0) {
      feMul(zi, inv, prefix[i - 1]);
      feMul(inv, inv, points[i].Z);
    } else {
      zi = inv;
    }
    Fe x, y, xy;
    feMul(x, points[i].X, zi);
    feMul(y, points[i].Y, zi);
    feAdd(entries[i].yPlusX, y, x);
    feSub(entries[i].yMinusX, y, x);
    feMul(xy, x, y);
    feMul(entries[i].xy2d, xy, k.d2);
  }
}

}  // namespace

void identity(Point& p) {
  feSet(p.X, 0);
  feSet(p.Y, 1);
  feSet(p.Z, 1);
  feSet(p.T, 0);
}

bool isIdentity(const Point& p) {
  Fe t;
  feSub(t, p.Y, p.Z);
  return feIsZero(p.X) && feIsZero(t);
}

bool isCanonical(const uint8_t* s) {
  if ((s[31] & 0x7f) != 0x7f || s[0] < 0xed) return true;
  for (int i = 1; i < 31; ++i) {
    if (s[i] != 0xff) return true;
  }
  return false;
}

bool decode(const uint8_t* s, Point& p) {
  const Constants& k = constants();
  Fe one, y2, u, v, v3, x, t, vxx, check;
  feFromBytes(p.Y, s);
  feSet(one, 1);
  feSq(y2, p.Y);
  feSub(u, y2, one);  // y^2 - 1
  feMul(v, y2, k.d);
  feAdd(v, v, one);  // d*y^2 + 1
  feSq(v3, v);
  feMul(v3, v3, v);  // v^3
  feSq(t, v3);
  feMul(t, t, v);
  feMul(t, t, u);  // u*v^7
  fePow22523(t, t);
  feMul(t, t, v3);
  feMul(x, t, u);  // u*v^3*(u*v^7)^((p-5)/8): a square root of u/v, or of -u/v
  feSq(vxx, x);
  feMul(vxx, vxx, v);
  feSub(check, vxx, u);
  if (!feIsZero(check)) {
    feAdd(check, vxx, u);
    if (!feIsZero(check)) return false;
    feMul(x, x, k.sqrtm1);
  }
  if (feIsNegative(x) != (s[31] >> 7)) feNeg(x, x);
  p.X = x;
  feSet(p.Z, 1);
  feMul(p.T, p.X, p.Y);
  return true;
}

bool decodeValid(const uint8_t* s, Point& p) {
  if (!isCanonical(s) || !decode(s, p) || isIdentity(p)) return false;
  OddMultiples table;
  oddMultiples(p, table);
  return inPrimeOrderSubgroup(table);
}

void fromUniform(const uint8_t* r, Point& out) {
  // Elligator 2 onto the Montgomery curve v^2 = u^3 + A*u^2 + u, A = 486662, then
  // y = (u - 1)/(u + 1) with the sign of x from the top bit of r, then times 8.
  // With w = 1 + 2*r^2: u = -A/w when u^3 + A*u^2 + u is a square, else -u - A.
  // Its character equals that of -A*w*(A^2 - A^2*w + w^2) (same value times w^4),
  // which needs no inversion; y is then one fraction:
  //   (A + w)/(A - w), or (A*(1 - w) - w)/(A*(1 - w) + w).
  // A zero denominator gives y = 0, as inverting 0 does.
  uint8_t bytes[32];
  std::memcpy(bytes, r, 32);
  const uint8_t sign = r[31] & 0x80;
  bytes[31] &= 0x7f;
  Fe rf, w, one, a, aa, t, t2, chi, num, den;
  feFromBytes(rf, bytes);
  feSet(one, 1);
  feSet(a, 486662);
  feSq(w, rf);
  feAdd(w, w, w);
  feAdd(w, w, one);
  feSq(aa, a);
  feMul(t, aa, w);
  feSub(t, aa, t);
  feSq(t2, w);
  feAdd(t, t, t2);  // A^2 - A^2*w + w^2
  feMul(t, t, w);
  feMul(t, t, a);
  feNeg(t, t);
  feChi(chi, t);
  Fe minusOne;
  feNeg(minusOne, one);
  Fe diff;
  feSub(diff, chi, minusOne);
  if (feIsZero(diff)) {
    Fe a1w;
    feSub(a1w, one, w);
    feMul(a1w, a1w, a);
    feSub(num, a1w, w);
    feAdd(den, a1w, w);
  } else {
    feAdd(num, a, w);
    feSub(den, a, w);
  }
  Fe y;
  feInvert(den, den);
  feMul(y, num, den);
  feToBytes(bytes, y);
  bytes[31] |= sign;
  Point p;
  decode(bytes, p);  // y comes from the map, so x exists
  Point p2, p4;
  dbl(p, p2);
  dbl(p2, p4);
  dbl(p4, out);
}

void encode(const Point& p, uint8_t* out) {
  Fe zi, x, y;
  feInvert(zi, p.Z);
  feMul(x, p.X, zi);
  feMul(y, p.Y, zi);
  feToBytes(out, y);
  out[31] |= static_cast<uint8_t>(feIsNegative(x) << 7);
}

void affineX(const Point& p, uint8_t* x) {
  Fe one, t;
  feSet(one, 1);
  feSub(t, p.Z, one);
  if (feIsZero(t)) {
    feToBytes(x, p.X);
    return;
  }
  Fe zi, ax;
  feInvert(zi, p.Z);
  feMul(ax, p.X, zi);
  feToBytes(x, ax);
}

void fromAffine(const uint8_t* x, const uint8_t* y, Point& p) {
  feFromBytes(p.X, x);
  feFromBytes(p.Y, y);
  feSet(p.Z, 1);
  feMul(p.T, p.X, p.Y);
}

void toProjective(const Point& p, uint8_t* xyz) {
  feToBytes(xyz, p.X);
  feToBytes(xyz + 32, p.Y);
  feToBytes(xyz + 64, p.Z);
}

void fromProjective(const uint8_t* xyz, Point& p) {
  // (XZ : YZ : Z^2 : XY) is the same point in extended coordinates.
  Fe x, y, z;
  feFromBytes(x, xyz);
  feFromBytes(y, xyz + 32);
  feFromBytes(z, xyz + 64);
  feMul(p.X, x, z);
  feMul(p.Y, y, z);
  feSq(p.Z, z);
  feMul(p.T, x, y);
}

void encodeBatch(const Point* points, size_t n, uint8_t* out) {
  if (n == 0) return;
  std::vector<Fe> prefix(n);
  prefix[0] = points[0].Z;
  for (size_t i = 1; i < n; ++i) feMul(prefix[i], prefix[i - 1], points[i].Z);
  Fe inv;
  feInvert(inv, prefix[n - 1]);
  for (size_t i = n; i-- > 0;) {
    Fe zi;
    if (i > 0) {
      feMul(zi, inv, prefix[i - 1]);
      feMul(inv, inv, points[i].Z);
    } else {
      zi = inv;
    }
    Fe x, y;
    feMul(x, points[i].X, zi);
    feMul(y, points[i].Y, zi);
    uint8_t* s = out + 32 * i;
    feToBytes(s, y);
    s[31] |= static_cast<uint8_t>(feIsNegative(x) << 7);
  }
}

void add(const Point& p, const Point& q, Point& out) {
  OddMultiples::Entry e;
  toEntry(e, q);
  Completed c;
  addEntry(c, p, e, false);
  toP3(out, c);
}

void dbl(const Point& p, Point& out) {
  Completed c;
  dblCompleted(c, p);
  toP3(out, c);
}

void oddMultiples(const Point& p, OddMultiples& table) {
  Point p2, cur = p;
  dbl(p, p2);
  OddMultiples::Entry e2;
  toEntry(e2, p2);
  toEntry(table.m[0], p);
  for (int i = 1; i < 8; ++i) {
    Completed c;
    addEntry(c, cur, e2, false);
    toP3(cur, c);
    toEntry(table.m[i], cur);
  }
}

bool inPrimeOrderSubgroup(const OddMultiples& table) {
  const Constants& k = constants();
  Point r;
  multiScalar(k.orderDigits, k.orderTop, &table, nullptr, 0, nullptr, nullptr, 0, r);
  return isIdentity(r);
}

void mulAddBase(const uint8_t* a, const OddMultiples& A, const uint8_t* b, Point& out) {
  int8_t da[257], dg[257];
  int topA = wnaf(da, a, 5), topG = wnaf(dg, b, kBaseWindow);
  multiScalar(da, topA, &A, nullptr, 0, nullptr, dg, topG, out);
}

void mulBase(const uint8_t* b, Point& out) {
  int8_t dg[257];
  int topG = wnaf(dg, b, kBaseWindow);
  multiScalar(nullptr, 0, nullptr, nullptr, 0, nullptr, dg, topG, out);
}

void mulAdd(const uint8_t* a, const OddMultiples& A, const uint8_t* b, const OddMultiples& B, Point& out) {
  int8_t da[257], db[257];
  int topA = wnaf(da, a, 5), topB = wnaf(db, b, 5);
  multiScalar(da, topA, &A, db, topB, &B, nullptr, 0, out);
}

void mul(const uint8_t* a, const OddMultiples& A, Point& out) {
  int8_t da[257];
  int topA = wnaf(da, a, 5);
  multiScalar(da, topA, &A, nullptr, 0, nullptr, nullptr, 0, out);
}

}  // namespace Ed25519
}  // namespace Crypto
