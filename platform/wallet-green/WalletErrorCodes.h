#pragma once

#include <string>
#include <system_error>

#include "Errors/WalletErrors.h"
#include "wallet-sealing/WalletErrorCodes.h"

namespace Quorvel {

// WalletGreen's names for the wallet error codes it and its container produce: the same
// codes as error::WalletErrorCodes, which both wallets share.
namespace WalletGreenError {
enum : int {
  NotInitialized = error::NOT_INITIALIZED,
  AlreadyInitialized = error::ALREADY_INITIALIZED,
  WrongPassword = error::WRONG_PASSWORD,
  InternalError = error::INTERNAL_WALLET_ERROR,
  BadAddress = error::BAD_ADDRESS,
  WrongAmount = error::WRONG_AMOUNT,
  SumOverflow = error::SUM_OVERFLOW,
  ZeroDestination = error::ZERO_DESTINATION,
  TransferImpossible = error::TRANSFER_IMPOSSIBLE,
  WrongVersion = error::WRONG_VERSION,
  FeeTooSmall = error::FEE_TOO_SMALL,
  IndexOutOfRange = error::INDEX_OUT_OF_RANGE,
  AddressAlreadyExists = error::ADDRESS_ALREADY_EXISTS,
  ObjectNotFound = error::OBJECT_NOT_FOUND,
};
}  // namespace WalletGreenError

inline std::error_code makeWalletError(int code) {
  return std::error_code(code, error::WalletErrorCategory::INSTANCE);
}

// Throws std::system_error carrying the code; what() is "<context>: <the code's text>".
[[noreturn]] inline void throwWalletError(int code, const std::string& context) {
  throw std::system_error(makeWalletError(code), context);
}

}  // namespace Quorvel
