#pragma once

#include <string>

namespace PaymentService {

// Where the payment service's wallet lives and the password that opens it. Plain value.
struct WalletConfiguration {
  std::string walletFile;  // a path; relative paths are taken from the working directory
  std::string walletPassword;
};

}  // namespace PaymentService
