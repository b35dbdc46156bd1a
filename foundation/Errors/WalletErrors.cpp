#include "Errors/WalletErrors.h"

namespace Quorvel {
namespace error {

WalletErrorCategory WalletErrorCategory::INSTANCE;

}  // namespace error
}  // namespace Quorvel
