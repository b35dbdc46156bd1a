#pragma once

#include <mutex>
#include <string>

#include "logging/CommonLogger.h"

namespace Logging {

// Writes each log line to standard output, turning colour tokens into terminal colours
// (unknown tokens select the default colour). A line that changed the colour ends with a
// reset. Thread-safe: lines of one logger never interleave; does not flush std::cout.
class ConsoleLogger : public CommonLogger {
public:
  explicit ConsoleLogger(Level level = DEBUGGING);

protected:
  void doLogString(const std::string& line) override;

private:
  std::mutex mutex;
};

}  // namespace Logging
