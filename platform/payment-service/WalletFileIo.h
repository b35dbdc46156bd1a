#pragma once

#include <string>

namespace PaymentService {

// File operations of the payment service's wallet file. Every file is opened
// close-on-exec. Failures throw std::system_error with the system's error code and a
// text naming the operation and the path.

// The whole file. ENOENT when it does not exist; EINVAL for a directory or device,
// EFBIG for a file far larger than any wallet (refused before reading).
std::string readWalletFile(const std::string& path);

// Writes `contents` to a new temporary file beside `path` (created readable and writable
// by its owner only), flushes it to disk, then renames it to `path` without replacing:
// an existing `path` is refused with EEXIST and left as it was, even one that appears
// while the file is being written. The temporary file never outlives the call.
void writeNewWalletFile(const std::string& path, const std::string& contents);

// As writeNewWalletFile, but the rename replaces `path`, so a crash leaves the old file
// or the new one whole, never a mix.
void replaceWalletFile(const std::string& path, const std::string& contents);

}  // namespace PaymentService
