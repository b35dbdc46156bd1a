#include "Errors/WalletServiceErrors.h"

namespace Quorvel {
namespace error {

WalletServiceErrorCategory WalletServiceErrorCategory::INSTANCE;

}  // namespace error
}  // namespace Quorvel
