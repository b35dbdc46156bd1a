/*
 * Copies a line to the stream character by character, with a flag that each colour delimiter
 * flips.
 */
#include "Logging/StreamLogger.h"

namespace Logging {

StreamLogger::StreamLogger(Level level) : CommonLogger(level), stream(nullptr) {}

StreamLogger::StreamLogger(std::ostream& stream, Level level) : CommonLogger(level), stream(&stream) {}

void StreamLogger::attachToStream(std::ostream& newStream) {
  stream = &newStream;
}

void StreamLogger::doLogString(const std::string& line) {
  if (stream == nullptr || !stream->good()) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex);
  bool printing = true;
  for (char c : line) {
    if (c == ILogger::COLOR_DELIMETER) {
      // Delimiters themselves are not written; after an unpaired one, the rest of the line is
      // dropped.
      printing = !printing;
    } else if (printing) {
      stream->put(c);
    }
  }
  stream->flush();
}

}  // namespace Logging
