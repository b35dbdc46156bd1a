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

// Writes `contents` to a new file beside `path` (a name of its own, "<path>.new-XXXXXX",
// created for its owner only, 0600), flushes it to disk and, holding the lock of the file
// at `path`, renames it over that file, then syncs the directory: a crash leaves either the
// old file or the new one whole, and two writers are serialised, neither removing the
// other's temporary. std::system_error with the system's code on failure, the temporary
// removed; a failed close or directory sync is a failure too; a `path` naming no regular
// file is refused at once (EINVAL). A lock held elsewhere is waited for up to
// WalletFiles::LOCK_WAIT (then EWOULDBLOCK, naming the file). Leftovers of earlier saves
// whose writers died go; the temporary of a save still under way stays.
void writeFileAtomically(const std::string& path, const std::string& contents);

// The wallet's save written atomically to `path`: the file is written when the wallet
// flushes its stream, so the wallet's saveCompleted tells whether the file was written.
void saveWalletFile(IWalletLegacy& wallet, const std::string& path);
// The wallet's initAndLoad from `path`, read under a shared lock of the file (saves wait for
// the read, not for the load: observers of the load may save). A file larger than
// WalletFiles::MAX_FILE_SIZE is refused with EFBIG before it is read, a missing one with
// ENOENT, one that is no regular file (a FIFO, a directory) at once with EINVAL; the wallet
// then stays not initialised. Leftovers of saves killed before their rename go (as at a save).
void loadWalletFile(IWalletLegacy& wallet, const std::string& path, const std::string& password);

}  // namespace Quorvel
