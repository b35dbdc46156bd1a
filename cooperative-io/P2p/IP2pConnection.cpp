/*
 * Defines the connection interface's virtual destructor out of line, with nothing to release.
 */
#include "P2p/IP2pConnection.h"

namespace Quorvel {

IP2pConnection::~IP2pConnection() {}

}  // namespace Quorvel
