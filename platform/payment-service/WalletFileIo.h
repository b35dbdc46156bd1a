#pragma once

#include <string>

#include "wallet-sealing/WalletFiles.h"

namespace PaymentService {

// File operations of the payment service's wallet file. Every file is opened
// close-on-exec. Failures throw std::system_error with the system's error code and a
// text naming the operation and the path.

// The whole file. ENOENT when it does not exist; EINVAL for a directory, FIFO or device,
// EFBIG for a file far larger than any wallet (refused before reading). Takes no lock.
std::string readWalletFile(const std::string& path);

// Writes `contents` to a new temporary file beside `path` (created readable and writable
// by its owner only), flushes it to disk, then renames it to `path` without replacing:
// an existing `path` is refused with EEXIST and left as it was, even one that appears
// while the file is being written. The temporary file never outlives the call. A failed
// close or directory sync is a failure.
void writeNewWalletFile(const std::string& path, const std::string& contents);

// As writeNewWalletFile, but the rename replaces `path`, so a crash leaves the old file
// or the new one whole, never a mix. Takes the file's lock for the replacement (waiting for
// it as Quorvel::WalletFiles::replaceFile does), so it never replaces an open service's file
// behind its back.
void replaceWalletFile(const std::string& path, const std::string& contents);

// The service's wallet file, open and locked exclusively for as long as the object lives, so
// one file has one writer: a second opener (another process, or another object in this one)
// is refused at once with EWOULDBLOCK and a text naming the file. Opening and saving remove
// the temporaries ("<file>.tmp-XXXXXX") that writes killed before their rename left behind;
// the temporary of a write still under way (its writer holds it locked) stays.
class OpenWalletFile {
public:
  // ENOENT when there is no file; EWOULDBLOCK when another holds it.
  explicit OpenWalletFile(const std::string& path);
  OpenWalletFile(const OpenWalletFile&) = delete;
  OpenWalletFile& operator=(const OpenWalletFile&) = delete;
  ~OpenWalletFile();

  const std::string& path() const { return m_path; }
  // The whole file, as readWalletFile.
  std::string read() const;
  // Replaces the file as replaceWalletFile does, keeping the lock on the new file.
  void replace(const std::string& contents);

private:
  const std::string m_path;
  Quorvel::WalletFiles::FileLock m_lock;
};

}  // namespace PaymentService
