#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chain/ChainTypes.h"

namespace Quorvel {

// The keys of a wallet container: one view key shared by every address, and per address
// its spend key pair and creation time (seconds since the epoch; 0 when unknown).
struct WalletContainerKeys {
  struct Address {
    KeyPair spendKey;
    uint64_t creationTimestamp = 0;
  };
  KeyPair viewKey;
  std::vector<Address> addresses;
};

// The sealed container, as stored in a wallet file:
//
//   "QVGREEN1" (8 bytes) | format version (1 byte, 1) | KDF operations (u64 LE) |
//   KDF memory in bytes (u64 LE) | salt (16) | key check (16) | nonce (24) |
//   sealed payload (payload length + 16)
//
// The key comes from the password through Argon2id (libsodium's crypto_pwhash) with the
// stated limits and salt; the payload is sealed with XChaCha20-Poly1305, the header being
// its associated data. The key check, a keyed BLAKE2b of a fixed label under the derived
// key, tells a wrong password apart from damaged data (a damaged check reads as a wrong
// password). Payload: version (1 byte, 1) | view key pair (64) | address count (u32 LE) |
// per address spend public key, spend secret key (64) and creation time (u64 LE).
//
// Failures are std::system_error with the wallet error category: WRONG_PASSWORD (4) when
// the key check fails; WRONG_VERSION (16) for a file that is not a container of a known
// version (too short, another magic or version, KDF limits outside what this library
// writes); INTERNAL_WALLET_ERROR (5) when the password is right but the data is damaged.
// Every length and limit is checked before anything is allocated or derived.

// A fresh salt and nonce on every call. Slow on purpose (the key derivation).
std::string sealWalletContainer(const WalletContainerKeys& keys, const std::string& password);
// Also refuses, as damaged, a payload whose public keys do not match its secret keys.
WalletContainerKeys openWalletContainer(const std::string& sealed, const std::string& password);

}  // namespace Quorvel
