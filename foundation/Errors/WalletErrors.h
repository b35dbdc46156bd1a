/*
 * Gives wallet failures a std::error_category of their own, so that a plain number can travel as a
 * std::error_code and become text only when someone asks for it. An error code holds the number
 * and a pointer to its category, and message looks the number up in a fixed table. The standard
 * library compares categories by address, which is why the constructor is private and one shared
 * object serves all callers.
 */
#pragma once

#include <string>
#include <system_error>

namespace Quorvel {
namespace error {

// Results of wallet operations. Codes count from 1; make them as std::error_code(code,
// WalletErrorCategory::INSTANCE). INSTANCE is the only object of the class; its address identifies the
// category.
class WalletErrorCategory : public std::error_category {
public:
  static WalletErrorCategory INSTANCE;

  ~WalletErrorCategory() override = default;

  const char* name() const noexcept override { return "WalletErrorCategory"; }

  // Every value outside the table reads "Unknown error".
  std::string message(int ev) const override {
    // Codes are built from bare numbers, so moving a text to another number changes what existing
    // callers report.
    switch (ev) {
      case 1:
        return "Object was not initialized";
      case 2:
        return "The object is already initialized";
      case 3:
        return "The wallet is in wrong state (maybe loading or saving), try again later";
      case 4:
        return "The password is wrong";
      case 5:
        return "Internal error occurred";
      case 6:
        return "MixIn count is too big";
      case 7:
        return "Bad address";
      case 8:
        return "Transaction size is too big";
      case 9:
        return "Wrong amount";
      case 10:
        return "Sum overflow";
      case 11:
        return "The destination is empty";
      case 12:
        return "Impossible to cancel transaction";
      // The table skips 13, which therefore reads "Unknown error" like any number past 31.
      case 14:
        return "The operation you've requested has been cancelled";
      case 15:
        return "Transaction transfer impossible";
      case 16:
        return "Wrong version";
      case 17:
        return "Transaction fee is too small";
      case 18:
        return "Cannot generate new key";
      case 19:
        return "Index is out of range";
      case 20:
        return "Address already exists";
      case 21:
        return "The wallet is in tracking mode";
      case 22:
        return "Wrong parameters passed";
      case 23:
        return "Object not found";
      case 24:
        return "Requested wallet not found";
      case 25:
        return "Change address required";
      case 26:
        return "Change address not found";
      case 27:
        return "Deposit term is too small";
      case 28:
        return "Deposit term is too big";
      case 29:
        return "Deposit amount is too small";
      case 30:
        return "Deposit doesn't exist";
      case 31:
        return "Deposit is locked";
      default:
        return "Unknown error";
    }
  }

  // Keeps the number and the category, as the base class does by default. A wallet code therefore
  // does not compare equal to a generic std::errc condition, even when the numbers match.
  std::error_condition default_error_condition(int ev) const noexcept override {
    return std::error_condition(ev, *this);
  }

private:
  WalletErrorCategory() = default;
};

}  // namespace error
}  // namespace Quorvel
