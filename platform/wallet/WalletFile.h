#pragma once

#include <string>

#include "wallet/IWalletLegacy.h"

namespace Quorvel {

// The wallet file: a plain header, then the payload sealed with XChaCha20-Poly1305 under a
// key derived from the password with Argon2id (libsodium's crypto_pwhash).
//
//   "QVWALLET" (8 bytes) | format version (1 byte, 1) | KDF operations (8 bytes LE) |
//   KDF memory in bytes (8 bytes LE) | salt (16 bytes) | nonce (24 bytes) |
//   sealed payload (payload length + 16 bytes)
//
// The header is authenticated with the payload, so any change to either, like a wrong
// password, fails the tag check: nothing of a damaged or foreign file is ever read.

// A fresh salt and nonce per call; slow on purpose (the key derivation).
std::string sealWalletPayload(const std::string& payload, const std::string& password);
// std::system_error: WRONG_VERSION for another magic or version, or KDF limits out of
// range; WRONG_PASSWORD when the tag does not verify (wrong password or damaged data).
std::string openWalletPayload(const std::string& sealed, const std::string& password);

// Writes `contents` to a new file beside `path` (created for its owner only, 0600),
// flushes it to disk and renames it over `path`, so a crash leaves either the old
// file or the new one whole. std::system_error with the system's code on failure.
void writeFileAtomically(const std::string& path, const std::string& contents);

// The wallet's save written atomically to `path`, and its initAndLoad from `path`.
void saveWalletFile(IWalletLegacy& wallet, const std::string& path);
void loadWalletFile(IWalletLegacy& wallet, const std::string& path, const std::string& password);

}  // namespace Quorvel
