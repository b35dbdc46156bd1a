/*
 * Creates wallet files and runs one wallet over one locked file. WalletService::init loads the
 * wallet through an OpenWalletFile that it then keeps in m_file, and saveWallet writes through
 * that same object, so the lock taken before the first read also covers later saves. The public
 * operations hold m_mutex and check m_initialized first; until init has succeeded, createAddress
 * and getBalance only return NotInitialized.
 */
#include "payment-service/WalletService.h"

#include <ctime>
#include <memory>
#include <sstream>

#include "crypto/crypto.h"
#include "payment-service/WalletFileIo.h"
#include "wallet-green/WalletContainerFile.h"
#include "wallet-green/WalletErrorCodes.h"

namespace PaymentService {

void generateNewWallet(const Quorvel::Currency& currency, const WalletConfiguration& conf,
                       Logging::ILogger& logger, System::Dispatcher& /*dispatcher*/) {
  Logging::LoggerRef log(logger, "generateNewWallet");
  Quorvel::WalletContainerKeys keys;
  Crypto::generate_keys(keys.viewKey.publicKey, keys.viewKey.secretKey);
  keys.addresses.emplace_back();
  Crypto::generate_keys(keys.addresses.back().spendKey.publicKey, keys.addresses.back().spendKey.secretKey);
  keys.addresses.back().creationTimestamp = static_cast<uint64_t>(std::time(nullptr));

  writeNewWalletFile(conf.walletFile, Quorvel::sealWalletContainer(keys, conf.walletPassword));

  // Reached only once the file is written, since a failed write throws; the log never announces an
  // address whose keys are not on disk.
  Quorvel::AccountPublicAddress address{keys.addresses.back().spendKey.publicKey, keys.viewKey.publicKey};
  log(Logging::INFO) << "New wallet is generated. Address: " << currency.accountAddressAsString(address);
}

WalletService::WalletService(const Quorvel::Currency& currency, System::Dispatcher& /*dispatcher*/,
                             Quorvel::INode& /*node*/, Quorvel::IWallet& wallet,
                             const WalletConfiguration& conf, Logging::ILogger& logger)
    : m_currency(currency), m_wallet(wallet), m_config(conf), m_logger(logger, "WalletService") {}

WalletService::~WalletService() = default;

void WalletService::init() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Checked before the file is opened: a second OpenWalletFile would be refused by the lock m_file
  // already holds, hiding the real cause.
  if (m_initialized) {
    throw std::system_error(Quorvel::makeWalletError(Quorvel::WalletGreenError::AlreadyInitialized),
                            "WalletService::init");
  }
  try {
    // Locked before it is read and for as long as the service has it: one writer per file.
    auto file = std::make_unique<OpenWalletFile>(m_config.walletFile);
    std::istringstream source(file->read());
    m_wallet.load(source, m_config.walletPassword);
    // Kept only after the load succeeded. If read or load throws, the local object is destroyed,
    // its lock goes with it, and m_file stays null.
    m_file = std::move(file);
  } catch (const std::system_error& e) {
    m_logger(Logging::ERROR) << "Cannot open the wallet file \"" << m_config.walletFile << "\": " << e.what();
    throw;
  }
  m_initialized = true;
  m_logger(Logging::INFO) << "Wallet loaded: " << m_wallet.getAddressCount() << " address(es)";
}

std::error_code WalletService::createAddress(std::string& address) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_initialized) {
    return Quorvel::makeWalletError(Quorvel::WalletGreenError::NotInitialized);
  }
  try {
    // Held in a local until the save is done, so a throwing save leaves the caller's string alone.
    std::string created = m_wallet.createAddress();
    saveWallet();
    address = std::move(created);
    m_logger(Logging::DEBUGGING) << "Address created: " << address;
    return std::error_code();
  } catch (const std::system_error& e) {
    m_logger(Logging::WARNING) << "Cannot create an address: " << e.what();
    return e.code();
  }
}

std::error_code WalletService::getBalance(uint64_t& actualBalance, uint64_t& pendingBalance) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_initialized) {
    return Quorvel::makeWalletError(Quorvel::WalletGreenError::NotInitialized);
  }
  try {
    actualBalance = m_wallet.getActualBalance();
    pendingBalance = m_wallet.getPendingBalance();
    return std::error_code();
  } catch (const std::system_error& e) {
    return e.code();
  }
}

// Needs m_mutex held and m_file set, as createAddress ensures. The container is built in memory
// first, so an exception from save comes before the file is touched.
void WalletService::saveWallet() {
  std::ostringstream out;
  m_wallet.save(out);
  m_file->replace(out.str());
}

}  // namespace PaymentService
