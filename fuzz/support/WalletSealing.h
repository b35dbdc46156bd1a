#pragma once

// The two sealed wallet layouts, written here with the cheapest key derivation their readers
// accept (Argon2id, one pass over 8 KiB), so a target can put any payload behind a valid tag
// at thousands of runs a second. The layouts are those of wallet/WalletFile.h (legacy) and
// wallet-green/WalletContainerFile.h (container); a change there must be followed here.

#include <sodium.h>

#include <cstdint>
#include <string>

namespace FuzzSupport {

const char FUZZ_WALLET_PASSWORD[] = "fuzz password";

inline void putU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    out.push_back(static_cast<char>(v >> (8 * i)));
  }
}

inline uint64_t getU64(const std::string& s, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) {
    v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  }
  return v;
}

// Both layouts: 8-byte magic, version byte, then KDF operations and memory (u64 LE). A
// fuzzed header may ask for up to a gigabyte of key derivation, which the readers allow on
// purpose; the targets skip such inputs rather than spend seconds and memory on each.
inline bool cheapKeyDerivation(const std::string& sealed) {
  return sealed.size() < 25 || (getU64(sealed, 9) <= 4 && getU64(sealed, 17) <= (1u << 20));
}

inline std::string sealWith(const std::string& header, const unsigned char* key, const unsigned char* nonce,
                            const std::string& payload) {
  std::string out = header;
  const size_t at = out.size();
  out.resize(at + payload.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long sealedSize = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(&out[at]), &sealedSize,
                                             reinterpret_cast<const unsigned char*>(payload.data()),
                                             payload.size(), reinterpret_cast<const unsigned char*>(header.data()),
                                             header.size(), nullptr, nonce, key);
  return out;
}

inline void deriveCheapKey(const unsigned char* salt, unsigned char* key) {
  if (crypto_pwhash(key, crypto_aead_xchacha20poly1305_ietf_KEYBYTES, FUZZ_WALLET_PASSWORD,
                    sizeof(FUZZ_WALLET_PASSWORD) - 1, salt, crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN,
                    crypto_pwhash_ALG_ARGON2ID13) != 0) {
    std::abort();
  }
}

// "QVWALLET" | 1 | ops | mem | salt (16) | nonce (24) | sealed payload.
inline std::string sealLegacyWallet(const std::string& payload) {
  unsigned char salt[crypto_pwhash_SALTBYTES] = {1};
  unsigned char nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES] = {2};
  unsigned char key[crypto_aead_xchacha20poly1305_ietf_KEYBYTES];
  deriveCheapKey(salt, key);
  std::string header("QVWALLET\x01", 9);
  putU64(header, crypto_pwhash_OPSLIMIT_MIN);
  putU64(header, crypto_pwhash_MEMLIMIT_MIN);
  header.append(reinterpret_cast<const char*>(salt), sizeof(salt));
  header.append(reinterpret_cast<const char*>(nonce), sizeof(nonce));
  return sealWith(header, key, nonce, payload);
}

// "QVGREEN1" | 1 | ops | mem | salt (16) | key check (16) | nonce (24) | sealed payload; the key
// check is a keyed BLAKE2b of a fixed label under the derived key.
inline std::string sealWalletContainerPayload(const std::string& payload) {
  static const char CHECK_LABEL[] = "wallet container key check";
  unsigned char salt[crypto_pwhash_SALTBYTES] = {3};
  unsigned char nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES] = {4};
  unsigned char key[crypto_aead_xchacha20poly1305_ietf_KEYBYTES];
  deriveCheapKey(salt, key);
  unsigned char check[16];
  crypto_generichash(check, sizeof(check), reinterpret_cast<const unsigned char*>(CHECK_LABEL),
                     sizeof(CHECK_LABEL) - 1, key, sizeof(key));
  std::string header("QVGREEN1\x01", 9);
  putU64(header, crypto_pwhash_OPSLIMIT_MIN);
  putU64(header, crypto_pwhash_MEMLIMIT_MIN);
  header.append(reinterpret_cast<const char*>(salt), sizeof(salt));
  header.append(reinterpret_cast<const char*>(check), sizeof(check));
  header.append(reinterpret_cast<const char*>(nonce), sizeof(nonce));
  return sealWith(header, key, nonce, payload);
}

}  // namespace FuzzSupport
