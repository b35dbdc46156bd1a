#pragma once

#include <string>

#include "logging/LoggerMessage.h"

namespace Logging {

// A logger plus a category: the handle through which units start log messages. A copyable
// value; the logger is not owned and must outlive every copy.
class LoggerRef {
public:
  LoggerRef(ILogger& logger, const std::string& category);

  // Starts a message; stream text into the returned temporary, which delivers it when the
  // full expression ends: logger(ERROR, BRIGHT_RED) << "failed: " << reason;
  LoggerMessage operator()(Level level = INFO, const std::string& color = DEFAULT) const;

  ILogger& getLogger() const { return *logger; }

private:
  ILogger* logger;
  std::string category;
};

}  // namespace Logging
