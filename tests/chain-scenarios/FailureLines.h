#pragma once

// Failure lines of scenario checks. A failed check prints exactly one line to std::cout:
// the bright red colour (only on a terminal), the text, the default colour, a newline and
// a flush; then the check returns false. Text forms:
//   condition: [<context>] failed: "<condition>"
//   equality:  [<context>] failed: "<left> == <right>", <left value> != <right value>
//   fixed:     any literal message
// The context is "class::method" of the checking function. Values print with their
// stream insertion: integers wider than 8 bits in decimal, 8-bit values as the raw byte,
// Crypto::Hash as "<" + its 32 bytes in hex + ">".

#include <sstream>
#include <string>
#include <type_traits>

#include "Common/StringTools.h"
#include "crypto/CryptoTypes.h"

namespace ScenarioChecks {

// Colour 10, `text`, colour 0, newline, flush.
void printFailureLine(const std::string& text);

// "class::method" (namespaces kept) out of a __PRETTY_FUNCTION__ text such as
// "bool one_block::verify_1(Quorvel::core&, size_t, ...)".
std::string contextOf(const char* prettyFunction);

std::string conditionLine(const std::string& context, const std::string& condition);

template <typename T>
void writeValue(std::ostream& out, const T& value) {
  out << value;
}
inline void writeValue(std::ostream& out, const Crypto::Hash& hash) {
  out << '<' << Common::podToHex(hash) << '>';
}

template <typename L, typename R>
std::string equalityLine(const std::string& context, const char* leftText, const char* rightText,
                         const L& left, const R& right) {
  std::ostringstream line;
  line << '[' << context << "] failed: \"" << leftText << " == " << rightText << "\", ";
  writeValue(line, left);
  line << " != ";
  writeValue(line, right);
  return line.str();
}

// Equality that compares integers of mixed signedness by value (-1 never equals
// 2^64 - 1), and everything else with ==.
template <typename L, typename R>
bool equal(const L& left, const R& right) {
  if constexpr (std::is_integral<L>::value && std::is_integral<R>::value &&
                std::is_signed<L>::value != std::is_signed<R>::value) {
    if constexpr (std::is_signed<L>::value) {
      return left >= 0 && static_cast<std::make_unsigned_t<L>>(left) == right;
    } else {
      return right >= 0 && left == static_cast<std::make_unsigned_t<R>>(right);
    }
  } else {
    return left == right;
  }
}

}  // namespace ScenarioChecks

#define SCENARIO_CHECK_CONTEXT ScenarioChecks::contextOf(__PRETTY_FUNCTION__)

// The check forms; each prints its line and returns false from the enclosing function.
// The _IN forms take the context text explicitly.
#define CHECK_TEST_CONDITION_IN(context, cond)                                         \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      ScenarioChecks::printFailureLine(ScenarioChecks::conditionLine(context, #cond)); \
      return false;                                                                    \
    }                                                                                  \
  } while (0)

#define CHECK_EQ_IN(context, v1, v2)                                                       \
  do {                                                                                     \
    const auto& scenarioLeft_ = (v1);                                                      \
    const auto& scenarioRight_ = (v2);                                                     \
    if (!ScenarioChecks::equal(scenarioLeft_, scenarioRight_)) {                           \
      ScenarioChecks::printFailureLine(                                                    \
          ScenarioChecks::equalityLine(context, #v1, #v2, scenarioLeft_, scenarioRight_)); \
      return false;                                                                        \
    }                                                                                      \
  } while (0)

#define CHECK_TEST_CONDITION(cond) CHECK_TEST_CONDITION_IN(SCENARIO_CHECK_CONTEXT, cond)
#define CHECK_EQ(v1, v2) CHECK_EQ_IN(SCENARIO_CHECK_CONTEXT, v1, v2)

// A fixed-text failure line.
#define CHECK_AND_FAIL_WITH(cond, text)       \
  do {                                        \
    if (!(cond)) {                            \
      ScenarioChecks::printFailureLine(text); \
      return false;                           \
    }                                         \
  } while (0)
