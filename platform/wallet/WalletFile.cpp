#include "wallet/WalletFile.h"

#include <exception>
#include <ostream>
#include <sstream>
#include <streambuf>

#include "wallet-sealing/WalletFiles.h"

namespace Quorvel {

std::string sealWalletPayload(const std::string& payload, const std::string& password) {
  return sealWalletData(SealedContent::LegacyWallet, reinterpret_cast<const unsigned char*>(payload.data()),
                        payload.size(), password);
}

SecretBytes openWalletPayload(const std::string& sealed, const std::string& password) {
  return openWalletData(SealedContent::LegacyWallet, sealed, password);
}

namespace {

// "<path>.new-XXXXXX": a name of its own per save, so two writers never remove each other's.
const char TEMPORARY_SUFFIX[] = ".new-";

}  // namespace

void writeFileAtomically(const std::string& path, const std::string& contents) {
  WalletFiles::replaceFile(path, TEMPORARY_SUFFIX, contents, WalletFiles::LOCK_WAIT);
}

namespace {

// Collects what the wallet writes and installs it as the file when the wallet flushes, so
// the wallet's saveCompleted tells the result of writing the file. A failure is thrown
// through the stream (its exceptions include badbit) and kept to be rethrown whole.
class InstallingBuffer : public std::streambuf {
public:
  explicit InstallingBuffer(const std::string& path) : m_path(path) {}

  bool installed() const { return m_installed; }
  std::exception_ptr failure() const { return m_failure; }
  void install() {
    try {
      writeFileAtomically(m_path, m_contents);
      m_installed = true;
    } catch (...) {
      m_failure = std::current_exception();
      throw;
    }
  }

protected:
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    m_contents.append(data, static_cast<size_t>(size));
    return size;
  }
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      m_contents.push_back(traits_type::to_char_type(c));
    }
    return traits_type::not_eof(c);
  }
  int sync() override {
    if (!m_installed) {
      install();
    }
    return 0;
  }

private:
  const std::string m_path;
  std::string m_contents;
  bool m_installed = false;
  std::exception_ptr m_failure;
};

}  // namespace

void saveWalletFile(IWalletLegacy& wallet, const std::string& path) {
  WalletFiles::refuseDanglingLink(path);  // before the sealing's key derivation
  InstallingBuffer buffer(path);
  std::ostream out(&buffer);
  out.exceptions(std::ios::badbit);
  try {
    wallet.save(out);
  } catch (...) {
    if (buffer.failure()) {
      std::rethrow_exception(buffer.failure());  // the file's error, with its name
    }
    throw;
  }
  if (!buffer.installed()) {
    buffer.install();  // a wallet that never flushed what it wrote
  }
}

void loadWalletFile(IWalletLegacy& wallet, const std::string& path, const std::string& password) {
  std::string sealed;
  {
    // Shared, and only while the bytes are read: loads may overlap, a save waits for them
    // (and they for it), but not for the key derivation or the observers told of the load,
    // who may save the wallet themselves.
    const WalletFiles::FileLock lock =
        WalletFiles::lockFile(path, WalletFiles::LockMode::Shared, WalletFiles::LOCK_WAIT);
    sealed = WalletFiles::readLockedFile(lock, path);
  }
  WalletFiles::removeDeadTemporaries(path, TEMPORARY_SUFFIX);
  std::istringstream in(std::move(sealed));
  wallet.initAndLoad(in, password);
}

}  // namespace Quorvel
