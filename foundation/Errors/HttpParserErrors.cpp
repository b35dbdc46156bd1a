#include "Errors/HttpParserErrors.h"

namespace Quorvel {
namespace error {

HttpParserErrorCategory HttpParserErrorCategory::INSTANCE;

}  // namespace error
}  // namespace Quorvel
