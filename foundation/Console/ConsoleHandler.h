#pragma once

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Console/AsyncConsoleReader.h"
#include "Console/ConsoleTools.h"

namespace Common {

// An interactive command console: shows a prompt, reads lines from standard input, splits
// each into words (double quotes group words) and runs the handler registered under the
// first word. Register commands before start(); handlers run on the handler thread (or on
// the caller's thread when started without one) and may call requestStop().
class ConsoleHandler {
public:
  typedef std::function<bool(const std::vector<std::string>&)> ConsoleCommandHandler;

  ConsoleHandler() = default;
  // Virtual because handleCommand invites subclasses, which may be owned through this type.
  // Stops and joins both threads. A subclass that overrides handleCommand calls stop() in its
  // own destructor: by the time this one runs, the subclass part is gone while the handler
  // thread may still be calling into it.
  virtual ~ConsoleHandler();

  ConsoleHandler(const ConsoleHandler&) = delete;
  ConsoleHandler& operator=(const ConsoleHandler&) = delete;

  // Registers the command, replacing one of the same name.
  void setHandler(const std::string& command, const ConsoleCommandHandler& handler,
                  const std::string& usage = "");
  // One line per command, in name order: the name padded to the longest name + 3, the usage.
  std::string getUsage() const;

  // Starts reading; with startThread the handler loop runs on a new thread and start
  // returns, otherwise it runs here until the console stops. Colour 0 leaves the prompt plain.
  void start(bool startThread = true, const std::string& prompt = "",
             Console::Color promptColor = Console::Color::Default);
  // Stops the reader; the handler loop then ends on its own.
  void requestStop();
  // Joins the handler thread, if any.
  void wait();
  void stop();

  // Splits the line into words and runs the command.
  virtual void handleCommand(const std::string& cmd);
  // Runs the handler of args[0] with the other words; true if a handler was found (whatever
  // it returned). An unknown command prints "Unknown command: <name>".
  bool runCommand(const std::vector<std::string>& args);

  // The words of a command line: spaces separate words outside double quotes; quotes are
  // dropped and end the current word; empty words are never produced.
  static std::vector<std::string> splitCommandLine(const std::string& cmd);

private:
  void handlerThread();
  void handleCommands();

  std::thread m_thread;
  std::string m_prompt;
  Console::Color m_promptColor = Console::Color::Default;
  std::map<std::string, std::pair<ConsoleCommandHandler, std::string>> m_handlers;
  AsyncConsoleReader m_consoleReader;
};

}  // namespace Common
