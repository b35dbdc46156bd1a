// Which JSON texts the reader accepts and which it refuses.
#include "serialization/JsonValue.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

namespace {

// A bare number counts as a whole text, and blanks or line breaks may surround any token.
std::vector<std::string> goodPatterns{
    "{}",
    "   {}   ",
    "   {   }   ",
    "100",
    "[10,20,30]",
    "  [  10  , \n 20  , \n  30  ]  ",
    "{\"prop\": 100}",
    "{\"prop\": 100, \"prop2\": [100, 20, 30] }",
    "{\"prop\": 100, \"prop2\": { \"p\":\"test\" } }",
};

// Covers empty and blank texts, a malformed number, unclosed brackets and quotes, a missing colon
// and an unquoted name.
std::vector<std::string> badPatterns{
    "", "1..2", "\n\n", "{", "[", "[100,", "[[]", "\"", "{\"prop: 100 }", "{\"prop\" 100 }", "{ prop: 100 }",
};

}  // namespace

TEST(JsonValue, testGoodPatterns) {
  for (const std::string& p : goodPatterns) {
    // Printed before parsing, so the last pattern shown is the one that failed.
    std::cout << "Pattern: " << p << std::endl;
    ASSERT_NO_THROW(Common::JsonValue::fromString(p));
  }
}

TEST(JsonValue, testBadPatterns) {
  for (const std::string& p : badPatterns) {
    ASSERT_ANY_THROW(Common::JsonValue::fromString(p));
  }
}
