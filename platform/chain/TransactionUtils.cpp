/*
 * Recognises the outputs that belong to an account, derives the keys to spend them, and builds
 * signed transactions. Both directions rest on one shared derivation: the sender combines the
 * transaction secret key with the recipient's viewing public key, and the recipient combines the
 * transaction public key with the viewing secret key. Mixing in the output's position then gives a
 * different one-time key for each output. Construction fills inputs, then outputs, hashes the
 * prefix and signs last, because the signatures cover everything before them. The remaining
 * helpers convert ring offsets, sum amounts and split an amount into digit parts.
 */
#include "chain/TransactionUtils.h"

#include "Logging/LoggerRef.h"
#include "chain/KeyCache.h"
#include "chain/QuorvelConfig.h"
#include "chain/TransactionExtra.h"
#include "crypto/crypto.h"

namespace Quorvel {

// Derives the one-time key that an output at this position would have if it were paid to the
// account, and compares it with the actual key. The index must be the output's position in its
// transaction, since it is part of the derivation.
bool is_out_to_acc(const AccountKeys& account, const KeyOutput& output,
                   const Crypto::KeyDerivation& derivation, size_t index) {
  Crypto::PublicKey expected;
  if (!KeyCache::derivePublicKey(derivation, index, account.address.spendingPublicKey, expected)) {
    return false;
  }
  return expected == output.key;
}

bool is_out_to_acc(const AccountKeys& account, const KeyOutput& output, const Crypto::PublicKey& txPublicKey,
                   size_t index) {
  Crypto::KeyDerivation derivation;
  if (!KeyCache::generateKeyDerivation(txPublicKey, account.viewingSecretKey, derivation)) {
    return false;
  }
  return is_out_to_acc(account, output, derivation, index);
}

// The derivation depends on the transaction key and the account alone, so it is made once and
// reused for each output. True means the scan ran, even if it found nothing; false means the
// transaction key was not usable.
bool lookup_acc_outs(const AccountKeys& account, const Transaction& tx, const Crypto::PublicKey& txPublicKey,
                     std::vector<size_t>& outs, uint64_t& money) {
  outs.clear();
  money = 0;
  Crypto::KeyDerivation derivation;
  if (!KeyCache::generateKeyDerivation(txPublicKey, account.viewingSecretKey, derivation)) {
    return false;
  }

  for (size_t i = 0; i < tx.outputs.size(); ++i) {
    // Outputs of other types are skipped but still count towards the index.
    const auto* keyOutput = boost::get<KeyOutput>(&tx.outputs[i].target);
    if (keyOutput != nullptr && is_out_to_acc(account, *keyOutput, derivation, i)) {
      outs.push_back(i);
      money += tx.outputs[i].amount;
    }
  }

  return true;
}

bool lookup_acc_outs(const AccountKeys& account, const Transaction& tx, std::vector<size_t>& outs,
                     uint64_t& money) {
  std::vector<TransactionExtraField> fields;
  parseTransactionExtra(tx.extra, fields);
  TransactionExtraPublicKey txKey;
  if (!findTransactionExtraFieldByType(fields, txKey)) {
    // Cleared here because the other overload, which normally resets the results, is not reached.
    outs.clear();
    money = 0;
    return false;
  }
  return lookup_acc_outs(account, tx, txKey.publicKey, outs, money);
}

// Needs both secret keys: the viewing key gives the derivation, the spending key the one-time
// secret. It does not check that the output belongs to the account; a caller has to compare
// ephemeral.publicKey with the output's key, as the transaction builder below does.
bool generate_key_image_helper(const AccountKeys& account, const Crypto::PublicKey& txPublicKey,
                               size_t outputIndex, KeyPair& ephemeral, Crypto::KeyImage& keyImage) {
  Crypto::KeyDerivation derivation;
  if (!KeyCache::generateKeyDerivation(txPublicKey, account.viewingSecretKey, derivation)) {
    return false;
  }
  if (!KeyCache::derivePublicKey(derivation, outputIndex, account.address.spendingPublicKey,
                                 ephemeral.publicKey)) {
    return false;
  }
  // The same derivation and index as for the public key are needed, or the two halves would not
  // form a pair and the key image would be wrong.
  Crypto::crypto_ops::derive_secret_key(derivation, outputIndex, account.spendingSecretKey,
                                        ephemeral.secretKey);
  KeyCache::generateKeyImage(ephemeral.publicKey, ephemeral.secretKey, keyImage);
  return true;
}

// Keeps the first offset and turns each later one into the distance from its predecessor: {5, 8,
// 15} becomes {5, 3, 7}. Offsets are expected in ascending order; otherwise a difference wraps
// modulo 2^32, and the inverse function wraps it back.
std::vector<uint32_t> absolute_output_offsets_to_relative(const std::vector<uint32_t>& offsets) {
  std::vector<uint32_t> relative(offsets);
  for (size_t i = relative.size(); i > 1; --i) {
    relative[i - 1] = offsets[i - 1] - offsets[i - 2];
  }
  return relative;
}

std::vector<uint32_t> relative_output_offsets_to_absolute(const std::vector<uint32_t>& offsets) {
  std::vector<uint32_t> absolute(offsets);
  // Runs forward because each step needs its predecessor already made absolute: {5, 3, 7} becomes
  // 5, then 8, then 15.
  for (size_t i = 1; i < absolute.size(); ++i) {
    absolute[i] += absolute[i - 1];
  }
  return absolute;
}

uint64_t get_outs_money_amount(const Transaction& tx) {
  uint64_t money = 0;
  for (const auto& output : tx.outputs) {
    money += output.amount;
  }
  return money;
}

bool get_inputs_money_amount(const Transaction& tx, uint64_t& money) {
  money = 0;
  for (const auto& input : tx.inputs) {
    if (const auto* key = boost::get<KeyInput>(&input)) {
      money += key->amount;
    } else if (const auto* multisig = boost::get<MultisignatureInput>(&input)) {
      money += multisig->amount;
    } else {
      // An input of another type has no amount to add here; money is left holding the sum of the
      // inputs before it.
      return false;
    }
  }
  return true;
}

bool constructTransaction(const AccountKeys& senderKeys, const std::vector<TransactionSourceEntry>& sources,
                          const std::vector<TransactionDestinationEntry>& destinations,
                          const std::vector<tx_message_entry>& messages, uint64_t ttl,
                          std::vector<uint8_t> extra, Transaction& tx, uint64_t unlockTime,
                          Logging::ILogger& log) {
  // For callers that do not need the transaction secret key; it is dropped on return.
  Crypto::SecretKey txSecretKey;
  return constructTransaction(senderKeys, sources, destinations, messages, ttl, std::move(extra), tx,
                              unlockTime, log, txSecretKey);
}

namespace {

// `keysOf(i)`: the keys of the account that owns sources[i].
template <typename KeysOf>
bool constructTransactionFrom(const KeysOf& keysOf, const std::vector<TransactionSourceEntry>& sources,
                              const std::vector<TransactionDestinationEntry>& destinations,
                              const std::vector<tx_message_entry>& messages, uint64_t ttl,
                              std::vector<uint8_t> extra, Transaction& tx, uint64_t unlockTime,
                              Logging::ILogger& log, Crypto::SecretKey& txSecretKey) {
  Logging::LoggerRef logger(log, "construct_tx");

  // The target is reset before any check, so after a failure tx is partly built and must not be
  // used.
  tx.inputs.clear();
  tx.outputs.clear();
  tx.signatures.clear();
  tx.extra.clear();
  tx.version = TRANSACTION_VERSION_1;
  tx.lockUntil = unlockTime;

  if (!messages.empty() || ttl != 0) {
    logger(Logging::ERROR) << "Transaction messages and time-to-live are not supported";
    return false;
  }

  KeyPair txKey;
  Crypto::crypto_ops::generate_keys(txKey.publicKey, txKey.secretKey);
  // The new key goes ahead of the caller's extra, so a reader taking the first public key field
  // finds this one even if the caller's bytes hold another.
  addTransactionPublicKeyToExtra(tx.extra, txKey.publicKey);
  tx.extra.insert(tx.extra.end(), extra.begin(), extra.end());

  uint64_t inputsMoney = 0;
  // One pair per source, in the same order as sources and tx.inputs; the signing loop relies on
  // that. While inputs are built, its size is also the index of the current source.
  std::vector<KeyPair> ephemerals;
  ephemerals.reserve(sources.size());
  for (const auto& source : sources) {
    // This refuses an empty ring too, since index 0 is not below size 0.
    if (source.realMemberIndex >= source.ringMembers.size()) {
      logger(Logging::ERROR) << "Real output index " << source.realMemberIndex << " is outside its ring of "
                             << source.ringMembers.size();
      return false;
    }

    KeyPair ephemeral;
    KeyInput input;
    if (!generate_key_image_helper(keysOf(ephemerals.size()), source.sourceTransactionKey,
                                   source.sourceOutputIndex,
                                   ephemeral, input.spentKeyImage)) {
      logger(Logging::ERROR) << "Key image generation failed: invalid source transaction key";
      return false;
    }

    // The derived key must equal the ring member said to be the real one. A mismatch means wrong
    // account keys, output index or transaction key, and the secret key would not fit the ring.
    if (ephemeral.publicKey != source.ringMembers[source.realMemberIndex].second) {
      logger(Logging::ERROR) << "Real output of a source does not belong to the sender (output index "
                             << source.sourceOutputIndex << ")";
      return false;
    }

    input.amount = source.amount;
    std::vector<uint32_t> absolute;
    absolute.reserve(source.ringMembers.size());
    for (const auto& member : source.ringMembers) {
      // In a ring member, `first` is the output's offset and `second` its public key; the input
      // carries just the offsets.
      absolute.push_back(member.first);
    }
    input.ringOffsets = absolute_output_offsets_to_relative(absolute);

    inputsMoney += source.amount;
    ephemerals.push_back(ephemeral);
    tx.inputs.push_back(input);
  }

  uint64_t outputsMoney = 0;
  for (size_t i = 0; i < destinations.size(); ++i) {
    const auto& destination = destinations[i];
    Crypto::KeyDerivation derivation;
    KeyOutput output;
    // These call the operations directly instead of through KeyCache: the secret key is new on
    // each call, so a stored entry would not serve a later one. The index i must match the place
    // in tx.outputs, because the recipient repeats the derivation with that position.
    if (!Crypto::crypto_ops::generate_key_derivation(destination.recipient.viewingPublicKey, txKey.secretKey,
                                                     derivation) ||
        !Crypto::crypto_ops::derive_public_key(derivation, i, destination.recipient.spendingPublicKey,
                                               output.key)) {
      logger(Logging::ERROR) << "Destination " << i << " has an invalid address";
      return false;
    }

    TransactionOutput out;
    out.amount = destination.amount;
    out.target = output;
    tx.outputs.push_back(out);
    outputsMoney += destination.amount;
  }

  // Whatever the outputs leave over is the fee, with no field of its own: inputs of 1000 and
  // outputs of 900 leave 100. Equal sums pass, giving a fee of zero.
  if (outputsMoney > inputsMoney) {
    logger(Logging::ERROR) << "Transaction inputs money (" << inputsMoney << ") is less than outputs money ("
                           << outputsMoney << ")";
    return false;
  }

  Crypto::Hash prefixHash;
  // Inputs, outputs and extra must be final by now, since any later change would invalidate the
  // signatures. The cast limits the hash to the prefix, which the signatures are not part of.
  if (!getObjectHash(static_cast<const TransactionPrefix&>(tx), prefixHash)) {
    logger(Logging::ERROR) << "Failed to hash the transaction prefix";
    return false;
  }

  for (size_t i = 0; i < sources.size(); ++i) {
    const auto& source = sources[i];
    std::vector<const Crypto::PublicKey*> ring;
    ring.reserve(source.ringMembers.size());
    for (const auto& member : source.ringMembers) {
      // The pointers refer into sources, which stays unchanged while signing.
      ring.push_back(&member.second);
    }

    // A ring signature has one element per member, so a ring of 4 needs 4.
    std::vector<Crypto::Signature> signatures(ring.size());
    const Crypto::KeyImage& image = boost::get<KeyInput>(tx.inputs[i]).spentKeyImage;
    Crypto::crypto_ops::generate_ring_signature(prefixHash, image, ring.data(), ring.size(),
                                                ephemerals[i].secretKey, source.realMemberIndex,
                                                signatures.data());
    // Signing never fails by itself: a ring member outside the prime-order subgroup
    // (an output paid to small-order keys) silently gives a signature no node accepts.
    if (!Crypto::crypto_ops::check_ring_signature(prefixHash, image, ring.data(), ring.size(),
                                                  signatures.data())) {
      logger(Logging::ERROR) << "The ring of source " << i
                             << " cannot be signed: a member is outside the prime-order subgroup";
      return false;
    }
    tx.signatures.push_back(std::move(signatures));
  }

  // Handed out only on success; on each failure path the caller's variable stays as it was.
  txSecretKey = txKey.secretKey;
  return true;
}

}  // namespace

bool constructTransaction(const AccountKeys& senderKeys, const std::vector<TransactionSourceEntry>& sources,
                          const std::vector<TransactionDestinationEntry>& destinations,
                          const std::vector<tx_message_entry>& messages, uint64_t ttl,
                          std::vector<uint8_t> extra, Transaction& tx, uint64_t unlockTime,
                          Logging::ILogger& log, Crypto::SecretKey& txSecretKey) {
  // Every source is owned by the same account, so the index is ignored. The explicit reference
  // return type keeps the lambda from copying the secret keys at each call.
  return constructTransactionFrom([&senderKeys](size_t) -> const AccountKeys& { return senderKeys; }, sources,
                                  destinations, messages, ttl, std::move(extra), tx, unlockTime, log,
                                  txSecretKey);
}

bool constructTransaction(const std::vector<AccountKeys>& sourceKeys,
                          const std::vector<TransactionSourceEntry>& sources,
                          const std::vector<TransactionDestinationEntry>& destinations,
                          const std::vector<tx_message_entry>& messages, uint64_t ttl,
                          std::vector<uint8_t> extra, Transaction& tx, uint64_t unlockTime,
                          Logging::ILogger& log) {
  // The lambda below indexes sourceKeys without a bounds check, so the sizes must agree first.
  // This return leaves tx untouched.
  if (sourceKeys.size() != sources.size()) {
    Logging::LoggerRef(log, "construct_tx")(Logging::ERROR) << "One account per source is needed";
    return false;
  }
  Crypto::SecretKey txSecretKey;
  const bool built = constructTransactionFrom(
      [&sourceKeys](size_t i) -> const AccountKeys& { return sourceKeys[i]; }, sources, destinations, messages,
      ttl, std::move(extra), tx, unlockTime, log, txSecretKey);
  return built;
}

// Splits an amount into its decimal digits, lowest first, merging the small ones into a single
// dust part. With a threshold of 100, 12345 gives 5 + 40 = 45 as dust, then 300, 2000 and 10000.
// The parts add up to the amount, and an amount of 0 gives an empty list.
void decomposeAmount(uint64_t amount, uint64_t dustThreshold, std::vector<uint64_t>& decomposedAmounts) {
  decomposedAmounts.clear();
  uint64_t dust = 0;
  bool dustDone = false;
  uint64_t order = 1;
  while (amount != 0) {
    const uint64_t part = (amount % 10) * order;
    amount /= 10;
    // The largest 64-bit amounts have 20 digits, whose top order 10^19 still fits; the product
    // after that digit wraps, but the loop ends before using it.
    order *= 10;
    if (part == 0) {
      continue;
    }

    // dust never exceeds the threshold, so the subtraction cannot wrap. Once one part does not
    // fit, dust is closed and each later part stands alone.
    if (!dustDone && part <= dustThreshold - dust) {
      dust += part;
      continue;
    }

    if (!dustDone) {
      dustDone = true;
      if (dust != 0) {
        decomposedAmounts.push_back(dust);
      }
    }
    decomposedAmounts.push_back(part);
  }

  // Reached when the whole amount fitted into dust, such as 45 with a threshold of 100, so the
  // loop never stored it.
  if (!dustDone && dust != 0) {
    decomposedAmounts.push_back(dust);
  }
}

}  // namespace Quorvel
