#pragma once

#include <string>
#include <system_error>

namespace Quorvel {
namespace error {

// Failures of the wallet service. Codes count from 1; make them as std::error_code(code,
// WalletServiceErrorCategory::INSTANCE). INSTANCE is the only object of the class; its address identifies the
// category.
class WalletServiceErrorCategory : public std::error_category {
public:
  static WalletServiceErrorCategory INSTANCE;

  ~WalletServiceErrorCategory() override = default;

  const char* name() const noexcept override { return "WalletServiceErrorCategory"; }

  // Every value outside the table reads "Unknown error".
  std::string message(int ev) const override {
    switch (ev) {
      case 1:
        return "Wrong key format";
      case 2:
        return "Wrong payment id format";
      case 3:
        return "Wrong block id format";
      case 4:
        return "Requested object not found";
      default:
        return "Unknown error";
    }
  }

  std::error_condition default_error_condition(int ev) const noexcept override {
    return std::error_condition(ev, *this);
  }

private:
  WalletServiceErrorCategory() = default;
};

}  // namespace error
}  // namespace Quorvel
