#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "chain/ChainTypes.h"
#include "crypto/CryptoTypes.h"

namespace Quorvel {

// One transaction that touches the container's addresses, as the wallet records it.
struct WalletTransaction {
  Crypto::Hash hash = {};
  uint32_t blockHeight = 0xFFFFFFFF;  // 0xFFFFFFFF while in no block
  uint64_t timestamp = 0;             // of its block; 0 while in no block
  uint64_t unlockTime = 0;
  int64_t totalAmount = 0;  // what it brought the container's addresses minus what it spent of theirs
  bool isBase = false;      // a block's base (reward) transaction
  bool deleted = false;     // it left the chain and the pool
  bool failed = false;      // an own transfer that the chain and the pool never showed in time
};

// The part of a transaction that concerns one address of the container.
struct WalletTransfer {
  std::string address;
  int64_t amount = 0;
};

// One payment of a transfer.
struct WalletOrder {
  std::string address;
  uint64_t amount = 0;
};

// A wallet holding many addresses in one container: one view key shared by all, one
// spend key per address, kept in a password-sealed container. Balances are per address
// and in total: "actual" is what can be spent now, "pending" what is still locked
// (unconfirmed, or waiting for its unlock time or age).
//
// Failures are std::system_error with the wallet error category (Errors/WalletErrors.h):
// NOT_INITIALIZED (1) before initialize or load, ALREADY_INITIALIZED (2) for a second
// one, WRONG_PASSWORD (4), BAD_ADDRESS (7) for an address text that does not parse,
// INDEX_OUT_OF_RANGE (19), ADDRESS_ALREADY_EXISTS (20), OBJECT_NOT_FOUND (23) for an
// address that is not in the container; transfer adds WRONG_AMOUNT (9), SUM_OVERFLOW (10),
// ZERO_DESTINATION (11), TRANSFER_IMPOSSIBLE (15) and FEE_TOO_SMALL (17).
class IWallet {
public:
  virtual ~IWallet() {}

  // Makes an empty container (a new view key, no address) sealed with the password, and
  // starts synchronizing.
  virtual void initialize(const std::string& password) = 0;
  // Reads a container written by save, opens it with the password and starts
  // synchronizing. On failure the wallet stays uninitialized.
  virtual void load(std::istream& source, const std::string& password) = 0;
  // Stops synchronizing and forgets the container; initialize or load may follow.
  virtual void shutdown() = 0;

  // Writes the sealed container (keys and creation times).
  virtual void save(std::ostream& destination) = 0;
  virtual void changePassword(const std::string& oldPassword, const std::string& newPassword) = 0;

  virtual size_t getAddressCount() const = 0;
  virtual std::string getAddress(size_t index) const = 0;
  virtual KeyPair getAddressSpendKey(size_t index) const = 0;
  virtual KeyPair getViewKey() const = 0;
  // A new address with a fresh spend key; returns its text.
  virtual std::string createAddress() = 0;
  // The address of a known spend secret key (its history is scanned from the first block).
  virtual std::string createAddress(const Crypto::SecretKey& spendSecretKey) = 0;
  virtual void deleteAddress(const std::string& address) = 0;

  virtual uint64_t getActualBalance() const = 0;
  virtual uint64_t getActualBalance(const std::string& address) const = 0;
  virtual uint64_t getPendingBalance() const = 0;
  virtual uint64_t getPendingBalance(const std::string& address) const = 0;

  // Transactions in the order the wallet first saw them; an index stays valid.
  virtual size_t getTransactionCount() const = 0;
  virtual WalletTransaction getTransaction(size_t transactionIndex) const = 0;
  virtual size_t getTransactionTransferCount(size_t transactionIndex) const = 0;
  virtual WalletTransfer getTransactionTransfer(size_t transactionIndex, size_t transferIndex) const = 0;

  // Pays the orders and the fee from the spendable outputs of the container: of one
  // address when one can pay it all (the first such, the change going back to it), else of
  // several; relays the transaction through the node and returns its hash. Outputs it
  // spends are not selected again by this wallet, also before the chain shows them spent,
  // and leave the actual balance at once; its change is pending until confirmed.
  virtual Crypto::Hash transfer(const std::vector<WalletOrder>& orders, uint64_t fee) = 0;
};

}  // namespace Quorvel
