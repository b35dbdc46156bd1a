#include "wallet/WalletFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "wallet-sealing/WalletErrorCodes.h"

namespace Quorvel {

namespace {

std::system_error systemError(const std::string& what) {
  return std::system_error(std::error_code(errno, std::generic_category()), what);
}

}  // namespace

std::string sealWalletPayload(const std::string& payload, const std::string& password) {
  return sealWalletData(SealedContent::LegacyWallet, reinterpret_cast<const unsigned char*>(payload.data()),
                        payload.size(), password);
}

SecretBytes openWalletPayload(const std::string& sealed, const std::string& password) {
  return openWalletData(SealedContent::LegacyWallet, sealed, password);
}

void writeFileAtomically(const std::string& path, const std::string& contents) {
  std::string temporary = path + ".new";
  // A stale one from an interrupted save is not ours to trust (its mode may be wider).
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
    throw systemError("cannot remove " + temporary);
  }
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    throw systemError("cannot create " + temporary);
  }
  size_t written = 0;
  while (written < contents.size()) {
    ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      auto error = systemError("cannot write " + temporary);
      ::close(fd);
      ::unlink(temporary.c_str());
      throw error;
    }
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    auto error = systemError("cannot flush " + temporary);
    ::close(fd);
    ::unlink(temporary.c_str());
    throw error;
  }
  ::close(fd);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    auto error = systemError("cannot rename " + temporary);
    ::unlink(temporary.c_str());
    throw error;
  }
  // The rename itself reaches the disk with the directory.
  std::string::size_type slash = path.find_last_of('/');
  std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
}

void saveWalletFile(IWalletLegacy& wallet, const std::string& path) {
  std::ostringstream out;
  wallet.save(out);
  writeFileAtomically(path, out.str());
}

void loadWalletFile(IWalletLegacy& wallet, const std::string& path, const std::string& password) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::system_error(std::error_code(ENOENT, std::generic_category()), "cannot open " + path);
  }
  wallet.initAndLoad(in, password);
}

}  // namespace Quorvel
