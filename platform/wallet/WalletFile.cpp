#include "wallet/WalletFile.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "wallet/WalletErrorCodes.h"

namespace Quorvel {

namespace {

const char MAGIC[8] = {'Q', 'V', 'W', 'A', 'L', 'L', 'E', 'T'};
const uint8_t FILE_VERSION = 1;
const size_t SALT_SIZE = crypto_pwhash_SALTBYTES;
const size_t NONCE_SIZE = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
const size_t HEADER_SIZE = sizeof(MAGIC) + 1 + 8 + 8 + SALT_SIZE + NONCE_SIZE;
// A common interactive setting (19 MiB, two passes): slow enough to make guessing costly,
// quick enough for a save or a load per user action.
const uint64_t KDF_OPS = 2;
const uint64_t KDF_MEM = 19ull << 20;
// A file may ask for more, within bounds, so that reading one cannot exhaust the machine.
const uint64_t KDF_MAX_OPS = crypto_pwhash_OPSLIMIT_SENSITIVE;
const uint64_t KDF_MAX_MEM = 1ull << 30;

void putU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
}

uint64_t getU64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) {
    v = (v << 8) | p[i];
  }
  return v;
}

void initSodium() {
  if (sodium_init() < 0) {
    throw std::system_error(error::make_error_code(error::INTERNAL_WALLET_ERROR));
  }
}

void deriveKey(unsigned char* key, const std::string& password, const unsigned char* salt, uint64_t ops,
               uint64_t mem) {
  if (crypto_pwhash(key, crypto_aead_xchacha20poly1305_ietf_KEYBYTES, password.data(), password.size(), salt,
                    ops, static_cast<size_t>(mem), crypto_pwhash_ALG_ARGON2ID13) != 0) {
    throw std::system_error(error::make_error_code(error::INTERNAL_WALLET_ERROR));  // out of memory
  }
}

std::system_error systemError(const std::string& what) {
  return std::system_error(std::error_code(errno, std::generic_category()), what);
}

}  // namespace

std::string sealWalletPayload(const std::string& payload, const std::string& password) {
  initSodium();
  std::string header(MAGIC, sizeof(MAGIC));
  header.push_back(static_cast<char>(FILE_VERSION));
  putU64(header, KDF_OPS);
  putU64(header, KDF_MEM);
  unsigned char salt[SALT_SIZE];
  unsigned char nonce[NONCE_SIZE];
  randombytes_buf(salt, sizeof(salt));
  randombytes_buf(nonce, sizeof(nonce));
  header.append(reinterpret_cast<const char*>(salt), sizeof(salt));
  header.append(reinterpret_cast<const char*>(nonce), sizeof(nonce));

  unsigned char key[crypto_aead_xchacha20poly1305_ietf_KEYBYTES];
  deriveKey(key, password, salt, KDF_OPS, KDF_MEM);
  std::vector<unsigned char> sealed(payload.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long sealedSize = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      sealed.data(), &sealedSize, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
      reinterpret_cast<const unsigned char*>(header.data()), header.size(), nullptr, nonce, key);
  sodium_memzero(key, sizeof(key));
  return header + std::string(reinterpret_cast<const char*>(sealed.data()), static_cast<size_t>(sealedSize));
}

std::string openWalletPayload(const std::string& sealed, const std::string& password) {
  initSodium();
  const auto* p = reinterpret_cast<const unsigned char*>(sealed.data());
  if (sealed.size() < HEADER_SIZE + crypto_aead_xchacha20poly1305_ietf_ABYTES ||
      std::memcmp(p, MAGIC, sizeof(MAGIC)) != 0 || p[sizeof(MAGIC)] != FILE_VERSION) {
    throw std::system_error(error::make_error_code(error::WRONG_VERSION));
  }
  uint64_t ops = getU64(p + sizeof(MAGIC) + 1);
  uint64_t mem = getU64(p + sizeof(MAGIC) + 9);
  if (ops < crypto_pwhash_OPSLIMIT_MIN || ops > KDF_MAX_OPS || mem < crypto_pwhash_MEMLIMIT_MIN ||
      mem > KDF_MAX_MEM) {
    throw std::system_error(error::make_error_code(error::WRONG_VERSION));
  }
  const unsigned char* salt = p + sizeof(MAGIC) + 17;
  const unsigned char* nonce = salt + SALT_SIZE;

  unsigned char key[crypto_aead_xchacha20poly1305_ietf_KEYBYTES];
  deriveKey(key, password, salt, ops, mem);
  std::vector<unsigned char> payload(sealed.size() - HEADER_SIZE);
  unsigned long long payloadSize = 0;
  int rc =
      crypto_aead_xchacha20poly1305_ietf_decrypt(payload.data(), &payloadSize, nullptr, p + HEADER_SIZE,
                                                 sealed.size() - HEADER_SIZE, p, HEADER_SIZE, nonce, key);
  sodium_memzero(key, sizeof(key));
  if (rc != 0) {
    throw std::system_error(error::make_error_code(error::WRONG_PASSWORD));
  }
  return std::string(reinterpret_cast<const char*>(payload.data()), static_cast<size_t>(payloadSize));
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
