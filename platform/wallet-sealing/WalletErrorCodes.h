#pragma once

#include <system_error>

#include "Errors/WalletErrors.h"

namespace Quorvel {
namespace error {

// Names of the wallet error codes both wallets, their files and this sealing layer produce
// (the category gives the texts). Kept here, beneath both wallets, so the sealing layer needs
// nothing from above it.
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
  TRANSFER_IMPOSSIBLE = 15,
  WRONG_VERSION = 16,
  FEE_TOO_SMALL = 17,
  INDEX_OUT_OF_RANGE = 19,
  ADDRESS_ALREADY_EXISTS = 20,
  WRONG_PARAMETERS = 22,
  OBJECT_NOT_FOUND = 23
};

inline std::error_code make_error_code(WalletErrorCodes code) {
  return std::error_code(static_cast<int>(code), WalletErrorCategory::INSTANCE);
}

}  // namespace error
}  // namespace Quorvel
