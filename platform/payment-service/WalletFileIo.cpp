#include "payment-service/WalletFileIo.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "wallet-sealing/WalletFiles.h"

namespace PaymentService {
namespace {

using namespace Quorvel::WalletFiles;

// Temporaries of the service's writes are named "<file>.tmp-XXXXXX".
const char TEMPORARY_SUFFIX[] = ".tmp-";

[[noreturn]] void throwSystemError(int error, const std::string& what, const std::string& path) {
  throw std::system_error(error, std::generic_category(), what + " \"" + path + "\"");
}

}  // namespace

std::string readWalletFile(const std::string& path) {
  // Read through a lock-less handle: this only looks at the file, it holds nothing.
  const FileLock file = openRegularFile(path, false);
  return readLockedFile(file, path);
}

void writeNewWalletFile(const std::string& path, const std::string& contents) {
  struct stat status;
  if (::lstat(path.c_str(), &status) == 0) {
    // Checked before the slow work too; the rename below is what makes it certain.
    throwSystemError(EEXIST, "Refusing to overwrite the existing wallet file", path);
  }
  Temporary temporary = writeTemporary(path, TEMPORARY_SUFFIX, contents);
  int result = ::renameat2(AT_FDCWD, temporary.name.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
  bool renamed = result == 0;
  if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without the flag: link() refuses an existing target just the same.
    result = ::link(temporary.name.c_str(), path.c_str());
  }
  const int error = result == 0 ? 0 : errno;
  if (!renamed) {
    // Linked, or refused: the temporary's own name goes (after a rename it may already
    // be another writer's).
    ::unlink(temporary.name.c_str());
  }
  if (error != 0) {
    throwSystemError(error, "Cannot create the wallet file", path);
  }
  syncDirectoryOf(path);
  removeDeadTemporaries(path, TEMPORARY_SUFFIX);
}

void replaceWalletFile(const std::string& path, const std::string& contents) {
  replaceFile(path, TEMPORARY_SUFFIX, contents, LOCK_WAIT);
}

OpenWalletFile::OpenWalletFile(const std::string& path)
    : m_path(path), m_lock(lockFile(path, LockMode::Exclusive, std::chrono::milliseconds(0))) {
  removeDeadTemporaries(m_path, TEMPORARY_SUFFIX);
}

OpenWalletFile::~OpenWalletFile() = default;

std::string OpenWalletFile::read() const {
  return readLockedFile(m_lock, m_path);
}

void OpenWalletFile::replace(const std::string& contents) {
  // The lock is on the file a link pointed to; once that file is gone, a rename would put the
  // wallet in the link's place, where its user will not look for it.
  refuseDanglingLink(m_path);
  Temporary temporary = writeTemporary(m_path, TEMPORARY_SUFFIX, contents);
  try {
    refuseDanglingLink(m_path);  // again: the target may have gone while the temporary was written
  } catch (...) {
    ::unlink(temporary.name.c_str());  // while still locked: no cleaner acts on it meanwhile
    temporary.lock.release();
    throw;
  }
  // This object holds the lock of the file at the path, so no one else replaces it meanwhile.
  if (::rename(temporary.name.c_str(), m_path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.name.c_str());  // while still locked: no cleaner acts on it meanwhile
    temporary.lock.release();
    throwSystemError(error, "Cannot replace the wallet file", m_path);
  }
  // The new file was locked before it took the path: the lock passes on without a gap.
  m_lock = std::move(temporary.lock);
  syncDirectoryOf(m_path);
  removeDeadTemporaries(m_path, TEMPORARY_SUFFIX);
}

}  // namespace PaymentService
