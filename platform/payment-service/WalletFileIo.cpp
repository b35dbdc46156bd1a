#include "payment-service/WalletFileIo.h"

#include <dirent.h>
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
const size_t TEMPORARY_RANDOM_LENGTH = 6;

[[noreturn]] void throwSystemError(int error, const std::string& what, const std::string& path) {
  throw std::system_error(error, std::generic_category(), what + " \"" + path + "\"");
}

}  // namespace

std::string readWalletFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throwSystemError(errno, "Cannot open the wallet file", path);
  }
  // Read through a lock-less handle: this only looks at the file, it holds nothing.
  const FileLock file(fd);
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
}

void replaceWalletFile(const std::string& path, const std::string& contents) {
  replaceFile(path, TEMPORARY_SUFFIX, contents, LOCK_WAIT);
}

OpenWalletFile::OpenWalletFile(const std::string& path)
    : m_path(path), m_lock(lockFile(path, LockMode::Exclusive, std::chrono::milliseconds(0))) {
  removeStaleTemporaries();
}

OpenWalletFile::~OpenWalletFile() = default;

std::string OpenWalletFile::read() const {
  return readLockedFile(m_lock, m_path);
}

void OpenWalletFile::replace(const std::string& contents) {
  Temporary temporary = writeTemporary(m_path, TEMPORARY_SUFFIX, contents);
  // This object holds the lock of the file at the path, so no one else replaces it meanwhile.
  if (::rename(temporary.name.c_str(), m_path.c_str()) != 0) {
    const int error = errno;
    temporary.lock.release();
    ::unlink(temporary.name.c_str());
    throwSystemError(error, "Cannot replace the wallet file", m_path);
  }
  // The new file was locked before it took the path: the lock passes on without a gap.
  m_lock = std::move(temporary.lock);
  syncDirectoryOf(m_path);
}

void OpenWalletFile::removeStaleTemporaries() {
  // Every write of this file holds its lock, which is ours now: any temporary of it is left
  // by a write that died.
  const size_t slash = m_path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : m_path.substr(0, slash));
  const std::string prefix = (slash == std::string::npos ? m_path : m_path.substr(slash + 1)) + TEMPORARY_SUFFIX;
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) {
    return;  // nothing to clean that we could see; the wallet itself is open
  }
  while (const struct dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.size() == prefix.size() + TEMPORARY_RANDOM_LENGTH && name.compare(0, prefix.size(), prefix) == 0) {
      ::unlinkat(::dirfd(listing), name.c_str(), 0);
    }
  }
  ::closedir(listing);
}

}  // namespace PaymentService
