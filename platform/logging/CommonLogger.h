#pragma once

#include <set>
#include <string>

#include "logging/ILogger.h"

namespace Logging {

// Filtering and line composition shared by concrete loggers. A message passes when its level
// is <= the logger's level and its category is not disabled; the composed line ("date time
// LEVEL [category] body", ending with a newline) goes to doLogString.
// Thread-safety: configure (level, categories, pattern) before other threads log through it;
// operator() itself only reads the configuration, so concurrent logging is safe as long as
// doLogString is.
class CommonLogger : public ILogger {
public:
  void operator()(const std::string& category, Level level, boost::posix_time::ptime time,
                  const std::string& body) override;
  virtual void enableCategory(const std::string& category);
  virtual void disableCategory(const std::string& category);
  virtual void setMaxLevel(Level level);

  // Line prefix: %D date, %T time, %L level, %C category; other text is copied.
  void setPattern(const std::string& pattern);
  Level getMaxLevel() const { return logLevel; }

protected:
  explicit CommonLogger(Level level);

  // Writes one composed line. The default drops it (groups forward messages instead).
  virtual void doLogString(const std::string& line);

  // True when a message of this category and level passes the filter.
  bool accepts(const std::string& category, Level level) const;

private:
  std::string formatPrefix(const std::string& category, Level level, boost::posix_time::ptime time) const;

  Level logLevel;
  std::set<std::string> disabledCategories;
  std::string pattern;
};

}  // namespace Logging
