#pragma once

#include <string>

#include "wallet-sealing/WalletSealing.h"
#include "wallet/IWalletLegacy.h"

namespace Quorvel {

// The wallet file: the payload sealed under the password in the sealed format shared by
// both wallet kinds (wallet-sealing/WalletSealing.h, content kind LegacyWallet). Files of the
// earlier "QVWALLET" format still open.

// A fresh salt and nonce per call; slow on purpose (the key derivation).
std::string sealWalletPayload(const std::string& payload, const std::string& password);
// std::system_error: WRONG_VERSION for another format or kind, or KDF limits out of range;
// WRONG_PASSWORD for a wrong password; INTERNAL_WALLET_ERROR for damaged data (an earlier
// file, having no key check, reports damage as WRONG_PASSWORD). The payload is wiped when
// the result goes.
SecretBytes openWalletPayload(const std::string& sealed, const std::string& password);

// Writes `contents` to a new file beside `path` (created for its owner only, 0600),
// flushes it to disk and renames it over `path`, so a crash leaves either the old
// file or the new one whole. std::system_error with the system's code on failure.
void writeFileAtomically(const std::string& path, const std::string& contents);

// The wallet's save written atomically to `path`, and its initAndLoad from `path`.
void saveWalletFile(IWalletLegacy& wallet, const std::string& path);
void loadWalletFile(IWalletLegacy& wallet, const std::string& path, const std::string& password);

}  // namespace Quorvel
