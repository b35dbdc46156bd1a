#pragma once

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
// notifications come on its own threads and are handed over by remoteSpawn) and are bounded.
//
// Thread-safety: use from the thread that owns `dispatcher`. Destroy it before the node client.
class TestWalletLegacy {
public:
  TestWalletLegacy(System::Dispatcher& dispatcher, const Quorvel::Currency& currency, Quorvel::INode& node);
  ~TestWalletLegacy();
  TestWalletLegacy(const TestWalletLegacy&) = delete;
  TestWalletLegacy& operator=(const TestWalletLegacy&) = delete;

  // Generates a fresh account and waits for the wallet to be ready; empty on success.
  std::error_code init();
  // Sends `amount` to the address text and waits until the node took the transaction; empty on
  // success, with the transaction's hash in `txHash`.
  std::error_code sendTransaction(const std::string& address, uint64_t amount, Crypto::Hash& txHash);
  // Waits until the wallet has followed its node's chain to `height` blocks (the genesis block
  // included); an error when that does not happen within the bound.
  std::error_code waitForSynchronizationToHeight(uint32_t height);

  Quorvel::IWalletLegacy* wallet();
  Quorvel::AccountPublicAddress address() const;

private:
  class Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace Common
}  // namespace Tests
