#pragma once

#include <system_error>

#include "Errors/WalletErrors.h"

namespace Quorvel {
namespace error {

// Names of the wallet error codes this library produces (the category gives the texts).
enum WalletErrorCodes {
  NOT_INITIALIZED = 1,
  ALREADY_INITIALIZED = 2,
  WRONG_STATE = 3,
  WRONG_PASSWORD = 4,
  INTERNAL_WALLET_ERROR = 5,
  MIXIN_COUNT_TOO_BIG = 6,
  BAD_ADDRESS = 7,
  TRANSACTION_SIZE_TOO_BIG = 8,
  WRONG_AMOUNT = 9,
  SUM_OVERFLOW = 10,
  ZERO_DESTINATION = 11,
  TX_CANCELLED = 14,
  WRONG_VERSION = 16,
  FEE_TOO_SMALL = 17,
  WRONG_PARAMETERS = 22
};

inline std::error_code make_error_code(WalletErrorCodes code) {
  return std::error_code(static_cast<int>(code), WalletErrorCategory::INSTANCE);
}

}  // namespace error
}  // namespace Quorvel
