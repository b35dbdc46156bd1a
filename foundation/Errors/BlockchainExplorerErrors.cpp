#include "Errors/BlockchainExplorerErrors.h"

namespace Quorvel {
namespace error {

BlockchainExplorerErrorCategory BlockchainExplorerErrorCategory::INSTANCE;

}  // namespace error
}  // namespace Quorvel
