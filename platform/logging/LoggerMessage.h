#pragma once

#include <ostream>
#include <sstream>
#include <string>

#include "logging/ILogger.h"

namespace Logging {

// A stream that collects one message and hands it to the logger's entry when destroyed.
// The body starts with the colour token given at construction. The logger must outlive the
// message. A message is used by one thread.
class LoggerMessage : public std::ostream {
public:
  LoggerMessage(ILogger& logger, const std::string& category, Level level, const std::string& color);
  LoggerMessage(LoggerMessage&& other);
  LoggerMessage(const LoggerMessage&) = delete;
  LoggerMessage& operator=(const LoggerMessage&) = delete;
  LoggerMessage& operator=(LoggerMessage&&) = delete;

  // Delivers the text, if any was written. A logger that throws here cannot report to the
  // caller (destructors let nothing out), so the message is then lost.
  ~LoggerMessage() override;

private:
  std::stringbuf buffer;
  ILogger* logger;
  std::string category;
  Level level;
  boost::posix_time::ptime time;
  size_t colorLength;
};

}  // namespace Logging
