#pragma once

#include <string>
#include <system_error>

#include "Errors/WalletErrors.h"

namespace Quorvel {

// The wallet error codes WalletGreen and its container produce; their texts are the
// wallet error category's.
namespace WalletGreenError {
enum : int {
  NotInitialized = 1,
  AlreadyInitialized = 2,
  WrongPassword = 4,
  InternalError = 5,
  BadAddress = 7,
  WrongAmount = 9,
  SumOverflow = 10,
  ZeroDestination = 11,
  TransferImpossible = 15,
  WrongVersion = 16,
  FeeTooSmall = 17,
  IndexOutOfRange = 19,
  AddressAlreadyExists = 20,
  ObjectNotFound = 23,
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
