/*
 * Writes a line to standard error when its level reaches the threshold, which starts at INFO and
 * can be changed by the environment or a setter.
 */
#include "functional-harness/CLogger.h"

#include <cstdio>
#include <cstdlib>

CLogger& CLogger::Instance() {
  static CLogger instance;
  return instance;
}

// QUORVEL_HARNESS_LOG_LEVEL lowers the threshold for a run that needs the trace lines.
CLogger::CLogger() : level(INFO) {
  if (const char* value = std::getenv("QUORVEL_HARNESS_LOG_LEVEL")) {
    // Text that is not a number gives 0, which is DEBUG, the lowest named level.
    level = std::atoi(value);
  }
}

void CLogger::setThreshold(int value) {
  std::lock_guard<std::mutex> lock(mutex);
  level = value;
}

void CLogger::Log(const std::string& text, int lineLevel, int context) {
  std::lock_guard<std::mutex> lock(mutex);
  if (lineLevel < level) {
    return;
  }
  if (context != 0) {
    std::fprintf(stderr, "[harness %d] [%d] %s\n", lineLevel, context, text.c_str());
  } else {
    std::fprintf(stderr, "[harness %d] %s\n", lineLevel, text.c_str());
  }
  std::fflush(stderr);
}
