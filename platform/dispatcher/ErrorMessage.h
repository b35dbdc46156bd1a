#pragma once

#include <string>

namespace System {

// "result=<code>, " followed by the text of the code: strerror for system error numbers
// (positive), gai_strerror for name-lookup codes (negative on this platform).
std::string errorMessage(int code);
// errorMessage of the calling thread's errno.
std::string lastErrorMessage();

}  // namespace System
