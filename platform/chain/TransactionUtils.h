#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "chain/ChainTypes.h"
#include "logging/ILogger.h"

namespace Quorvel {

// A message to attach to a transaction. Transactions built here carry no messages;
// the type exists because construction takes a list of them.
struct tx_message_entry {
  std::string message;
  bool encrypt;
  AccountPublicAddress addr;
};

// Output ownership. An output at position `index` of a transaction with public key R
// belongs to an account (A, B, a, b) when its key is Hs(8*a*R || index)*G + B. Keys
// that are not curve points simply belong to nobody; nothing here throws.
bool is_out_to_acc(const AccountKeys& account, const KeyOutput& output, const Crypto::PublicKey& txPublicKey,
                   size_t index);
bool is_out_to_acc(const AccountKeys& account, const KeyOutput& output,
                   const Crypto::KeyDerivation& derivation, size_t index);

// Positions and total of the transaction's key outputs that belong to the account.
// True whenever the scan could run, whether or not it found anything; false when the
// transaction public key is not a valid point (the form without the key reads it from
// the extra, so an extra without one gives false too).
bool lookup_acc_outs(const AccountKeys& account, const Transaction& tx, const Crypto::PublicKey& txPublicKey,
                     std::vector<size_t>& outs, uint64_t& money);
bool lookup_acc_outs(const AccountKeys& account, const Transaction& tx, std::vector<size_t>& outs,
                     uint64_t& money);

// The one-time key pair and key image of the output at `outputIndex` of a transaction
// with public key `txPublicKey`, as the account would spend it. False when the
// transaction key or the account's spend key is not a valid point.
bool generate_key_image_helper(const AccountKeys& account, const Crypto::PublicKey& txPublicKey,
                               size_t outputIndex, KeyPair& ephemeral, Crypto::KeyImage& keyImage);

// Ring offsets: the first index as it is, then each the difference to the one before
// (in the given order, uint32 arithmetic); the inverse is a running sum.
std::vector<uint32_t> absolute_output_offsets_to_relative(const std::vector<uint32_t>& offsets);
std::vector<uint32_t> relative_output_offsets_to_absolute(const std::vector<uint32_t>& offsets);

// Sum of the output amounts, modulo 2^64.
uint64_t get_outs_money_amount(const Transaction& tx);
// Sum of the key and multisignature input amounts, modulo 2^64; false when the
// transaction has a miner (base) input.
bool get_inputs_money_amount(const Transaction& tx, uint64_t& money);

// Builds and signs a transfer from `senderKeys`:
// - a fresh transaction key pair per call, its public half first in the extra, then
//   the caller's extra bytes;
// - one key input per source, in order: ring = the source's ring members in their
//   order (offsets made relative), key image of the real output, signed with a ring
//   signature over the prefix hash;
// - one key output per destination, in destination order, derived with its position;
// - unlock time as given; version 1.
// Sources' amounts are taken as given (never checked against a chain). Refused, with
// false and a log line: a real member index outside its ring, a real output the sender
// does not own, a destination whose keys are not points, messages (not supported),
// outputs exceeding inputs (both summed modulo 2^64, as the chain will sum them), or a
// ring whose signature does not verify (a member outside the prime-order subgroup).
bool constructTransaction(const AccountKeys& senderKeys, const std::vector<TransactionSourceEntry>& sources,
                          const std::vector<TransactionDestinationEntry>& destinations,
                          const std::vector<tx_message_entry>& messages, uint64_t ttl,
                          std::vector<uint8_t> extra, Transaction& tx, uint64_t unlockTime,
                          Logging::ILogger& log);
// The same, also handing out the transaction's secret key.
bool constructTransaction(const AccountKeys& senderKeys, const std::vector<TransactionSourceEntry>& sources,
                          const std::vector<TransactionDestinationEntry>& destinations,
                          const std::vector<tx_message_entry>& messages, uint64_t ttl,
                          std::vector<uint8_t> extra, Transaction& tx, uint64_t unlockTime,
                          Logging::ILogger& log, Crypto::SecretKey& txSecretKey);
// The same, each source spent with the keys of the account that owns it (sourceKeys[i] for
// sources[i], one entry per source): a transaction paying from several accounts that share
// nothing but the sender.
bool constructTransaction(const std::vector<AccountKeys>& sourceKeys,
                          const std::vector<TransactionSourceEntry>& sources,
                          const std::vector<TransactionDestinationEntry>& destinations,
                          const std::vector<tx_message_entry>& messages, uint64_t ttl,
                          std::vector<uint8_t> extra, Transaction& tx, uint64_t unlockTime,
                          Logging::ILogger& log);

// Splits an amount into its non-zero decimal digit parts (digit * 10^k), ascending.
// The lowest parts, as long as their running sum stays <= dustThreshold, are joined
// into one dust part placed first. The parts always add up to the amount; 0 gives none.
void decomposeAmount(uint64_t amount, uint64_t dustThreshold, std::vector<uint64_t>& decomposedAmounts);

}  // namespace Quorvel
