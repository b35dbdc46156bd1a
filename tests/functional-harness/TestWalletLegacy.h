#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "chain/ChainTypes.h"
#include "chain/Currency.h"
#include "crypto/CryptoTypes.h"
#include "dispatcher/Dispatcher.h"
#include "node-client/INode.h"
#include "wallet/IWalletLegacy.h"

namespace Tests {
namespace Common {

// A legacy wallet over one node client, with blocking forms of its asynchronous operations for
// the network runs. The waits suspend the calling context on `dispatcher` (the wallet's
// notifications come on its own threads and are handed over by remoteSpawn) and are bounded:
// init 60 s, a send 60 s, a synchronization wait 120 s. A wait that expires gives
// std::errc::timed_out and one line on standard error naming what did not happen; so does
// every other failure, with the wallet's or the node's own error code.
//
// Sends pay the currency's minimum fee on top of the amount, without decoys (mix-in 0) and
// unlocked at once.
//
// Thread-safety: use from the thread that owns `dispatcher`. Destroy it before the node client:
// the destructor removes its observer and shuts the wallet down, so no wallet thread calls the
// node client afterwards.
class TestWalletLegacy {
public:
  TestWalletLegacy(System::Dispatcher& dispatcher, const Quorvel::Currency& currency, Quorvel::INode& node);
  ~TestWalletLegacy();
  TestWalletLegacy(const TestWalletLegacy&) = delete;
  TestWalletLegacy& operator=(const TestWalletLegacy&) = delete;

  // Generates a fresh account and waits for the wallet to be ready; empty on success. Once only.
  std::error_code init();
  // Sends `amount` to the address text and waits until the node took the transaction into its
  // pool; empty on success, with the transaction's hash in `txHash` (untouched otherwise).
  std::error_code sendTransaction(const std::string& address, uint64_t amount, Crypto::Hash& txHash);
  // Waits until the wallet has followed its node's chain to at least `height` blocks (the
  // genesis block included) and ended that synchronization round, so its balances hold those
  // blocks; an error when that does not happen within the bound.
  std::error_code waitForSynchronizationToHeight(uint32_t height);

  // The wrapped wallet; owned by this object.
  Quorvel::IWalletLegacy* wallet();
  // The account's address; all zero before a successful init.
  Quorvel::AccountPublicAddress address() const;

private:
  friend class TestWalletLegacyBounds;  // lets the wrapper's own tests shorten the bounds

  // The bounds of init (60 s), a send (60 s) and a synchronization wait (120 s).
  void setBounds(std::chrono::milliseconds init, std::chrono::milliseconds send,
                 std::chrono::milliseconds sync);

  class Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace Common
}  // namespace Tests
