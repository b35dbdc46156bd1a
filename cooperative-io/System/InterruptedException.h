#pragma once

#include <exception>

namespace System {

// Thrown by every interruptible cooperative operation (Event::wait, Timer::sleep, TCP read, write,
// accept and connect, name resolution) when its context has been interrupted. Holds nothing; thrown
// by value, caught by reference. Header-only so that the dispatcher core and the cooperative I/O
// units can both use it without depending on each other.
class InterruptedException : public std::exception {
public:
  ~InterruptedException() override = default;
  const char* what() const noexcept override { return "interrupted"; }
};

}  // namespace System
