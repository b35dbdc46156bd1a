#pragma once

#include <string>
#include <system_error>

namespace Quorvel {
namespace error {

// Results of the in-process node. Codes count from 1; make them as std::error_code(code,
// InProcessNodeErrorCategory::INSTANCE). INSTANCE is the only object of the class; its address identifies the
// category.
class InProcessNodeErrorCategory : public std::error_category {
public:
  static InProcessNodeErrorCategory INSTANCE;

  ~InProcessNodeErrorCategory() override = default;

  const char* name() const noexcept override { return "InProcessNodeErrorCategory"; }

  // Every value outside the table reads "Unknown error".
  std::string message(int ev) const override {
    switch (ev) {
      case 1:
        return "Object was not initialized";
      case 2:
        return "Object has been already initialized";
      case 3:
        return "Network error";
      case 4:
        return "Node is busy";
      case 5:
        return "Internal node error";
      case 6:
        return "Error in request parameters";
      default:
        return "Unknown error";
    }
  }

  std::error_condition default_error_condition(int ev) const noexcept override {
    return std::error_condition(ev, *this);
  }

private:
  InProcessNodeErrorCategory() = default;
};

}  // namespace error
}  // namespace Quorvel
