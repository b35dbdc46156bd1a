#pragma once

#include "chain/Currency.h"
#include "node-client/INode.h"
#include "wallet-green/IWallet.h"

namespace System {
class Dispatcher;
}

namespace PaymentService {

// Makes the wallets of the payment service. Stateless.
class WalletFactory {
public:
  // A new WalletGreen(dispatcher, currency, node, 1), owned by the caller, who deletes it
  // through IWallet. A throwing construction frees the memory and passes the exception on.
  static Quorvel::IWallet* createWallet(const Quorvel::Currency& currency, Quorvel::INode& node,
                                        System::Dispatcher& dispatcher);

private:
  WalletFactory();
  ~WalletFactory();

  static WalletFactory factory;
};

}  // namespace PaymentService
