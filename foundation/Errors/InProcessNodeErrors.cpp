#include "Errors/InProcessNodeErrors.h"

namespace Quorvel {
namespace error {

InProcessNodeErrorCategory InProcessNodeErrorCategory::INSTANCE;

}  // namespace error
}  // namespace Quorvel
