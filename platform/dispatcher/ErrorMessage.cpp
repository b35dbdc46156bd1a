#include "dispatcher/ErrorMessage.h"

#include <netdb.h>
#include <string.h>

#include <cerrno>

namespace System {

std::string errorMessage(int code) {
  std::string text = "result=" + std::to_string(code) + ", ";
  if (code < 0) {
    text += ::gai_strerror(code);
  } else {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in the buffer.
    text += ::strerror_r(code, buffer, sizeof(buffer));
  }
  return text;
}

std::string lastErrorMessage() {
  return errorMessage(errno);
}

}  // namespace System
