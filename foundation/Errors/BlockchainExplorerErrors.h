#pragma once

#include <string>
#include <system_error>

namespace Quorvel {
namespace error {

// Results of the block explorer. Codes count from 1; make them as std::error_code(code,
// BlockchainExplorerErrorCategory::INSTANCE). INSTANCE is the only object of the class; its address
// identifies the category.
class BlockchainExplorerErrorCategory : public std::error_category {
public:
  static BlockchainExplorerErrorCategory INSTANCE;

  ~BlockchainExplorerErrorCategory() override = default;

  const char* name() const noexcept override { return "BlockchainExplorerErrorCategory"; }

  // Every value outside the table reads "Unknown error".
  std::string message(int ev) const override {
    switch (ev) {
      case 1:
        return "Object was not initialized";
      case 2:
        return "Object has been already initialized";
      case 3:
        return "Internal error";
      case 4:
        return "Error in request parameters";
      default:
        return "Unknown error";
    }
  }

  std::error_condition default_error_condition(int ev) const noexcept override {
    return std::error_condition(ev, *this);
  }

private:
  BlockchainExplorerErrorCategory() = default;
};

}  // namespace error
}  // namespace Quorvel
