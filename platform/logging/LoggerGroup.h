#pragma once

#include <vector>

#include "logging/CommonLogger.h"

namespace Logging {

// Forwards every message that passes its own filter to the loggers added to it, in the order
// added. It does not own them: they must outlive the group (or be removed first), and
// destroying the group leaves them intact. Add and remove loggers before other threads log
// (LoggerManager lifts that rule; the two operations are virtual so it can).
class LoggerGroup : public CommonLogger {
public:
  explicit LoggerGroup(Level level = TRACE);

  virtual void addLogger(ILogger& logger);
  virtual void removeLogger(ILogger& logger);
  void operator()(const std::string& category, Level level, boost::posix_time::ptime time,
                  const std::string& body) override;

protected:
  std::vector<ILogger*> loggers;
};

}  // namespace Logging
