// The head of System::errorMessage's text.
#include <gtest/gtest.h>

#include <string>

#include "dispatcher/ErrorMessage.h"

using namespace System;

TEST(ErrorMessageTests, testErrorMessage) {
  auto msg = errorMessage(100);
  ASSERT_EQ(msg.substr(0, 12), "result=100, ");
}
