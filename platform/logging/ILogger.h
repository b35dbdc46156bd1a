#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <string>

namespace Logging {

// Message severity; a logger passes a message when its level is <= the logger's level.
enum Level { FATAL = 0, ERROR = 1, WARNING = 2, INFO = 3, DEBUGGING = 4, TRACE = 5 };

// Colour tokens. Each is COLOR_DELIMETER, a name without the delimiter, COLOR_DELIMETER.
// Log text may embed them anywhere; the console logger turns them into terminal colours and
// the stream logger drops them. Inline so they are initialised before any static object of a
// unit that includes this header.
inline constexpr char COLOR_DELIMETER_VALUE = '\x1F';
inline const std::string DEFAULT =
    "\x1F"
    "default"
    "\x1F";
inline const std::string BLUE =
    "\x1F"
    "blue"
    "\x1F";
inline const std::string GREEN =
    "\x1F"
    "green"
    "\x1F";
inline const std::string RED =
    "\x1F"
    "red"
    "\x1F";
inline const std::string YELLOW =
    "\x1F"
    "yellow"
    "\x1F";
inline const std::string WHITE =
    "\x1F"
    "white"
    "\x1F";
inline const std::string CYAN =
    "\x1F"
    "cyan"
    "\x1F";
inline const std::string MAGENTA =
    "\x1F"
    "magenta"
    "\x1F";
inline const std::string BRIGHT_BLUE =
    "\x1F"
    "bright_blue"
    "\x1F";
inline const std::string BRIGHT_GREEN =
    "\x1F"
    "bright_green"
    "\x1F";
inline const std::string BRIGHT_RED =
    "\x1F"
    "bright_red"
    "\x1F";
inline const std::string BRIGHT_YELLOW =
    "\x1F"
    "bright_yellow"
    "\x1F";
inline const std::string BRIGHT_WHITE =
    "\x1F"
    "bright_white"
    "\x1F";
inline const std::string BRIGHT_CYAN =
    "\x1F"
    "bright_cyan"
    "\x1F";
inline const std::string BRIGHT_MAGENTA =
    "\x1F"
    "bright_magenta"
    "\x1F";

// The entry point of every logger. Implementations say whether they are thread-safe.
// The destructor is virtual so a logger owned through this interface is destroyed whole.
class ILogger {
public:
  static constexpr char COLOR_DELIMETER = COLOR_DELIMETER_VALUE;

  virtual ~ILogger() {}

  // One finished message: category, level, time of the message, body (may hold colour tokens).
  virtual void operator()(const std::string& category, Level level, boost::posix_time::ptime time,
                          const std::string& body) = 0;
};

// The fixed-width name of a level as it appears in composed lines ("ERROR  ").
const std::string& levelName(Level level);

}  // namespace Logging
