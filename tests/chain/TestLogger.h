#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "logging/ILogger.h"

namespace ChainTests {

// Keeps every message (level and body, colour tokens included) for assertions.
class RecordingLogger : public Logging::ILogger {
public:
  struct Entry {
    std::string category;
    Logging::Level level;
    std::string body;
  };

  void operator()(const std::string& category, Logging::Level level, boost::posix_time::ptime,
                  const std::string& body) override {
    std::lock_guard<std::mutex> lock(mutex);
    entries.push_back(Entry{category, level, body});
  }

  std::vector<Entry> take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Entry> result;
    result.swap(entries);
    return result;
  }

  // True when some message body contains the text.
  bool contains(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& e : entries) {
      if (e.body.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

private:
  std::mutex mutex;
  std::vector<Entry> entries;
};

}  // namespace ChainTests
