/*
 * Tests a transaction's own data for unsupported inputs, malformed outputs, overflowing totals,
 * repeated spends and mismatched signature lists. Each check stops at the first breach and shares
 * no state with the others, so their order is free. Variants are told apart with the pointer form
 * of boost::get, which yields null for another kind instead of throwing.
 */
#include "chain/TransactionValidation.h"

#include <set>
#include <utility>

#include "crypto/crypto.h"

namespace Quorvel {

namespace {

bool addWithoutOverflow(uint64_t& sum, uint64_t amount) {
  // Compares with the room left, because the sum itself would wrap: at sum 2^64 - 6 an amount of 5
  // fits and 6 is refused, leaving sum as it was.
  if (amount > UINT64_MAX - sum) {
    return false;
  }
  sum += amount;
  return true;
}

}  // namespace

bool check_inputs_types_supported(const TransactionPrefix& tx) {
  for (const auto& input : tx.inputs) {
    if (boost::get<KeyInput>(&input) == nullptr && boost::get<MultisignatureInput>(&input) == nullptr) {
      return false;
    }
  }
  return true;
}

bool check_outs_valid(const TransactionPrefix& tx, std::string* error) {
  auto fail = [error](size_t index, const char* what) {
    if (error != nullptr) {
      *error = "output " + std::to_string(index) + ": " + what;
    }
    return false;
  };

  for (size_t i = 0; i < tx.outputs.size(); ++i) {
    const auto& output = tx.outputs[i];
    if (output.amount == 0) {
      return fail(i, "zero amount");
    }

    if (const auto* key = boost::get<KeyOutput>(&output.target)) {
      if (!Crypto::check_key(key->key)) {
        return fail(i, "key is not a curve point");
      }
    } else if (const auto* multisig = boost::get<MultisignatureOutput>(&output.target)) {
      // An empty key list always fails here: a count of 0 is refused first, and 1 already exceeds
      // 0 keys.
      if (multisig->requiredSignatureCount == 0 || multisig->requiredSignatureCount > multisig->keys.size()) {
        return fail(i, "required signature count out of range");
      }
      for (const auto& k : multisig->keys) {
        if (!Crypto::check_key(k)) {
          return fail(i, "multisignature key is not a curve point");
        }
      }
    }
  }
  return true;
}

bool check_inputs_overflow(const TransactionPrefix& tx) {
  uint64_t sum = 0;
  for (const auto& input : tx.inputs) {
    // Stays 0 for a base input, which therefore adds nothing to the total.
    uint64_t amount = 0;
    if (const auto* key = boost::get<KeyInput>(&input)) {
      amount = key->amount;
    } else if (const auto* multisig = boost::get<MultisignatureInput>(&input)) {
      amount = multisig->amount;
    }
    if (!addWithoutOverflow(sum, amount)) {
      return false;
    }
  }
  return true;
}

bool check_outs_overflow(const TransactionPrefix& tx) {
  uint64_t sum = 0;
  for (const auto& output : tx.outputs) {
    if (!addWithoutOverflow(sum, output.amount)) {
      return false;
    }
  }
  return true;
}

bool check_money_overflow(const TransactionPrefix& tx) {
  return check_inputs_overflow(tx) && check_outs_overflow(tx);
}

bool checkInputsKeyimagesDiff(const TransactionPrefix& tx) {
  std::set<Crypto::KeyImage> images;
  for (const auto& input : tx.inputs) {
    if (const auto* key = boost::get<KeyInput>(&input)) {
      if (!images.insert(key->spentKeyImage).second) {
        return false;
      }
    }
  }
  return true;
}

bool checkMultisignatureInputsDiff(const TransactionPrefix& tx) {
  std::set<std::pair<uint64_t, uint32_t>> spent;
  for (const auto& input : tx.inputs) {
    if (const auto* multisig = boost::get<MultisignatureInput>(&input)) {
      // The index counts only together with its amount: (5, 0) and (7, 0) are different outputs,
      // while (5, 0) twice is refused.
      if (!spent.insert({multisig->amount, multisig->outputIndex}).second) {
        return false;
      }
    }
  }
  return true;
}

bool checkSignatureLists(const Transaction& tx) {
  // The first input alone decides. With no inputs the emptiness test guards the access, and the
  // size comparison below then demands zero signature lists.
  const bool base = !tx.inputs.empty() && boost::get<BaseInput>(&tx.inputs[0]) != nullptr;
  if (!base) {
    return tx.signatures.size() == tx.inputs.size();
  }
  // For one base input, no lists or one empty list passes; two lists fail here.
  if (!tx.signatures.empty() && tx.signatures.size() != tx.inputs.size()) {
    return false;
  }
  for (const auto& list : tx.signatures) {
    if (!list.empty()) {
      return false;
    }
  }
  return true;
}

}  // namespace Quorvel
