#include "wallet-sealing/WalletFiles.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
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

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Temporaries have six random characters after their suffix (mkostemp).
const size_t TEMPORARY_RANDOM_LENGTH = 6;

// Fresh temporaries a write tries before it gives up on others taking each one first.
const int TEMPORARY_ATTEMPTS = 10;

// Times a replacement starts over because the file at the path came and went between its
// looks (another process creating and removing it); honest writers settle in one or two.
const int REPLACE_ATTEMPTS = 10;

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

void refuseDanglingLink(const std::string& path) {
  struct stat link, target;
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && ::stat(path.c_str(), &target) != 0 &&
      errno == ENOENT) {
    throwSystemError(ENOENT,
                     "Cannot save the wallet: its path is a symbolic link to a missing file (a deleted "
                     "target or an unmounted disk), nothing was written at",
                     path);
  }
}

FileLock openRegularFile(const std::string& path, bool forWriting) {
  // Non-blocking, so a FIFO without a writer (or a device) does not hold the open up.
  const int flags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = -1;
  if (forWriting) {
    fd = ::open(path.c_str(), O_RDWR | flags);
    if (fd < 0 && errno != EACCES && errno != EROFS && errno != EISDIR) {
      throwSystemError(errno, "Cannot open the wallet file", path);
    }
  }
  if (fd < 0) {
    fd = ::open(path.c_str(), O_RDONLY | flags);
  }
  FileLock file(fd);
  if (!file.held()) {
    throwSystemError(errno, "Cannot open the wallet file", path);
  }
  struct stat status;
  if (::fstat(file.fd(), &status) != 0) {
    throwSystemError(errno, "Cannot examine the wallet file", path);
  }
  if (!S_ISREG(status.st_mode)) {
    throwSystemError(EINVAL, "Not a wallet file (not a regular file)", path);
  }
  const int current = ::fcntl(file.fd(), F_GETFL);
  if (current < 0 || ::fcntl(file.fd(), F_SETFL, current & ~O_NONBLOCK) != 0) {
    throwSystemError(errno, "Cannot open the wallet file", path);
  }
  return file;
}

FileLock lockFile(const std::string& path, LockMode mode, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::chrono::milliseconds pause(1);
  for (;;) {
    FileLock file = openRegularFile(path, mode == LockMode::Exclusive);
    const int error = tryLock(file.fd(), mode);
    if (error == 0) {
      // Locked; but the path may name another file by now (replaced while we opened it).
      struct stat locked, named;
      if (::fstat(file.fd(), &locked) != 0) {
        throwSystemError(errno, "Cannot examine the wallet file", path);
      }
      if (::stat(path.c_str(), &named) == 0 && sameFile(named, locked)) {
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
  const std::string pattern = path + suffix + "XXXXXX";
  // A cleaner may take a temporary for a dead writer's between its creation and its lock;
  // it then removes it, and the write starts over under another name.
  for (int attempt = 1;; ++attempt) {
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkostemp creates the file with mode 0600 whatever the umask, under a name no other
    // writer has.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
      throwSystemError(errno, "Cannot create a temporary file beside", path);
    }
    Temporary temporary{std::string(name.data()), FileLock()};
    // Locked through a description of its own, so the lock outlives the writing descriptor,
    // whose close is checked below.
    temporary.lock = FileLock(::open(temporary.name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    int error = temporary.lock.held() ? tryLock(temporary.lock.fd(), LockMode::Exclusive) : errno;
    if (error == 0) {
      struct stat written, locked;
      if (::fstat(fd, &written) != 0 || ::fstat(temporary.lock.fd(), &locked) != 0) {
        error = errno;
      } else if (!sameFile(written, locked) || locked.st_nlink == 0) {
        error = ENOENT;  // removed by a cleaner before we held it
      }
    }
    if (error == ENOENT || error == EWOULDBLOCK) {
      temporary.lock.release();
      ::close(fd);  // the cleaner holding it removes the name
      if (attempt < TEMPORARY_ATTEMPTS) {
        continue;
      }
      // Ours no longer: whoever took it removes it, or it is a leftover for the next save.
      throw std::system_error(EWOULDBLOCK, std::generic_category(),
                              "Cannot write the wallet file \"" + path + "\": each of " +
                                  std::to_string(TEMPORARY_ATTEMPTS) +
                                  " new temporary files beside it was locked or removed by another "
                                  "process before this save could lock it");
    }
    size_t done = 0;
    while (error == 0 && done < contents.size()) {
      const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
      if (n < 0) {
        if (errno != EINTR) {
          error = errno;
        }
        continue;
      }
      done += static_cast<size_t>(n);
    }
    if (error == 0 && ::fsync(fd) != 0) {
      error = errno;
    }
    // Some file systems report a lost write only here.
    if (::close(fd) != 0 && error == 0) {
      error = errno;
    }
    if (error != 0) {
      ::unlink(temporary.name.c_str());  // while still locked: no cleaner acts on it meanwhile
      temporary.lock.release();
      throwSystemError(error, "Cannot write the wallet file", path);
    }
    return temporary;
  }
}

void removeDeadTemporaries(const std::string& path, const std::string& suffix) noexcept {
  try {
    const size_t slash = path.rfind('/');
    const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + suffix;
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(directoryOf(path).c_str()), &::closedir);
    if (!listing) {
      return;
    }
    std::vector<std::string> candidates;
    while (const struct dirent* entry = ::readdir(listing.get())) {
      const std::string name = entry->d_name;
      if (name.size() == prefix.size() + TEMPORARY_RANDOM_LENGTH &&
          name.compare(0, prefix.size(), prefix) == 0) {
        candidates.push_back(name);
      }
    }
    const int directory = ::dirfd(listing.get());
    for (const std::string& name : candidates) {
      const int flags = O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
      int fd = ::openat(directory, name.c_str(), O_RDWR | flags);
      if (fd < 0 && errno == EACCES) {
        fd = ::openat(directory, name.c_str(), O_RDONLY | flags);
      }
      if (fd < 0) {
        continue;
      }
      const FileLock candidate(fd);
      struct stat held, named;
      // Its writer holds it until it is renamed or removed: one we can lock is a dead
      // writer's. Removed while locked, and only if the name still is that file.
      if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && tryLock(fd, LockMode::Exclusive) == 0 &&
          ::fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(held, named)) {
        ::unlinkat(directory, name.c_str(), 0);
      }
    }
  } catch (...) {
    // no memory for the names: the leftovers wait for the next save
  }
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
  refuseDanglingLink(path);  // before anything is written beside it
  Temporary temporary = writeTemporary(path, suffix, contents);
  bool installed = false;
  try {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (int attempt = 1; !installed; ++attempt) {
      if (attempt > REPLACE_ATTEMPTS) {
        throw std::system_error(EBUSY, std::generic_category(),
                                "Cannot save the wallet file \"" + path + "\": it appeared and vanished " +
                                    std::to_string(REPLACE_ATTEMPTS) +
                                    " times while this save installed it (another process keeps creating "
                                    "and removing it)");
      }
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
      } else {
        // Something is at the path that cannot be opened: a link whose target went meanwhile.
        refuseDanglingLink(path);
      }
    }
    syncDirectoryOf(path);
  } catch (...) {
    if (!installed) {
      ::unlink(temporary.name.c_str());  // while still locked: no cleaner acts on it meanwhile
      temporary.lock.release();
    }
    throw;
  }
  removeDeadTemporaries(path, suffix);
  return std::move(temporary.lock);
}

}  // namespace WalletFiles
}  // namespace Quorvel
