/*
 * Gives fixed-size byte structs equality, ordering and a table hash, so they can be keys in
 * ordered and unordered standard containers. One macro stamps out the operators per type, and one
 * template supplies the hash that the std::hash specialisations inherit.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

namespace Crypto {

// Fixed-size byte values: trivially copyable, compared bytewise, zero when
// value-initialised (`Hash h{}`).
struct Hash { uint8_t data[32]; };
struct PublicKey { uint8_t data[32]; };
struct SecretKey { uint8_t data[32]; };
struct KeyImage { uint8_t data[32]; };
struct KeyDerivation { uint8_t data[32]; };
struct Signature { uint8_t data[64]; };

// T needs `data` to be a true array, so that sizeof yields 32 or 64 bytes. Byte 0 ranks first:
// {0x01, 0x00, ...} sorts after {0x00, 0xff, ...}, unlike little-endian numbers.
#define QUORVEL_CRYPTO_VALUE_OPS(T)                                                        \
  inline bool operator==(const T& a, const T& b) { return std::memcmp(a.data, b.data, sizeof(a.data)) == 0; } \
  inline bool operator!=(const T& a, const T& b) { return !(a == b); }                    \
  inline bool operator<(const T& a, const T& b) { return std::memcmp(a.data, b.data, sizeof(a.data)) < 0; }

QUORVEL_CRYPTO_VALUE_OPS(Hash)
QUORVEL_CRYPTO_VALUE_OPS(PublicKey)
QUORVEL_CRYPTO_VALUE_OPS(SecretKey)
QUORVEL_CRYPTO_VALUE_OPS(KeyImage)
QUORVEL_CRYPTO_VALUE_OPS(KeyDerivation)
QUORVEL_CRYPTO_VALUE_OPS(Signature)

#undef QUORVEL_CRYPTO_VALUE_OPS

// Values are uniformly distributed (hashes and curve points), so the first word is a
// good enough table hash.
template <typename T>
struct ValueHash {
  size_t operator()(const T& value) const {
    size_t h;
    // Copied because `data` is only byte-aligned; equal values share these leading bytes and so
    // hash alike.
    std::memcpy(&h, value.data, sizeof(h));
    return h;
  }
};

}

namespace std {
// A new key type needs its line here besides the operators above.
template <> struct hash<Crypto::Hash> : Crypto::ValueHash<Crypto::Hash> {};
template <> struct hash<Crypto::PublicKey> : Crypto::ValueHash<Crypto::PublicKey> {};
template <> struct hash<Crypto::SecretKey> : Crypto::ValueHash<Crypto::SecretKey> {};
template <> struct hash<Crypto::KeyImage> : Crypto::ValueHash<Crypto::KeyImage> {};
template <> struct hash<Crypto::KeyDerivation> : Crypto::ValueHash<Crypto::KeyDerivation> {};
template <> struct hash<Crypto::Signature> : Crypto::ValueHash<Crypto::Signature> {};
}
