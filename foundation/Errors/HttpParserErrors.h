#pragma once

#include <string>
#include <system_error>

namespace Quorvel {
namespace error {

// Failures of the HTTP parser. Codes count from 1; make them as std::error_code(code,
// HttpParserErrorCategory::INSTANCE). INSTANCE is the only object of the class; its address identifies the
// category.
class HttpParserErrorCategory : public std::error_category {
public:
  static HttpParserErrorCategory INSTANCE;

  ~HttpParserErrorCategory() override = default;

  const char* name() const noexcept override { return "HttpParserErrorCategory"; }

  // Every value outside the table reads "Unknown error".
  std::string message(int ev) const override {
    switch (ev) {
      case 1:
        return "The stream is not good";
      case 2:
        return "The stream is ended";
      case 3:
        return "Unexpected symbol";
      case 4:
        return "The header name is empty";
      default:
        return "Unknown error";
    }
  }

  std::error_condition default_error_condition(int ev) const noexcept override {
    return std::error_condition(ev, *this);
  }

private:
  HttpParserErrorCategory() = default;
};

}  // namespace error
}  // namespace Quorvel
