/*
 * Keeps the concrete wallet type out of the header by returning it as an IWallet.
 */
#include "payment-service/WalletFactory.h"

#include "wallet-green/WalletGreen.h"

namespace PaymentService {

// Being a static member, this object may use the private constructor and destructor.
WalletFactory WalletFactory::factory;

WalletFactory::WalletFactory() {}

WalletFactory::~WalletFactory() {}

Quorvel::IWallet* WalletFactory::createWallet(const Quorvel::Currency& currency, Quorvel::INode& node,
                                              System::Dispatcher& dispatcher) {
  return new Quorvel::WalletGreen(dispatcher, currency, node, 1);
}

}  // namespace PaymentService
