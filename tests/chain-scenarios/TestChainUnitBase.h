#pragma once

// The event vector of a chain scenario and the base every scenario class derives from.
//
// A scenario describes a blockchain history as a vector of events; the scenario driver
// replays it into a fresh node core (the first event, always a block, starts the core's
// main chain) and runs each callback entry through verify() at its place in the vector.
// Scenario classes derive publicly from test_chain_unit_base; the driver finds their
// generate() and optional verification-context hooks at compile time, so nothing here is
// virtual. Single-threaded.

#include <boost/variant.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Logging/ConsoleLogger.h"
#include "chain/Account.h"
#include "chain/ChainTypes.h"
#include "chain/Currency.h"

namespace Quorvel {
class core;
}

// The name of the callback to run at this point of the replay.
struct callback_entry {
  std::string callback_name;
};

// A record already in its compact form (no scenario of the catalogue makes one).
template <typename T>
struct serialized_object {
  serialized_object() = default;
  explicit serialized_object(const Quorvel::BinaryArray& bytes) : data(bytes) {}
  Quorvel::BinaryArray data;
};

// A replay setting for the events that follow it. Mask set_txs_kept_by_block: while the
// flag is set, the core takes a transaction whose inputs are already spent into its pool.
struct event_visitor_settings {
  enum { set_txs_kept_by_block = 1 };

  event_visitor_settings(int32_t settingMask = 0, bool settingFlag = false)
      : mask(settingMask), flag(settingFlag) {}

  int32_t mask;
  bool flag;
};

// Kind numbers are the positions: 0 block, 1 transaction, 2 account, 3 callback entry,
// 4 serialized block, 5 serialized transaction, 6 replay setting.
typedef boost::variant<Quorvel::Block, Quorvel::Transaction, Quorvel::AccountBase, callback_entry,
                       serialized_object<Quorvel::Block>, serialized_object<Quorvel::Transaction>,
                       event_visitor_settings>
    chain_event;

// Called with (the core, the event index of the callback entry, the whole vector); true
// when the check held.
typedef std::function<bool(Quorvel::core&, size_t, const std::vector<chain_event>&)> chain_callback;

class test_chain_unit_base {
public:
  // Console logger of level 4, the default currency, no callbacks. Throws
  // std::runtime_error "Failed to initialize currency object" when the currency fails.
  test_chain_unit_base();

  const Quorvel::Currency& currency() const { return m_currency; }

  // Stores the callback under `name`, replacing one stored before under the same name.
  void register_callback(const std::string& name, chain_callback callback);

  // Runs the callback stored under exactly `name` with (core, eventIndex, events) and
  // returns its result; its exceptions propagate. No such callback: prints
  // "Failed to find callback <name>" in bright red and returns false.
  bool verify(const std::string& name, Quorvel::core& c, size_t eventIndex,
              const std::vector<chain_event>& events);

protected:
  // Mutable: the const generate() of most scenarios hands it to transaction builders.
  mutable Logging::ConsoleLogger m_logger;
  Quorvel::Currency m_currency;

private:
  std::map<std::string, chain_callback> m_callbacks;
};

// Registers this->METHOD under the name "METHOD" (from a scenario's constructor).
#define REGISTER_CALLBACK_METHOD(CLASS, METHOD)                                                           \
  register_callback(#METHOD,                                                                              \
                    [this](Quorvel::core& c, size_t eventIndex, const std::vector<chain_event>& events) { \
                      return this->CLASS::METHOD(c, eventIndex, events);                                  \
                    })
