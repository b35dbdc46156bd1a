/*
 * Passes a message on unchanged once the group's own filter accepts it; a receiver's filter can
 * only narrow that further.
 */
#include "logging/LoggerGroup.h"

#include <algorithm>

namespace Logging {

LoggerGroup::LoggerGroup(Level level) : CommonLogger(level) {}

void LoggerGroup::addLogger(ILogger& logger) {
  loggers.push_back(&logger);
}

void LoggerGroup::removeLogger(ILogger& logger) {
  // Drops every entry for this logger; one added twice received each message twice.
  loggers.erase(std::remove(loggers.begin(), loggers.end(), &logger), loggers.end());
}

void LoggerGroup::operator()(const std::string& category, Level level, boost::posix_time::ptime time,
                             const std::string& body) {
  if (!accepts(category, level)) {
    return;
  }
  for (ILogger* logger : loggers) {
    (*logger)(category, level, time, body);
  }
}

}  // namespace Logging
