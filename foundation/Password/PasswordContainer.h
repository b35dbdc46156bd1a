#pragma once

#include <string>

namespace Tools {

// Holds a password and wipes the memory that held it (the string's whole capacity) when it
// is cleared, replaced, moved from or destroyed. Not copyable.
// Not thread-safe: reading owns descriptor 0's terminal settings and the standard streams.
class PasswordContainer {
public:
  static const size_t max_password_size = 1024;

  PasswordContainer();
  // Takes the password over and wipes the caller's string.
  explicit PasswordContainer(std::string&& password);
  // Takes over the other's password; the other is left empty and wiped.
  PasswordContainer(PasswordContainer&& other);
  ~PasswordContainer();

  PasswordContainer(const PasswordContainer&) = delete;
  PasswordContainer& operator=(const PasswordContainer&) = delete;
  PasswordContainer& operator=(PasswordContainer&&) = delete;

  void clear();
  bool empty() const { return m_empty; }
  const std::string& password() const { return m_password; }

  // Wipes any held password and reads a new one: on a terminal with the prompt "password: ",
  // no echo and a star per character; otherwise one line of standard input. At most
  // max_password_size characters. False (container empty) on failure.
  bool read_password();
  // Terminal mode; the terminal settings are restored whatever way reading ends.
  bool read_from_tty();
  // Piped mode: up to a newline, a carriage return or the end of input.
  bool read_from_file();

private:
  bool m_empty;
  std::string m_password;
};

}  // namespace Tools
