#include "Errors/NodeErrors.h"

namespace Quorvel {
namespace error {

NodeErrorCategory NodeErrorCategory::INSTANCE;

}  // namespace error
}  // namespace Quorvel
