/*
 * Runs the LoggerGroup operations under one mutex. It stays held while the loggers work, so they
 * get one message at a time; they must not log to or reconfigure this manager from inside a call,
 * because the mutex is not recursive.
 */
#include "logging/LoggerManager.h"

namespace Logging {

LoggerManager::LoggerManager(Level level) : LoggerGroup(level) {}

void LoggerManager::addOwnedLogger(std::unique_ptr<ILogger> logger) {
  std::lock_guard<std::mutex> lock(mutex);
  // The raw pointer is taken before the move below empties `logger`.
  loggers.push_back(logger.get());
  owned.push_back(std::move(logger));
}

void LoggerManager::clear() {
  std::lock_guard<std::mutex> lock(mutex);
  // Pointers go before the objects they refer to, both under one lock.
  loggers.clear();
  owned.clear();
}

void LoggerManager::addLogger(ILogger& logger) {
  std::lock_guard<std::mutex> lock(mutex);
  LoggerGroup::addLogger(logger);
}

void LoggerManager::removeLogger(ILogger& logger) {
  std::lock_guard<std::mutex> lock(mutex);
  // An owned logger only stops receiving here; it is destroyed by clear() or with the manager.
  LoggerGroup::removeLogger(logger);
}

void LoggerManager::operator()(const std::string& category, Level level, boost::posix_time::ptime time,
                               const std::string& body) {
  std::lock_guard<std::mutex> lock(mutex);
  LoggerGroup::operator()(category, level, time, body);
}

void LoggerManager::enableCategory(const std::string& category) {
  std::lock_guard<std::mutex> lock(mutex);
  LoggerGroup::enableCategory(category);
}

void LoggerManager::disableCategory(const std::string& category) {
  std::lock_guard<std::mutex> lock(mutex);
  LoggerGroup::disableCategory(category);
}

void LoggerManager::setMaxLevel(Level level) {
  std::lock_guard<std::mutex> lock(mutex);
  LoggerGroup::setMaxLevel(level);
}

}  // namespace Logging
