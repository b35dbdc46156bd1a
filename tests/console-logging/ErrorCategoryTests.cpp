// Every code of the six error categories and its message, and the values outside the tables.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "Errors/BlockchainExplorerErrors.h"
#include "Errors/HttpParserErrors.h"
#include "Errors/InProcessNodeErrors.h"
#include "Errors/NodeErrors.h"
#include "Errors/WalletErrors.h"
#include "Errors/WalletServiceErrors.h"

using namespace Quorvel::error;

namespace {

// One expected message. The category is held by address, which is also its identity: the standard
// library compares categories by address, not by name.
struct Row {
  const std::error_category* category;
  int code;
  const char* message;
};

// The codes are written as plain numbers, so inserting or reordering an enumerator shows up here
// as a wrong message. The same number means different things in different categories, and several
// texts occur in more than one of them, so a row is identified by category and code together.
const Row rows[] = {
    {&WalletErrorCategory::INSTANCE, 1, "Object was not initialized"},
    {&WalletErrorCategory::INSTANCE, 2, "The object is already initialized"},
    {&WalletErrorCategory::INSTANCE, 3,
     "The wallet is in wrong state (maybe loading or saving), try again later"},
    {&WalletErrorCategory::INSTANCE, 4, "The password is wrong"},
    {&WalletErrorCategory::INSTANCE, 5, "Internal error occurred"},
    {&WalletErrorCategory::INSTANCE, 6, "MixIn count is too big"},
    {&WalletErrorCategory::INSTANCE, 7, "Bad address"},
    {&WalletErrorCategory::INSTANCE, 8, "Transaction size is too big"},
    {&WalletErrorCategory::INSTANCE, 9, "Wrong amount"},
    {&WalletErrorCategory::INSTANCE, 10, "Sum overflow"},
    {&WalletErrorCategory::INSTANCE, 11, "The destination is empty"},
    {&WalletErrorCategory::INSTANCE, 12, "Impossible to cancel transaction"},
    {&WalletErrorCategory::INSTANCE, 13, "Unknown error"},
    {&WalletErrorCategory::INSTANCE, 14, "The operation you've requested has been cancelled"},
    {&WalletErrorCategory::INSTANCE, 15, "Transaction transfer impossible"},
    {&WalletErrorCategory::INSTANCE, 16, "Wrong version"},
    {&WalletErrorCategory::INSTANCE, 17, "Transaction fee is too small"},
    {&WalletErrorCategory::INSTANCE, 18, "Cannot generate new key"},
    {&WalletErrorCategory::INSTANCE, 19, "Index is out of range"},
    {&WalletErrorCategory::INSTANCE, 20, "Address already exists"},
    {&WalletErrorCategory::INSTANCE, 21, "The wallet is in tracking mode"},
    {&WalletErrorCategory::INSTANCE, 22, "Wrong parameters passed"},
    {&WalletErrorCategory::INSTANCE, 23, "Object not found"},
    {&WalletErrorCategory::INSTANCE, 24, "Requested wallet not found"},
    {&WalletErrorCategory::INSTANCE, 25, "Change address required"},
    {&WalletErrorCategory::INSTANCE, 26, "Change address not found"},
    {&WalletErrorCategory::INSTANCE, 27, "Deposit term is too small"},
    {&WalletErrorCategory::INSTANCE, 28, "Deposit term is too big"},
    {&WalletErrorCategory::INSTANCE, 29, "Deposit amount is too small"},
    {&WalletErrorCategory::INSTANCE, 30, "Deposit doesn't exist"},
    {&WalletErrorCategory::INSTANCE, 31, "Deposit is locked"},
    {&NodeErrorCategory::INSTANCE, 1, "Object was not initialized"},
    {&NodeErrorCategory::INSTANCE, 2, "Object has been already initialized"},
    {&NodeErrorCategory::INSTANCE, 3, "Network error"},
    {&NodeErrorCategory::INSTANCE, 4, "Node is busy"},
    {&NodeErrorCategory::INSTANCE, 5, "Internal node error"},
    {&NodeErrorCategory::INSTANCE, 6, "Error in request parameters"},
    {&NodeErrorCategory::INSTANCE, 7, "Can't connect to daemon"},
    {&InProcessNodeErrorCategory::INSTANCE, 1, "Object was not initialized"},
    {&InProcessNodeErrorCategory::INSTANCE, 2, "Object has been already initialized"},
    {&InProcessNodeErrorCategory::INSTANCE, 3, "Network error"},
    {&InProcessNodeErrorCategory::INSTANCE, 4, "Node is busy"},
    {&InProcessNodeErrorCategory::INSTANCE, 5, "Internal node error"},
    {&InProcessNodeErrorCategory::INSTANCE, 6, "Error in request parameters"},
    {&InProcessNodeErrorCategory::INSTANCE, 7, "Unknown error"},
    {&BlockchainExplorerErrorCategory::INSTANCE, 1, "Object was not initialized"},
    {&BlockchainExplorerErrorCategory::INSTANCE, 2, "Object has been already initialized"},
    {&BlockchainExplorerErrorCategory::INSTANCE, 3, "Internal error"},
    {&BlockchainExplorerErrorCategory::INSTANCE, 4, "Error in request parameters"},
    {&HttpParserErrorCategory::INSTANCE, 1, "The stream is not good"},
    {&HttpParserErrorCategory::INSTANCE, 2, "The stream is ended"},
    {&HttpParserErrorCategory::INSTANCE, 3, "Unexpected symbol"},
    {&HttpParserErrorCategory::INSTANCE, 4, "The header name is empty"},
    {&WalletServiceErrorCategory::INSTANCE, 1, "Wrong key format"},
    {&WalletServiceErrorCategory::INSTANCE, 2, "Wrong payment id format"},
    {&WalletServiceErrorCategory::INSTANCE, 3, "Wrong block id format"},
    {&WalletServiceErrorCategory::INSTANCE, 4, "Requested object not found"},
};

// The limits of one category. Valid codes start at 1, and lastCode is the highest one whose
// message differs from the fallback text for unknown values.
struct Category {
  const std::error_category* category;
  const char* name;
  int lastCode;
};

// Must be kept in step with the rows above: when a category gains a code with a message of its
// own, lastCode has to rise too, or the check of lastCode + 1 fails. InProcessNodeErrorCategory
// stops at 6 because its code 7 reads "Unknown error", the same text as a value outside the table.
const Category categories[] = {
    {&WalletErrorCategory::INSTANCE, "WalletErrorCategory", 31},
    {&NodeErrorCategory::INSTANCE, "NodeErrorCategory", 7},
    {&InProcessNodeErrorCategory::INSTANCE, "InProcessNodeErrorCategory", 6},
    {&BlockchainExplorerErrorCategory::INSTANCE, "BlockchainExplorerErrorCategory", 4},
    {&HttpParserErrorCategory::INSTANCE, "HttpParserErrorCategory", 4},
    {&WalletServiceErrorCategory::INSTANCE, "WalletServiceErrorCategory", 4},
};

}  // namespace

TEST(ErrorCategories, EveryCodeHasItsMessage) {
  for (const Row& row : rows) {
    // Goes through std::error_code, the way callers see a message: message() passes the number on
    // to the category's virtual message(int).
    std::error_code ec(row.code, *row.category);
    // The message is a std::string, so this compares text and not pointers. The category's name
    // and the code are added because the macro alone would not tell which row failed.
    EXPECT_EQ(row.message, ec.message()) << row.category->name() << " " << row.code;
  }
}

TEST(ErrorCategories, ValuesOutsideTheTablesAreUnknown) {
  for (const Category& c : categories) {
    SCOPED_TRACE(c.name);
    // name() returns a plain C string, so the contents are compared with STREQ; EXPECT_EQ would
    // compare the two addresses.
    EXPECT_STREQ(c.name, c.category->name());
    // Both neighbours of the valid range and the extremes of int. For the wallet category that is
    // 0, -1, 32, 1000 and the two limits. Zero usually stands for success in an error_code, but
    // these categories have no text for it. The extremes would expose a lookup that indexes
    // without checking both ends.
    for (int code :
         {0, -1, c.lastCode + 1, 1000, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()}) {
      EXPECT_EQ("Unknown error", c.category->message(code)) << code;
    }
  }
  // A code within 1..31 that shares the fallback text, so the message alone cannot show whether a
  // code is known.
  EXPECT_EQ("Unknown error", WalletErrorCategory::INSTANCE.message(13));
}

TEST(ErrorCategories, SameNumberReadsDifferentlyPerCategory) {
  // The number 4 would read "Node is busy" in NodeErrorCategory. Code that hands on an error must
  // therefore keep the category with the value, never the bare number.
  std::error_code wrongPassword(4, WalletErrorCategory::INSTANCE);
  EXPECT_EQ("The password is wrong", wrongPassword.message());
  EXPECT_STREQ("WalletErrorCategory", wrongPassword.category().name());
  EXPECT_EQ("Object has been already initialized", std::error_code(2, NodeErrorCategory::INSTANCE).message());
  EXPECT_EQ("The object is already initialized", std::error_code(2, WalletErrorCategory::INSTANCE).message());
}

TEST(ErrorCategories, ConditionsStayInTheirOwnCategory) {
  for (const Category& c : categories) {
    SCOPED_TRACE(c.name);
    // The default condition is the same number in the same category. 5 is past the last code of
    // the three smallest categories, which does not matter: conditions are built from any value,
    // with no look at the messages.
    std::error_condition condition = c.category->default_error_condition(5);
    EXPECT_EQ(std::error_condition(5, *c.category), condition);
    // Comparing a code with a condition asks the categories whether the two are equivalent, which
    // by default means an equal value and the same category.
    EXPECT_TRUE(std::error_code(5, *c.category) == condition);
    // io_error belongs to the generic category, and on Linux its value is also 5. The inequality
    // shows that a shared number is not enough and that no category maps its codes to system
    // errors.
    EXPECT_FALSE(std::error_code(5, *c.category) == std::errc::io_error);
    for (const Category& other : categories) {
      // Skips the category itself, for which both comparisons below would give the opposite
      // result. The rest covers each pair of the six in both directions, 30 in all, so an
      // asymmetric comparison would show up.
      if (other.category != c.category) {
        EXPECT_FALSE(std::error_code(5, *other.category) == condition) << other.name;
        EXPECT_NE(std::error_code(5, *other.category), std::error_code(5, *c.category));
      }
    }
  }
}
