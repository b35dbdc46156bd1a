/*
 * Filters messages and composes each accepted one into a single line. operator() expands the
 * pattern into a prefix, joins it to the body, makes sure of a closing newline and hands the
 * result to the virtual doLogString. Colour tokens stay in the line for that method to deal with.
 */
#include "logging/CommonLogger.h"

#include <array>
#include <cstdio>

namespace Logging {

// Names are seven characters wide so that columns line up; a value outside the table, such as 6,
// gives the unknown text of the same width.
const std::string& levelName(Level level) {
  static const std::array<std::string, 6> names = {"FATAL  ", "ERROR  ", "WARNING",
                                                   "INFO   ", "DEBUG  ", "TRACE  "};
  static const std::string unknown = "LEVEL? ";
  auto index = static_cast<size_t>(level);
  return index < names.size() ? names[index] : unknown;
}

namespace {

// Length of the colour token at the start of body, 0 when it does not start with one.
size_t leadingTokenLength(const std::string& body) {
  if (body.empty() || body[0] != ILogger::COLOR_DELIMETER) {
    return 0;
  }
  // The search starts at 1 to pass over the opening delimiter. For delimiter, "red", delimiter, it
  // finds index 4 and the length is 5; an unclosed delimiter counts as ordinary text.
  size_t close = body.find(ILogger::COLOR_DELIMETER, 1);
  return close == std::string::npos ? 0 : close + 1;
}

}  // namespace

CommonLogger::CommonLogger(Level level) : logLevel(level), pattern("%D %T %L [%C] ") {}

void CommonLogger::operator()(const std::string& category, Level level, boost::posix_time::ptime time,
                              const std::string& body) {
  if (!accepts(category, level)) {
    return;
  }
  // A leading colour token colours the whole line, prefix included.
  size_t tokenLength = leadingTokenLength(body);
  // With the pattern "%L " and a body of token plus "hi", the line becomes token, "INFO   ", a
  // space, "hi" and a newline.
  std::string line = body.substr(0, tokenLength);
  line += formatPrefix(category, level, time);
  line.append(body, tokenLength, std::string::npos);
  if (line.empty() || line.back() != '\n') {
    line += '\n';
  }
  doLogString(line);
}

void CommonLogger::enableCategory(const std::string& category) {
  disabledCategories.erase(category);
}

void CommonLogger::disableCategory(const std::string& category) {
  disabledCategories.insert(category);
}

void CommonLogger::setMaxLevel(Level level) {
  logLevel = level;
}

void CommonLogger::setPattern(const std::string& newPattern) {
  pattern = newPattern;
}

void CommonLogger::doLogString(const std::string&) {}

bool CommonLogger::accepts(const std::string& category, Level level) const {
  // Larger values are more verbose: a logger at INFO (3) takes WARNING (2) and refuses DEBUGGING
  // (4).
  return level <= logLevel && disabledCategories.count(category) == 0;
}

std::string CommonLogger::formatPrefix(const std::string& category, Level level,
                                       boost::posix_time::ptime time) const {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // A '%' that ends the pattern has no field letter and is copied as it is.
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      out += pattern[i];
      continue;
    }
    char field = pattern[++i];
    char buffer[32];
    if (field == 'D' || field == 'T') {
      // Special values such as not_a_date_time have no calendar fields to print.
      if (time.is_special()) {
        out += "-";
        continue;
      }
      if (field == 'D') {
        auto date = time.date();
        std::snprintf(buffer, sizeof(buffer), "%04d-%02d-%02d", static_cast<int>(date.year()),
                      static_cast<int>(date.month()), static_cast<int>(date.day()));
      } else {
        auto day = time.time_of_day();
        // The fraction is in ticks, microseconds in Boost's default configuration: 345 ticks print
        // as ".000345". The modulo keeps it to six digits.
        std::snprintf(buffer, sizeof(buffer), "%02d:%02d:%02d.%06d", static_cast<int>(day.hours()),
                      static_cast<int>(day.minutes()), static_cast<int>(day.seconds()),
                      static_cast<int>(day.fractional_seconds() % 1000000));
      }
      out += buffer;
    } else if (field == 'L') {
      out += levelName(level);
    } else if (field == 'C') {
      out += category;
    } else {
      // Unknown fields are copied whole, so "%%" prints both signs.
      out += '%';
      out += field;
    }
  }
  return out;
}

}  // namespace Logging
