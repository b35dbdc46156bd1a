#pragma once

// gen_upgrade: block major version 1 gives way to version 2 by the miners' vote. The chain
// carries just enough voting blocks (1.1) to complete the vote within one voting window,
// then runs of 1.0 blocks up to the upgrade height, then 2.0 blocks. Probes on each side
// of the switch: blocks of the wrong version (and a 1.0 block carrying a version-2
// transaction) must be refused, blocks of the right version carrying a version-1 or a
// version-2 transaction accepted, and block templates must offer 1.1 before and 2.0 after.
//
// The currency votes (no fixed upgrade height) and has no block size cap. generate()
// needs a voting window W and threshold giving V voting blocks with V <= W - 1, and an
// upgrade window U >= 1; otherwise it prints a line and returns false.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "chain-scenarios/TestChainUnitBase.h"
#include "core/VerificationContext.h"

class test_generator;

class gen_upgrade : public test_chain_unit_base {
public:
  gen_upgrade();

  bool generate(std::vector<chain_event>& events) const;

  // The event right after this entry is the block the core must refuse.
  bool markInvalidBlock(Quorvel::core& c, size_t eventIndex, const std::vector<chain_event>& events);
  bool checkBlockTemplateVersionIsV1(Quorvel::core& c, size_t eventIndex,
                                     const std::vector<chain_event>& events);
  bool checkBlockTemplateVersionIsV2(Quorvel::core& c, size_t eventIndex,
                                     const std::vector<chain_event>& events);
  // A template for a fresh account has exactly these versions; a line otherwise.
  bool checkBlockTemplateVersion(Quorvel::core& c, uint8_t expectedMajorVersion,
                                 uint8_t expectedMinorVersion);

  // The marked block must be refused (and disarms the mark), every other one accepted.
  bool check_block_verification_context(const Quorvel::block_verification_context& bvc, size_t eventIndex,
                                        const Quorvel::Block& block);

private:
  bool makeBlockTxV1(std::vector<chain_event>& events, test_generator& generator, Quorvel::Block& last,
                     const Quorvel::Block& parent, const Quorvel::AccountBase& miner,
                     const Quorvel::AccountBase& to) const;
  bool makeBlockTxV2(std::vector<chain_event>& events, test_generator& generator, Quorvel::Block& last,
                     const Quorvel::Block& parent, const Quorvel::AccountBase& miner,
                     const Quorvel::AccountBase& to, bool before) const;
  bool checkBeforeUpgrade(std::vector<chain_event>& events, test_generator& generator,
                          const Quorvel::Block& parent, const Quorvel::AccountBase& miner) const;
  bool checkAfterUpgrade(std::vector<chain_event>& events, test_generator& generator,
                         const Quorvel::Block& parent, const Quorvel::AccountBase& miner) const;

  Quorvel::AccountBase m_recipientAccount;
  size_t m_refusedBlockIndex;
};
