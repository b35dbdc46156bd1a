/*
 * Fills in the default settings; all peer and node lists start empty.
 */
#include "net-config/NetNodeConfig.h"

namespace Quorvel {

// Gives the in-class constant storage for reference binding.
const uint16_t NetNodeConfig::DEFAULT_BIND_PORT;

NetNodeConfig::NetNodeConfig()
    : bindIp("127.0.0.1"),
      bindPort(DEFAULT_BIND_PORT),
      externalPort(0),
      allowLocalIp(false),
      hideMyPort(false),
      configFolder("."),
      p2pStateFilename("p2pstate.bin"),
      testnet(false) {}

}  // namespace Quorvel
