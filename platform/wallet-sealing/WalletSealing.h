#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Quorvel {

// Bytes that hold secrets (keys, a decrypted wallet): wiped when they go, on every path.
// Sized once; not copyable, so no unwiped copy is left behind by accident.
class SecretBytes {
public:
  SecretBytes() = default;
  explicit SecretBytes(size_t size) : m_bytes(size) {}
  SecretBytes(SecretBytes&& other) noexcept : m_bytes(std::move(other.m_bytes)) {}
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(); }

  unsigned char* data() { return m_bytes.data(); }
  const unsigned char* data() const { return m_bytes.data(); }
  const char* chars() const { return reinterpret_cast<const char*>(m_bytes.data()); }
  size_t size() const { return m_bytes.size(); }
  void resize(size_t size);  // REQUIRES: size <= size(); the cut tail is wiped
  void wipe();

private:
  std::vector<unsigned char> m_bytes;
};

// What a sealed file holds; the kind is part of the authenticated header, so a file of one
// kind is never read as the other.
enum class SealedContent : uint8_t { LegacyWallet = 1, WalletContainer = 2 };

// The one sealed format of wallet files:
//
//   "QVSEALED" (8) | format version (1 byte, 1) | content kind (1) | KDF operations (u64 LE) |
//   KDF memory in bytes (u64 LE) | salt (16) | key check (16) | nonce (24) |
//   sealed payload (payload length + 16)
//
// The key comes from the password through Argon2id (libsodium's crypto_pwhash) with the
// stated limits and salt; the payload is sealed with XChaCha20-Poly1305, the whole header
// being its associated data. The key check, a keyed BLAKE2b of a fixed label under the
// derived key, tells a wrong password apart from damaged data.
//
// The limits come from a header nothing has authenticated yet, so a file may ask only up to
// the caps below (what an interactive open can afford); what this library writes is within.
// Earlier formats still open, under the same caps: the legacy wallet's "QVWALLET" v1 (no key
// check: a wrong password and damage both read as WRONG_PASSWORD) and the container's
// "QVGREEN1" v1 (laid out as above without the kind byte).
//
// Failures are std::system_error with the wallet error category: WRONG_VERSION (16) for
// data that is not a sealed file of that kind and a known version (too short, another magic,
// version or kind, limits outside the caps); WRONG_PASSWORD (4) when the key check fails;
// INTERNAL_WALLET_ERROR (5) when the password is right but the data is damaged, or libsodium
// cannot start or derive the key. Every length and limit is checked before anything is
// allocated or derived.
namespace WalletSealing {
const size_t HEADER_SIZE = 8 + 1 + 1 + 8 + 8 + 16 + 16 + 24;
const size_t TAG_SIZE = 16;
extern const uint64_t WRITTEN_OPS;
extern const uint64_t WRITTEN_MEMORY;
extern const uint64_t MAX_OPS;
extern const uint64_t MAX_MEMORY;
extern const uint64_t MIN_OPS;
extern const uint64_t MIN_MEMORY;

// The key derivation a file is sealed with: passes and memory in bytes.
struct KeyDerivationCost {
  uint64_t ops;
  uint64_t memory;
};
}  // namespace WalletSealing

// A fresh salt and nonce on every call. Slow on purpose (the key derivation).
std::string sealWalletData(SealedContent kind, const unsigned char* payload, size_t size,
                           const std::string& password);
// The same with a stated derivation cost, for callers that seal many times and need no
// protection of the password (fuzzing, tests); wallets write with the one above. A cost
// outside [MIN_OPS, MAX_OPS] x [MIN_MEMORY, MAX_MEMORY], which no reader would accept, is
// std::invalid_argument.
std::string sealWalletData(SealedContent kind, const unsigned char* payload, size_t size,
                           const std::string& password, WalletSealing::KeyDerivationCost cost);
SecretBytes openWalletData(SealedContent kind, const std::string& sealed, const std::string& password);

}  // namespace Quorvel
