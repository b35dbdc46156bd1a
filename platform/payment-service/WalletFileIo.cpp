#include "payment-service/WalletFileIo.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <vector>

namespace PaymentService {
namespace {

// Far above any wallet container (a million addresses make about 72 MB); a larger file is
// refused before it is read.
const off_t MAX_WALLET_FILE_SIZE = off_t(128) << 20;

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

// Makes the rename itself durable.
void syncDirectory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Writes the contents to a fresh owner-only temporary file beside `path`; returns its name.
std::string writeTemporary(const std::string& path, const std::string& contents) {
  std::vector<char> name(path.begin(), path.end());
  const std::string suffix = ".tmp-XXXXXX";
  name.insert(name.end(), suffix.begin(), suffix.end());
  name.push_back('\0');
  // mkostemp creates the file with mode 0600 whatever the umask.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    throwSystemError(errno, "Cannot create a temporary file beside", path);
  }
  const std::string temporary(name.data());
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
  if (::close(fd) != 0 && error == 0) {
    error = errno;
  }
  if (error != 0) {
    ::unlink(temporary.c_str());
    throwSystemError(error, "Cannot write the wallet file", path);
  }
  return temporary;
}

void install(const std::string& path, const std::string& contents, bool replace) {
  const std::string temporary = writeTemporary(path, contents);
  int result;
  if (replace) {
    result = ::rename(temporary.c_str(), path.c_str());
  } else {
    result = ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    if (result != 0 && errno == EINVAL) {
      // A file system without the flag: link() refuses an existing target just the same.
      result = ::link(temporary.c_str(), path.c_str());
    }
  }
  const int error = result == 0 ? 0 : errno;
  ::unlink(temporary.c_str());  // a no-op after a rename; drops the temporary otherwise
  if (error != 0) {
    throwSystemError(error, replace ? "Cannot replace the wallet file" : "Cannot create the wallet file",
                     path);
  }
  syncDirectory(directoryOf(path));
}

}  // namespace

std::string readWalletFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throwSystemError(errno, "Cannot open the wallet file", path);
  }
  struct stat status;
  int error = 0;
  if (::fstat(fd, &status) != 0) {
    error = errno;
  } else if (!S_ISREG(status.st_mode)) {
    error = EINVAL;
  } else if (status.st_size > MAX_WALLET_FILE_SIZE) {
    error = EFBIG;
  }
  if (error != 0) {
    ::close(fd);
    throwSystemError(error, "Not a wallet file (not a regular file, or too large)", path);
  }
  std::string contents;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int error = errno;
      ::close(fd);
      throwSystemError(error, "Cannot read the wallet file", path);
    }
    if (n == 0) {
      break;
    }
    contents.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return contents;
}

void writeNewWalletFile(const std::string& path, const std::string& contents) {
  struct stat status;
  if (::lstat(path.c_str(), &status) == 0) {
    // Checked before the slow work too; the rename below is what makes it certain.
    throwSystemError(EEXIST, "Refusing to overwrite the existing wallet file", path);
  }
  install(path, contents, false);
}

void replaceWalletFile(const std::string& path, const std::string& contents) {
  install(path, contents, true);
}

}  // namespace PaymentService
