#pragma once

#include <mutex>
#include <string>

// The harness logger: one process-wide instance writing whole lines to standard error.
// Levels rise with importance (TRACE 1 names an operation, ERROR 4 reports a failure); lines
// below the threshold are dropped. Thread-safe.
class CLogger {
public:
  enum LOG_LEVEL { DEBUG = 0, TRACE = 1, INFO = 2, WARNING = 3, ERROR = 4 };

  static CLogger& Instance();

  // `context` is a caller's tag, 0 for none; a non-zero tag is written before the text.
  void Log(const std::string& text, int level, int context);
  void setThreshold(int level);
  int threshold() const { return level; }

private:
  CLogger();
  std::mutex mutex;
  int level;
};
