#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Logging/LoggerRef.h"

namespace Quorvel {

class Currency;

class UpgradeDetectorBase {
public:
  enum : uint64_t { UNDEF_HEIGHT = static_cast<uint64_t>(-1) };
};

static_assert(static_cast<uint64_t>(UpgradeDetectorBase::UNDEF_HEIGHT) == UINT64_MAX,
              "UNDEF_HEIGHT must have every bit set");

// Watches a block container and finds the height at which miners' votes for the
// next block major version completed, hence the height from which that version is
// required; or takes the height the currency fixes.
//
// BC: a random-access container (size(), empty(), operator[], back()) whose entries
// hold a Quorvel::Block in a member `block`; the block at height h is element h.
// CurrencyT is the currency type; it is a parameter only so that this foundation
// header does not include the chain library (every user takes the default).
//
// The detector keeps references to the currency, the container and the logger; all
// three must outlive it. Not thread-safe: the owner of the container calls it under
// the same lock that guards the container. It never throws on its own.
template <typename BC, typename CurrencyT = Currency>
class BasicUpgradeDetector : public UpgradeDetectorBase {
public:
  BasicUpgradeDetector(const CurrencyT& currency, BC& blockchain, uint8_t targetVersion,
                       Logging::ILogger& log)
      : logger(log, "upgrade"),
        m_currency(currency),
        m_blockchain(blockchain),
        m_targetVersion(targetVersion),
        m_votingCompleteHeight(UNDEF_HEIGHT) {}

  // Examines the whole container once, after it has been loaded. Returns false (after
  // one error line) when the chain contradicts the upgrade rule.
  bool init() {
    if (m_targetVersion == 0) {
      // No version precedes 0, so nobody can vote for it and no chain can upgrade to it.
      logger(Logging::ERROR, Logging::BRIGHT_RED) << "Internal error: upgrade target version 0 is invalid";
      return false;
    }

    const uint64_t fixedHeight = m_currency.upgradeHeight();
    if (fixedHeight != UNDEF_HEIGHT) {
      return initFixed(fixedHeight);
    }

    if (m_blockchain.empty()) {
      m_votingCompleteHeight = UNDEF_HEIGHT;
      return true;
    }

    const uint8_t lastVersion = m_blockchain.back().block.majorVersion;
    if (lastVersion == previousVersion()) {
      const uint64_t last = m_blockchain.size() - 1;
      const uint64_t window = m_currency.upgradeWindow();
      const uint64_t start = last > window ? last - window : 0;
      m_votingCompleteHeight = findVotingCompleteHeight(start, last);
      return true;
    }

    if (lastVersion < previousVersion()) {
      m_votingCompleteHeight = UNDEF_HEIGHT;
      return true;
    }

    // The upgrade has happened: versions never decrease along the chain, so the
    // first block at or above the target is found by bisection.
    uint64_t lo = 0;
    uint64_t hi = m_blockchain.size();
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      if (m_blockchain[static_cast<size_t>(mid)].block.majorVersion >= m_targetVersion) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }

    if (lo == m_blockchain.size() ||
        m_blockchain[static_cast<size_t>(lo)].block.majorVersion != m_targetVersion) {
      logger(Logging::ERROR, Logging::BRIGHT_RED) << "Internal error: upgrade height isn't found";
      return false;
    }

    const uint64_t upgrade = lo;
    const uint64_t window = m_currency.upgradeWindow();
    const uint64_t start = upgrade > window ? upgrade - window : 0;
    m_votingCompleteHeight = findVotingCompleteHeight(start, upgrade);
    if (m_votingCompleteHeight == UNDEF_HEIGHT) {
      logger(Logging::ERROR, Logging::BRIGHT_RED)
          << "Internal error: voting complete height isn't found, upgrade height = " << upgrade;
      return false;
    }

    return true;
  }

  uint64_t votingCompleteHeight() const { return m_votingCompleteHeight; }

  // The fixed height when the currency sets one; otherwise UNDEF_HEIGHT while voting
  // is not complete, else the voting complete height plus the upgrade window.
  uint64_t upgradeHeight() const {
    const uint64_t fixedHeight = m_currency.upgradeHeight();
    if (fixedHeight != UNDEF_HEIGHT) {
      return fixedHeight;
    }

    if (m_votingCompleteHeight == UNDEF_HEIGHT) {
      return UNDEF_HEIGHT;
    }

    // Saturates below UNDEF_HEIGHT, so a huge upgrade window never wraps to a low height.
    const uint64_t window = m_currency.upgradeWindow();
    if (window >= UNDEF_HEIGHT - m_votingCompleteHeight) {
      return UNDEF_HEIGHT - 1;
    }
    return m_votingCompleteHeight + window;
  }

  // REQUIRES: called right after one block was appended to the container.
  void blockAdded() {
    if (m_targetVersion == 0 || m_currency.upgradeHeight() != UNDEF_HEIGHT || m_blockchain.empty()) {
      return;
    }

    if (m_votingCompleteHeight == UNDEF_HEIGHT) {
      const uint64_t last = m_blockchain.size() - 1;
      if (isVotingComplete(last)) {
        m_votingCompleteHeight = last;
        logger(Logging::TRACE, Logging::BRIGHT_GREEN)
            << "###### UPGRADE voting complete at height " << last
            << "! UPGRADE is going to happen after height " << upgradeHeight() << "!";
      }
      return;
    }

    const uint64_t upgrade = upgradeHeight();
    const uint64_t size = m_blockchain.size();
    if (size == upgrade + 1) {
      logger(Logging::TRACE, Logging::BRIGHT_GREEN)
          << "###### UPGRADE has happened! Starting from height " << size
          << " blocks with major version below " << static_cast<unsigned>(m_targetVersion)
          << " will be rejected!";
    } else if (size <= upgrade) {
      const uint64_t interval = noticeInterval();
      if (interval != 0 && size % interval == 0) {
        logger(Logging::TRACE, Logging::BRIGHT_GREEN)
            << "###### UPGRADE is going to happen after height " << upgrade << "!";
      }
    }
  }

  // The same notification under the other name its callers use.
  void blockAppended() { blockAdded(); }

  // REQUIRES: called right after the last block was removed from the container.
  void blockRemoved() {
    if (m_votingCompleteHeight != UNDEF_HEIGHT && m_blockchain.size() == m_votingCompleteHeight) {
      const uint64_t cancelled = upgradeHeight();
      logger(Logging::TRACE, Logging::BRIGHT_YELLOW)
          << "###### UPGRADE after height " << cancelled << " has been cancelled!";
      m_votingCompleteHeight = UNDEF_HEIGHT;
    }
  }

private:
  uint8_t previousVersion() const { return static_cast<uint8_t>(m_targetVersion - 1); }

  bool isVote(uint64_t height) const {
    const auto& block = m_blockchain[static_cast<size_t>(height)].block;
    return block.majorVersion == previousVersion() && block.minorVersion == 1;
  }

  // Compared in 64 bits: 100 times a vote count cannot wrap for any window that fits
  // in memory, and threshold times window is computed in full width too.
  bool enoughVotes(uint64_t votes) const {
    const uint64_t needed =
        static_cast<uint64_t>(m_currency.upgradeVotingThreshold()) * m_currency.upgradeVotingWindow();
    return votes * 100 >= needed;
  }

  bool isVotingComplete(uint64_t height) const {
    const uint64_t window = m_currency.upgradeVotingWindow();
    if (window == 0 || height < window - 1 || height >= m_blockchain.size()) {
      return false;
    }

    uint64_t votes = 0;
    for (uint64_t h = height - (window - 1); h <= height; ++h) {
      votes += isVote(h) ? 1 : 0;
    }

    return enoughVotes(votes);
  }

  // The lowest height in [first, last] at which voting is complete, or UNDEF_HEIGHT.
  // Slides one window across the range, so the cost is the range plus one window.
  uint64_t findVotingCompleteHeight(uint64_t first, uint64_t last) const {
    const uint64_t window = m_currency.upgradeVotingWindow();
    if (window == 0 || last >= m_blockchain.size()) {
      return UNDEF_HEIGHT;
    }

    if (first < window - 1) {
      first = window - 1;
    }

    if (first > last) {
      return UNDEF_HEIGHT;
    }

    uint64_t votes = 0;
    for (uint64_t h = first - (window - 1); h <= first; ++h) {
      votes += isVote(h) ? 1 : 0;
    }

    for (uint64_t h = first;; ++h) {
      if (enoughVotes(votes)) {
        return h;
      }

      if (h == last) {
        return UNDEF_HEIGHT;
      }

      votes += isVote(h + 1) ? 1 : 0;
      votes -= isVote(h + 1 - window) ? 1 : 0;
    }
  }

  bool initFixed(uint64_t fixedHeight) {
    if (m_blockchain.empty()) {
      return true;
    }

    const uint64_t size = m_blockchain.size();
    if (fixedHeight != UNDEF_HEIGHT && size > fixedHeight + 1) {
      if (!checkVersion(fixedHeight, previousVersion()) || !checkVersion(fixedHeight + 1, m_targetVersion)) {
        return false;
      }
      return true;
    }

    return checkVersion(size - 1, previousVersion());
  }

  bool checkVersion(uint64_t height, uint8_t expected) {
    const uint8_t found = m_blockchain[static_cast<size_t>(height)].block.majorVersion;
    if (found != expected) {
      logger(Logging::ERROR, Logging::BRIGHT_RED)
          << "Internal error: block at height " << height << " has invalid version "
          << static_cast<unsigned>(found) << ", expected " << static_cast<unsigned>(expected);
      return false;
    }
    return true;
  }

  // Blocks per hour, for the "is going to happen" notice. A target above an hour
  // gives a notice every block; a target of 0 (no meaningful hour) gives none.
  uint64_t noticeInterval() const {
    const uint64_t target = m_currency.blockTimeTarget();
    if (target == 0) {
      return 0;
    }
    const uint64_t interval = 3600 / target;
    return interval == 0 ? 1 : interval;
  }

  Logging::LoggerRef logger;
  const CurrencyT& m_currency;
  BC& m_blockchain;
  uint8_t m_targetVersion;
  uint64_t m_votingCompleteHeight;
};

}  // namespace Quorvel
