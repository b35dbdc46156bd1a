#pragma once

#include <string>

#include "chain/ChainTypes.h"

namespace Quorvel {

// Structural checks of a transaction that need no chain: the node core runs them
// before it looks anything up. Each returns true when the rule holds. Thread-safe.

// Only key and multisignature inputs (a miner input belongs to a block's base
// transaction alone).
bool check_inputs_types_supported(const TransactionPrefix& tx);

// Every output has a non-zero amount; key outputs hold curve points; multisignature
// outputs hold curve points and need between 1 and their key count of signatures.
// On false, `error` (when given) names the first offending output.
bool check_outs_valid(const TransactionPrefix& tx, std::string* error = nullptr);

// The input amounts, and separately the output amounts, add up without passing
// 2^64 - 1.
bool check_inputs_overflow(const TransactionPrefix& tx);
bool check_outs_overflow(const TransactionPrefix& tx);
bool check_money_overflow(const TransactionPrefix& tx);

// No key image is spent twice, and no multisignature output (amount, global index)
// is spent twice, within the transaction.
bool checkInputsKeyimagesDiff(const TransactionPrefix& tx);

// One signature list per input, as the data holds them (a list may be empty while the
// transaction is being signed); a base transaction, which signs nothing, may instead carry
// none, and its lists are empty.
bool checkSignatureLists(const Transaction& tx);
bool checkMultisignatureInputsDiff(const TransactionPrefix& tx);

}  // namespace Quorvel
