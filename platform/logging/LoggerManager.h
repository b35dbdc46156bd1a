#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "logging/LoggerGroup.h"

namespace Logging {

// A logger group that owns its loggers and may be reconfigured while other threads log:
// every message and every change takes the manager's mutex.
class LoggerManager : public LoggerGroup {
public:
  explicit LoggerManager(Level level = TRACE);

  // Takes ownership of the logger and forwards messages to it from now on.
  void addOwnedLogger(std::unique_ptr<ILogger> logger);
  // Removes and destroys every owned logger; loggers added by reference are only forgotten.
  void clear();

  // Loggers added by reference are not owned; the change takes the mutex like every other.
  void addLogger(ILogger& logger) override;
  void removeLogger(ILogger& logger) override;

  void operator()(const std::string& category, Level level, boost::posix_time::ptime time,
                  const std::string& body) override;
  void enableCategory(const std::string& category) override;
  void disableCategory(const std::string& category) override;
  void setMaxLevel(Level level) override;

private:
  std::mutex mutex;
  std::vector<std::unique_ptr<ILogger>> owned;
};

}  // namespace Logging
