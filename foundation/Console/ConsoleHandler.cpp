/*
 * Runs a command loop on lines that the reader thread takes from standard input. Each line is
 * trimmed, split into words and matched by its first word against the handler map, which has no
 * lock of its own. Stopping goes through the reader: once it is stopped, getline returns false,
 * the loop ends and wait can join the handler thread.
 */
#include "Console/ConsoleHandler.h"

#include <iomanip>
#include <iostream>
#include <locale>
#include <sstream>

namespace Common {

namespace {

// Whitespace is what the global locale says it is. The two scans cannot cross, so a blank line
// gives an empty string, which the loop then skips.
std::string trim(const std::string& text) {
  std::locale locale;
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(text[begin], locale)) {
    ++begin;
  }
  while (end > begin && std::isspace(text[end - 1], locale)) {
    --end;
  }
  return text.substr(begin, end - begin);
}

}  // namespace

ConsoleHandler::~ConsoleHandler() {
  // The reader must stop first: a handler thread waiting in getline would otherwise not wake, and
  // the join in wait would hang.
  m_consoleReader.stop();
  wait();
}

void ConsoleHandler::setHandler(const std::string& command, const ConsoleCommandHandler& handler,
                                const std::string& usage) {
  m_handlers[command] = std::make_pair(handler, usage);
}

std::string ConsoleHandler::getUsage() const {
  if (m_handlers.empty()) {
    return std::string();
  }
  size_t maxLength = 0;
  for (const auto& entry : m_handlers) {
    maxLength = std::max(maxLength, entry.first.size());
  }
  std::stringstream usage;
  for (const auto& entry : m_handlers) {
    // std::setw holds for one output only, so it is set again for each name. A longest name of 4
    // characters gives a column 7 wide.
    usage << std::left << std::setw(static_cast<int>(maxLength + 3)) << entry.first << entry.second.second
          << std::endl;
  }
  return usage.str();
}

void ConsoleHandler::start(bool startThread, const std::string& prompt, Console::Color promptColor) {
  // Both prompt fields are set before any thread starts, since the handler thread reads them
  // without a lock.
  m_prompt = prompt;
  m_promptColor = promptColor;
  m_consoleReader.start();
  if (startThread) {
    m_thread = std::thread(&ConsoleHandler::handlerThread, this);
  } else {
    handlerThread();
  }
}

void ConsoleHandler::requestStop() {
  m_consoleReader.stop();
}

void ConsoleHandler::wait() {
  // A handler that calls stop makes the handler thread join itself, which std::thread reports by
  // throwing; the catch turns that into a message.
  try {
    if (m_thread.joinable()) {
      m_thread.join();
    }
  } catch (std::exception& e) {
    std::cerr << "Exception in ConsoleHandler::wait - " << e.what() << std::endl;
  }
}

void ConsoleHandler::stop() {
  requestStop();
  wait();
}

std::vector<std::string> ConsoleHandler::splitCommandLine(const std::string& cmd) {
  std::vector<std::string> args;
  std::string word;
  bool inQuotes = false;
  auto endWord = [&] {
    if (!word.empty()) {
      args.push_back(word);
      word.clear();
    }
  };
  for (char c : cmd) {
    if (c == ' ' && !inQuotes) {
      endWord();
    } else if (c == '"') {
      // A quote ends a word on either side, so set "a b"c gives three words: set, a b and c. With
      // no closing quote, the rest of the line becomes one word.
      endWord();
      inQuotes = !inQuotes;
    } else {
      word += c;
    }
  }
  endWord();
  return args;
}

void ConsoleHandler::handleCommand(const std::string& cmd) {
  runCommand(splitCommandLine(cmd));
}

bool ConsoleHandler::runCommand(const std::vector<std::string>& args) {
  if (args.empty()) {
    return false;
  }
  const std::string& command = args.front();
  auto it = m_handlers.find(command);
  if (it == m_handlers.end()) {
    std::cout << "Unknown command: " << command << std::endl;
    return false;
  }
  std::vector<std::string> commandArgs(args.begin() + 1, args.end());
  it->second.first(commandArgs);
  return true;
}

void ConsoleHandler::handlerThread() {
  for (;;) {
    try {
      handleCommands();
      return;
    } catch (std::exception&) {
      // A failing command must not end the console; the user can go on typing.
    }
  }
}

void ConsoleHandler::handleCommands() {
  std::string line;
  while (!m_consoleReader.stopped()) {
    if (!m_prompt.empty()) {
      if (m_promptColor != Console::Color::Default) {
        Console::setTextColor(m_promptColor);
      }
      // The prompt has no newline, so it is flushed by hand to show before the wait for input.
      std::cout << m_prompt << std::flush;
      if (m_promptColor != Console::Color::Default) {
        Console::setTextColor(Console::Color::Default);
      }
    }
    if (!m_consoleReader.getline(line)) {
      break;
    }
    line = trim(line);
    if (!line.empty()) {
      handleCommand(line);
    }
  }
}

}  // namespace Common
