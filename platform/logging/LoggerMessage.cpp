/*
 * Gathers streamed text and sends it to the logger as one message on destruction. The buffer
 * starts with the colour token, and opening it at the end makes text follow the token, not
 * overwrite it.
 */
#include "logging/LoggerMessage.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace Logging {

LoggerMessage::LoggerMessage(ILogger& logger, const std::string& category, Level level,
                             const std::string& color)
    : std::ostream(nullptr),
      buffer(color, std::ios_base::out | std::ios_base::ate),
      logger(&logger),
      category(category),
      level(level),
      time(boost::posix_time::microsec_clock::local_time()),
      colorLength(color.size()) {
  // The base is built before `buffer`, so it starts on null; this call also clears the resulting
  // bad state.
  rdbuf(&buffer);
}

LoggerMessage::LoggerMessage(LoggerMessage&& other)
    : std::ostream(nullptr),
      buffer(std::move(other.buffer)),
      logger(other.logger),
      category(std::move(other.category)),
      level(other.level),
      time(other.time),
      colorLength(other.colorLength) {
  rdbuf(&buffer);
  // Leaves only the new object to send the message.
  other.logger = nullptr;
}

LoggerMessage::~LoggerMessage() {
  if (logger == nullptr) {
    return;
  }
  std::string body = buffer.str();
  // Nothing was streamed after the colour.
  if (body.size() <= colorLength) {
    return;
  }
  try {
    (*logger)(category, level, time, body);
  } catch (...) {
    // A destructor cannot throw; a logger that fails (e.g. its mutex) loses this one message.
  }
}

}  // namespace Logging
