/*
 * Keeps the logger's address, so handles stay assignable, and gives it with the category to each
 * message started.
 */
#include "Logging/LoggerRef.h"

namespace Logging {

LoggerRef::LoggerRef(ILogger& logger, const std::string& category) : logger(&logger), category(category) {}

LoggerMessage LoggerRef::operator()(Level level, const std::string& color) const {
  return LoggerMessage(*logger, category, level, color);
}

}  // namespace Logging
