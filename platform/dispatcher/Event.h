#pragma once

namespace System {

class Dispatcher;
struct NativeContext;

// A flag on one dispatcher that contexts can wait for. Starts cleared. Not copyable; movable only
// while no context waits on it. All calls on the dispatcher's thread.
class Event {
public:
  Event();  // unbound; only assignment from a bound event makes it usable
  explicit Event(Dispatcher& dispatcher);
  Event(const Event&) = delete;
  Event(Event&& other) noexcept;
  // REQUIRES: no context waits on the event.
  ~Event();
  Event& operator=(const Event&) = delete;
  Event& operator=(Event&& other) noexcept;

  bool get() const { return state; }
  void clear() { state = false; }
  // Sets the flag and makes every waiter runnable in the order they began waiting; no switch.
  void set();
  // Returns at once when set (without clearing it); otherwise suspends the caller until set.
  // Throws InterruptedException when the caller is interrupted before or while it waits.
  void wait();

  struct Waiter;

private:
  Dispatcher* dispatcher;
  bool state = false;
  Waiter* first = nullptr;
  Waiter* last = nullptr;
};

}  // namespace System
