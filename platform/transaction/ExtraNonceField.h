#pragma once

#include <cstdint>
#include <vector>

namespace Quorvel {

// Editing the nonce field of a transaction extra in place (field layout in
// chain/TransactionExtra.h). Only the readable leading fields are looked at: the walk
// stops at padding, at an unknown tag or at a truncated field, and every byte from
// there on is kept as it is, so bytes appended to the extra survive an edit.

// The bytes of the first nonce field; false when there is none.
bool findExtraNonce(const std::vector<uint8_t>& extra, std::vector<uint8_t>& nonce);

// Replaces the first nonce field with one holding `nonce`, or, when there is none,
// inserts it right after the first public key field (at the front without one).
// REQUIRES: nonce.size() <= 255 (std::invalid_argument otherwise).
void replaceExtraNonce(std::vector<uint8_t>& extra, const std::vector<uint8_t>& nonce);

}  // namespace Quorvel
