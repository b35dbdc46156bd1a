#include "wallet-sealing/WalletFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace Quorvel {
namespace WalletFiles {
namespace {

[[noreturn]] void throwSystemError(int error, const std::string& what, const std::string& path) {
  throw std::system_error(error, std::generic_category(), what + " \"" + path + "\"");
}

std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

int tryLock(int fd, LockMode mode) {
  const int operation = (mode == LockMode::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  int result;
  do {
    result = ::flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

}  // namespace

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    m_fd = other.m_fd;
    other.m_fd = -1;
  }
  return *this;
}

void FileLock::release() {
  if (m_fd >= 0) {
    ::close(m_fd);  // the last descriptor of the description: the lock goes with it
    m_fd = -1;
  }
}

FileLock lockFile(const std::string& path, LockMode mode, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::chrono::milliseconds pause(1);
  for (;;) {
    FileLock file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.held()) {
      throwSystemError(errno, "Cannot open the wallet file", path);
    }
    const int error = tryLock(file.fd(), mode);
    if (error == 0) {
      // Locked; but the path may name another file by now (replaced while we opened it).
      struct stat locked, named;
      if (::fstat(file.fd(), &locked) != 0) {
        throwSystemError(errno, "Cannot examine the wallet file", path);
      }
      if (::stat(path.c_str(), &named) == 0 && named.st_dev == locked.st_dev && named.st_ino == locked.st_ino) {
        return file;
      }
      // Someone replaced it meanwhile: open the file the path names now, within the wait.
    } else if (error != EWOULDBLOCK) {
      throwSystemError(error, "Cannot lock the wallet file", path);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::system_error(EWOULDBLOCK, std::generic_category(),
                              "The wallet file \"" + path +
                                  "\" is in use: another process or wallet object holds its lock");
    }
    file.release();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

std::string readLockedFile(const FileLock& lock, const std::string& path) {
  struct stat status;
  if (::fstat(lock.fd(), &status) != 0) {
    throwSystemError(errno, "Cannot examine the wallet file", path);
  }
  if (!S_ISREG(status.st_mode)) {
    throwSystemError(EINVAL, "Not a wallet file (not a regular file)", path);
  }
  if (static_cast<uint64_t>(status.st_size) > MAX_FILE_SIZE) {
    throwSystemError(EFBIG, "Not a wallet file (far too large)", path);
  }
  std::string contents;
  contents.reserve(static_cast<size_t>(status.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(lock.fd(), buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throwSystemError(errno, "Cannot read the wallet file", path);
    }
    if (n == 0) {
      break;
    }
    if (contents.size() + static_cast<size_t>(n) > MAX_FILE_SIZE) {
      throwSystemError(EFBIG, "Not a wallet file (far too large)", path);  // it grew meanwhile
    }
    contents.append(buffer, static_cast<size_t>(n));
  }
  return contents;
}

Temporary writeTemporary(const std::string& path, const std::string& suffix, const std::string& contents) {
  std::vector<char> name(path.begin(), path.end());
  const std::string pattern = suffix + "XXXXXX";
  name.insert(name.end(), pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkostemp creates the file with mode 0600 whatever the umask, under a name no other
  // writer has.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    throwSystemError(errno, "Cannot create a temporary file beside", path);
  }
  Temporary temporary{std::string(name.data()), FileLock()};
  size_t written = 0;
  int error = 0;
  while (written < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      error = errno;
      break;
    }
    written += static_cast<size_t>(n);
  }
  if (error == 0 && ::fsync(fd) != 0) {
    error = errno;
  }
  if (error == 0) {
    // A description of its own, so the lock outlives the writing descriptor.
    temporary.lock = FileLock(::open(temporary.name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!temporary.lock.held()) {
      error = errno;
    } else {
      error = tryLock(temporary.lock.fd(), LockMode::Exclusive);
    }
  }
  // Some file systems report a lost write only here.
  if (::close(fd) != 0 && error == 0) {
    error = errno;
  }
  if (error != 0) {
    temporary.lock.release();
    ::unlink(temporary.name.c_str());
    throwSystemError(error, "Cannot write the wallet file", path);
  }
  return temporary;
}

void syncDirectoryOf(const std::string& path) {
  const std::string directory = directoryOf(path);
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    throwSystemError(errno, "Cannot open the directory of the wallet file", path);
  }
  int error = ::fsync(fd) == 0 ? 0 : errno;
  if (::close(fd) != 0 && error == 0) {
    error = errno;
  }
  if (error != 0) {
    throwSystemError(error, "Cannot flush the directory of the wallet file", path);
  }
}

FileLock replaceFile(const std::string& path, const std::string& suffix, const std::string& contents,
                     std::chrono::milliseconds wait) {
  Temporary temporary = writeTemporary(path, suffix, contents);
  bool installed = false;
  try {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!installed) {
      const auto left = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                   deadline - std::chrono::steady_clock::now()));
      FileLock target;
      try {
        target = lockFile(path, LockMode::Exclusive, left);
      } catch (const std::system_error& e) {
        if (e.code() != std::errc::no_such_file_or_directory) {
          throw;
        }
      }
      if (target.held()) {
        // Whoever holds the file's lock is the only one who may replace it.
        if (::rename(temporary.name.c_str(), path.c_str()) != 0) {
          throwSystemError(errno, "Cannot replace the wallet file", path);
        }
        installed = true;
        continue;
      }
      // No file yet: install ours unless another writer's appears first (then wait for
      // its lock and replace it, as above).
      int result = ::renameat2(AT_FDCWD, temporary.name.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
      if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without the flag: link() refuses an existing target just the same.
        result = ::link(temporary.name.c_str(), path.c_str());
        if (result == 0) {
          ::unlink(temporary.name.c_str());
        }
      }
      if (result == 0) {
        installed = true;
      } else if (errno != EEXIST) {
        throwSystemError(errno, "Cannot create the wallet file", path);
      }
    }
    syncDirectoryOf(path);
  } catch (...) {
    if (!installed) {
      temporary.lock.release();
      ::unlink(temporary.name.c_str());
    }
    throw;
  }
  return std::move(temporary.lock);
}

}  // namespace WalletFiles
}  // namespace Quorvel
