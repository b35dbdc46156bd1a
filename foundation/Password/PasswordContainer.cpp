#include "Password/PasswordContainer.h"

#include <stdio.h>
#include <termios.h>
#include <unistd.h>

#include <iostream>

namespace Tools {

namespace {

// Zeroes the string's whole allocation (also bytes past its length) and empties it.
void wipe(std::string& text) {
  if (text.capacity() == 0) {
    return;
  }
  text.resize(text.capacity());
  // volatile so the stores are not dropped as dead before the string is released.
  volatile char* bytes = &text[0];
  for (size_t i = 0; i < text.size(); ++i) {
    bytes[i] = 0;
  }
  text.clear();
}

// Switches descriptor 0 to non-canonical mode without echo for its lifetime.
class RawTerminal {
public:
  RawTerminal() : m_active(tcgetattr(STDIN_FILENO, &m_saved) == 0) {
    if (m_active) {
      termios raw = m_saved;
      raw.c_lflag &= ~(ICANON | ECHO);
      raw.c_cc[VMIN] = 1;
      raw.c_cc[VTIME] = 0;
      tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
  }
  ~RawTerminal() {
    if (m_active) {
      tcsetattr(STDIN_FILENO, TCSANOW, &m_saved);
    }
  }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

private:
  termios m_saved;
  bool m_active;
};

// One character typed on the terminal, read without echo; EOF at the end of input.
int readTerminalChar() {
  RawTerminal raw;
  int c = getchar();
  if (c == EOF) {
    clearerr(stdin);
  }
  return c;
}

}  // namespace

PasswordContainer::PasswordContainer() : m_empty(true) {}

PasswordContainer::PasswordContainer(std::string&& password)
    : m_empty(false), m_password(std::move(password)) {
  // A short string is copied out of the caller's inline buffer, not moved; clear that copy.
  wipe(password);
}

PasswordContainer::PasswordContainer(PasswordContainer&& other)
    : m_empty(other.m_empty), m_password(std::move(other.m_password)) {
  wipe(other.m_password);
  other.m_empty = true;
}

PasswordContainer::~PasswordContainer() {
  clear();
}

void PasswordContainer::clear() {
  wipe(m_password);
  m_empty = true;
}

bool PasswordContainer::read_password() {
  clear();
  bool ok;
  if (isatty(STDIN_FILENO)) {
    std::cout << "password: ";
    ok = read_from_tty();
  } else {
    ok = read_from_file();
  }
  if (!ok) {
    clear();
    return false;
  }
  m_empty = false;
  return true;
}

bool PasswordContainer::read_from_tty() {
  // Room for the longest password up front: growing the string would leave the old
  // allocation, password bytes included, unwiped on the heap.
  m_password.reserve(max_password_size);
  std::cout << std::flush;
  while (m_password.size() < max_password_size) {
    int c = readTerminalChar();
    if (c == EOF) {
      return false;
    }
    if (c == '\n' || c == '\r') {
      std::cout << std::endl;
      return true;
    }
    if (c == 127) {
      if (!m_password.empty()) {
        m_password.back() = '\0';
        m_password.pop_back();
        std::cout << "\b \b" << std::flush;
      }
      continue;
    }
    m_password.push_back(static_cast<char>(c));
    std::cout << '*' << std::flush;
  }
  return true;
}

bool PasswordContainer::read_from_file() {
  m_password.reserve(max_password_size);
  while (m_password.size() < max_password_size) {
    int c = std::cin.get();
    if (c == std::char_traits<char>::eof()) {
      // The end of input ends the password; any other failure is an error.
      return std::cin.eof() && !std::cin.bad();
    }
    if (c == '\n' || c == '\r') {
      break;
    }
    m_password.push_back(static_cast<char>(c));
  }
  return true;
}

}  // namespace Tools
