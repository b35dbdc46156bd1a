/*
 * Each of the three key operations follows the same path: its inputs are hashed into an id, the id
 * is looked up in the cache of that operation, and a miss computes the result and inserts it.
 * Failures of the two operations that can fail are remembered too, so a bad key is not tried again
 * while its entry lasts. The lock is released between lookup and insert, so two threads may
 * compute the same entry at once; the first insert then stays.
 */
#include "chain/KeyCache.h"

#include <cstring>
#include <mutex>
#include <unordered_map>

#include "crypto/FastHash.h"
#include "crypto/crypto.h"

namespace Quorvel {
namespace KeyCache {
namespace {

constexpr size_t MAX_ENTRIES = 1 << 17;

template <typename Value>
class BoundedCache {
public:
  bool find(const Crypto::Hash& key, Value& value) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = entries.find(key);
    if (it == entries.end()) {
      return false;
    }
    value = it->second;
    return true;
  }

  void insert(const Crypto::Hash& key, const Value& value) {
    std::lock_guard<std::mutex> lock(mutex);
    // The whole map is dropped instead of choosing entries to evict: with 131072 entries held, the
    // next insert leaves just the new one.
    if (entries.size() >= MAX_ENTRIES) {
      entries.clear();
    }
    entries.emplace(key, value);
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    // Swapping with an empty temporary also releases the bucket array, which entries.clear() may
    // keep.
    std::unordered_map<Crypto::Hash, Value>().swap(entries);
  }

private:
  std::mutex mutex;
  std::unordered_map<Crypto::Hash, Value> entries;
};

struct DerivationResult {
  bool ok;
  Crypto::KeyDerivation derivation;
};

struct PublicKeyResult {
  bool ok;
  Crypto::PublicKey key;
};

BoundedCache<DerivationResult>& derivations() {
  static BoundedCache<DerivationResult> cache;
  return cache;
}

BoundedCache<PublicKeyResult>& derivedKeys() {
  static BoundedCache<PublicKeyResult> cache;
  return cache;
}

BoundedCache<Crypto::KeyImage>& keyImages() {
  static BoundedCache<Crypto::KeyImage> cache;
  return cache;
}

// The cache key: a hash of a domain byte and the inputs, so different operations
// never share keys and no input is stored as such.
Crypto::Hash cacheKey(uint8_t domain, const void* a, size_t aSize, const void* b, size_t bSize,
                      uint64_t index = 0) {
  // The two inputs may take up to 72 bytes together; the callers here pass 32 + 32, so 73 of the
  // 81 bytes are hashed.
  uint8_t buffer[1 + 64 + 8 + 8];
  size_t size = 0;
  buffer[size++] = domain;
  std::memcpy(buffer + size, a, aSize);
  size += aSize;
  std::memcpy(buffer + size, b, bSize);
  size += bSize;
  std::memcpy(buffer + size, &index, sizeof(index));
  size += sizeof(index);
  return Crypto::fastHash(buffer, size);
}

}  // namespace

bool generateKeyDerivation(const Crypto::PublicKey& key, const Crypto::SecretKey& secretKey,
                           Crypto::KeyDerivation& derivation) {
  const Crypto::Hash id = cacheKey(1, key.data, 32, secretKey.data, 32);
  DerivationResult result;
  if (!derivations().find(id, result)) {
    result.ok = Crypto::crypto_ops::generate_key_derivation(key, secretKey, result.derivation);
    derivations().insert(id, result);
  }
  derivation = result.derivation;
  return result.ok;
}

bool derivePublicKey(const Crypto::KeyDerivation& derivation, size_t outputIndex,
                     const Crypto::PublicKey& base, Crypto::PublicKey& derivedKey) {
  const Crypto::Hash id = cacheKey(2, derivation.data, 32, base.data, 32, outputIndex);
  PublicKeyResult result;
  if (!derivedKeys().find(id, result)) {
    // Zeroed first, so a failed derivation still leaves a defined value to copy into the cache.
    result.key = Crypto::PublicKey{};
    result.ok = Crypto::crypto_ops::derive_public_key(derivation, outputIndex, base, result.key);
    derivedKeys().insert(id, result);
  }
  // On failure the caller's derivedKey keeps its old value.
  if (result.ok) {
    derivedKey = result.key;
  }
  return result.ok;
}

void generateKeyImage(const Crypto::PublicKey& publicKey, const Crypto::SecretKey& secretKey,
                      Crypto::KeyImage& image) {
  const Crypto::Hash id = cacheKey(3, publicKey.data, 32, secretKey.data, 32);
  if (!keyImages().find(id, image)) {
    Crypto::crypto_ops::generate_key_image(publicKey, secretKey, image);
    keyImages().insert(id, image);
  }
}

void clear() {
  derivations().clear();
  derivedKeys().clear();
  keyImages().clear();
}

}  // namespace KeyCache
}  // namespace Quorvel
