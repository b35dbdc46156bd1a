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

// The container, as stored in a wallet file: its payload sealed under the password in the
// sealed format shared by both wallet kinds (wallet-sealing/WalletSealing.h, content kind
// WalletContainer); containers of the earlier "QVGREEN1" format still open. Payload:
// version (1 byte, 1) | view key pair (64) | address count (u32 LE) | per address spend
// public key, spend secret key (64) and creation time (u64 LE).
//
// Failures are std::system_error with the wallet error category: WRONG_PASSWORD (4) when
// the key check fails; WRONG_VERSION (16) for a file that is not a container of a known
// version (too short, another magic, version or kind, KDF limits over the caps);
// INTERNAL_WALLET_ERROR (5) when the password is right but the data is damaged. The
// decrypted payload is wiped on every path, a refused one included.

// A fresh salt and nonce on every call. Slow on purpose (the key derivation).
std::string sealWalletContainer(const WalletContainerKeys& keys, const std::string& password);
// Also refuses, as damaged, a payload whose public keys do not match its secret keys.
WalletContainerKeys openWalletContainer(const std::string& sealed, const std::string& password);

}  // namespace Quorvel
