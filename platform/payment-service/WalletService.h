#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "Logging/LoggerRef.h"
#include "chain/Currency.h"
#include "node-client/INode.h"
#include "payment-service/WalletConfiguration.h"
#include "payment-service/WalletFileIo.h"
#include "wallet-green/IWallet.h"

namespace System {
class Dispatcher;
}

namespace PaymentService {

// Writes a new wallet file: a container with a fresh view key and one address, sealed
// with the configured password. Refuses (std::system_error, EEXIST) when the file
// exists, leaving it untouched; the file is written owner-only under a temporary name and
// renamed into place, so it is never seen half written.
void generateNewWallet(const Quorvel::Currency& currency, const WalletConfiguration& conf,
                       Logging::ILogger& logger, System::Dispatcher& dispatcher);

// The payment service over one wallet: opens the configured wallet file into the given
// wallet, creates addresses (saving the container after each, so no key is ever only in
// memory) and reports balances.
//
// Threads: operations are serialised by the service's own lock; the wallet's work runs
// on its own threads (see WalletGreen). REQUIRES: currency, node, wallet and logger
// outlive the service. The service does not own the wallet and leaves it running.
class WalletService {
public:
  WalletService(const Quorvel::Currency& currency, System::Dispatcher& dispatcher, Quorvel::INode& node,
                Quorvel::IWallet& wallet, const WalletConfiguration& conf, Logging::ILogger& logger);
  WalletService(const WalletService&) = delete;
  WalletService& operator=(const WalletService&) = delete;
  virtual ~WalletService();

  // Loads the wallet file into the wallet and keeps the file locked (OpenWalletFile) until
  // the service goes, so a second service (or process) on the same file is refused with
  // EWOULDBLOCK, naming the file, instead of both writing it. std::system_error when the file
  // cannot be read (system codes) or opened (wallet error category: WRONG_PASSWORD, WRONG_VERSION
  // for a truncated or foreign file, INTERNAL_WALLET_ERROR for damaged data); the file
  // is never changed by a failed init, and its lock is let go again.
  void init();

  // Creates an address and saves the wallet file; the address text goes to `address`.
  // On error `address` is left alone and the code says why (NOT_INITIALIZED before init).
  std::error_code createAddress(std::string& address);
  // Spendable and still locked balances over every address.
  std::error_code getBalance(uint64_t& actualBalance, uint64_t& pendingBalance);

private:
  void saveWallet();

  // Kept for the service's later operations (fees, amounts); unused yet.
  [[maybe_unused]] const Quorvel::Currency& m_currency;
  Quorvel::IWallet& m_wallet;
  const WalletConfiguration m_config;
  Logging::LoggerRef m_logger;

  std::mutex m_mutex;
  bool m_initialized = false;  // guarded by m_mutex
  std::unique_ptr<OpenWalletFile> m_file;  // guarded by m_mutex; set by init
};

}  // namespace PaymentService
