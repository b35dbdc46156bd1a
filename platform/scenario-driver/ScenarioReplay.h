#pragma once

// Replay of a scenario's event vector into a node core.
//
// The first event, a block, starts the core's main chain (initWithFirstBlock); it is never
// handed over again and no hook sees event index 0. Every later event, in vector order:
//   block (or serialized block): handed to the core as a block from outside, then to the
//     scenario's check_block_verification_context when it has one;
//   transaction (or serialized transaction): handed to the core's pool with the current
//     "kept by block" setting, then to check_tx_verification_context when it has one,
//     with whether the pool took it (addedToPool);
//   account: nothing;
//   callback entry: the scenario's verify(name, core, index, events);
//   replay setting with mask 1: "kept by block" := flag for the transactions after it
//     (false before any setting).
// The first false ends the replay. Without a hook, an event the core refuses
// (verificationFailed) ends it too: such scenarios expect every event to be accepted.
// Hooks are found at compile time; nothing is virtual. Exceptions propagate.
//
// The core type is a parameter so the replay can be tested against a recording core; it
// needs initWithFirstBlock(const Block&), handle_incoming_block_blob(const BinaryArray&,
// block_verification_context&, bool, bool) and handle_incoming_tx(const BinaryArray&,
// tx_verification_context&, bool).

#include <cstddef>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "chain-scenarios/TestChainUnitBase.h"
#include "core/VerificationContext.h"
#include "scenario-driver/ReplayResult.h"

namespace ScenarioDriver {

template <typename T, typename = void>
struct HasTxHook : std::false_type {};
template <typename T>
struct HasTxHook<T, std::void_t<decltype(std::declval<T&>().check_tx_verification_context(
                        std::declval<const Quorvel::tx_verification_context&>(), std::declval<bool>(),
                        std::declval<size_t>(), std::declval<const Quorvel::Transaction&>()))>>
    : std::true_type {};

template <typename T, typename = void>
struct HasBlockHook : std::false_type {};
template <typename T>
struct HasBlockHook<T, std::void_t<decltype(std::declval<T&>().check_block_verification_context(
                           std::declval<const Quorvel::block_verification_context&>(), std::declval<size_t>(),
                           std::declval<const Quorvel::Block&>()))>> : std::true_type {};

template <typename Scenario, typename Core>
class Replayer {
public:
  // `onEvent` (may be empty) is called with each event index before the event is played.
  Replayer(Scenario& scenario, Core& core, const std::vector<chain_event>& events,
           std::function<void(size_t)> onEvent = std::function<void(size_t)>())
      : m_scenario(scenario), m_core(core), m_events(events), m_onEvent(std::move(onEvent)) {}

  ReplayResult run() {
    if (m_events.empty() || m_events.front().which() != 0) {
      return fail(ReplayResult::NO_EVENT, "the first event is not a block");
    }
    if (!m_core.initWithFirstBlock(boost::get<Quorvel::Block>(m_events.front()))) {
      return fail(0, "the core refused the first block");
    }
    for (size_t i = 1; i < m_events.size(); ++i) {
      if (m_onEvent) {
        m_onEvent(i);
      }
      ReplayResult result = play(i);
      if (!result.passed) {
        return result;
      }
    }
    return ReplayResult();
  }

private:
  static ReplayResult fail(size_t index, std::string reason) {
    ReplayResult result;
    result.passed = false;
    result.eventIndex = index;
    result.reason = std::move(reason);
    return result;
  }

  ReplayResult play(size_t i) {
    const chain_event& event = m_events[i];
    switch (event.which()) {
      case 0: {
        const Quorvel::Block& block = boost::get<Quorvel::Block>(event);
        return playBlock(i, Quorvel::toBinaryArray(block), block);
      }
      case 1: {
        const Quorvel::Transaction& tx = boost::get<Quorvel::Transaction>(event);
        return playTransaction(i, Quorvel::toBinaryArray(tx), tx);
      }
      case 3: {
        const std::string& name = boost::get<callback_entry>(event).callback_name;
        if (!m_scenario.verify(name, m_core, i, m_events)) {
          return fail(i, "callback \"" + name + "\" failed");
        }
        return ReplayResult();
      }
      case 4: {
        // Bytes that do not decode still go to the core; the hook then sees an empty block.
        const Quorvel::BinaryArray& bytes = boost::get<serialized_object<Quorvel::Block>>(event).data;
        Quorvel::Block block;
        if (!Quorvel::fromBinaryArray(block, bytes)) {
          block = Quorvel::Block();
        }
        return playBlock(i, bytes, block);
      }
      case 5: {
        const Quorvel::BinaryArray& bytes = boost::get<serialized_object<Quorvel::Transaction>>(event).data;
        Quorvel::Transaction tx;
        if (!Quorvel::fromBinaryArray(tx, bytes)) {
          tx = Quorvel::Transaction();
        }
        return playTransaction(i, bytes, tx);
      }
      case 6: {
        const event_visitor_settings& settings = boost::get<event_visitor_settings>(event);
        if ((settings.mask & event_visitor_settings::set_txs_kept_by_block) != 0) {
          m_keptByBlock = settings.flag;
        }
        return ReplayResult();
      }
      default:  // accounts: nothing to replay
        return ReplayResult();
    }
  }

  ReplayResult playBlock(size_t i, const Quorvel::BinaryArray& bytes, const Quorvel::Block& block) {
    Quorvel::block_verification_context bvc{};
    m_core.handle_incoming_block_blob(bytes, bvc, false, false);
    if constexpr (HasBlockHook<Scenario>::value) {
      if (!m_scenario.check_block_verification_context(bvc, i, block)) {
        return fail(i, "check_block_verification_context returned false");
      }
    } else {
      (void)block;
      if (bvc.verificationFailed) {
        return fail(i, "the core refused the block");
      }
    }
    return ReplayResult();
  }

  ReplayResult playTransaction(size_t i, const Quorvel::BinaryArray& bytes, const Quorvel::Transaction& tx) {
    Quorvel::tx_verification_context tvc{};
    m_core.handle_incoming_tx(bytes, tvc, m_keptByBlock);
    if constexpr (HasTxHook<Scenario>::value) {
      if (!m_scenario.check_tx_verification_context(tvc, tvc.addedToPool, i, tx)) {
        return fail(i, "check_tx_verification_context returned false");
      }
    } else {
      (void)tx;
      if (tvc.verificationFailed) {
        return fail(i, "the core refused the transaction");
      }
    }
    return ReplayResult();
  }

  Scenario& m_scenario;
  Core& m_core;
  const std::vector<chain_event>& m_events;
  std::function<void(size_t)> m_onEvent;
  bool m_keptByBlock = false;
};

// Plays `events` into `core` (see the file comment).
template <typename Scenario, typename Core>
ReplayResult replay(Scenario& scenario, Core& core, const std::vector<chain_event>& events,
                    std::function<void(size_t)> onEvent = std::function<void(size_t)>()) {
  return Replayer<Scenario, Core>(scenario, core, events, std::move(onEvent)).run();
}

}  // namespace ScenarioDriver
