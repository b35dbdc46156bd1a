#pragma once

#include <mutex>
#include <ostream>
#include <string>

#include "logging/CommonLogger.h"

namespace Logging {

// Writes each log line to an attached stream (not owned; it must outlive the logger or be
// replaced), dropping every stretch between two colour delimiters, and flushes per line.
// Lines are dropped while nothing is attached or the stream is not good. Thread-safe for
// logging; attach the stream before other threads log.
class StreamLogger : public CommonLogger {
public:
  explicit StreamLogger(Level level = DEBUGGING);
  StreamLogger(std::ostream& stream, Level level = DEBUGGING);

  void attachToStream(std::ostream& stream);

protected:
  void doLogString(const std::string& line) override;

private:
  std::ostream* stream;
  std::mutex mutex;
};

}  // namespace Logging
