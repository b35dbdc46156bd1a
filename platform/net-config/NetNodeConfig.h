#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "p2p-types/P2pProtocolTypes.h"

namespace Quorvel {

// The node's network settings, a plain copyable value. Nothing here is validated: the node
// server checks what it uses when it starts. Defaults keep a node private: it binds to the
// loopback address and knows no peers.
class NetNodeConfig {
public:
  static const uint16_t DEFAULT_BIND_PORT = 17236;

  NetNodeConfig();

  std::string getBindIp() const { return bindIp; }
  uint16_t getBindPort() const { return bindPort; }
  // The port announced to peers; 0 means the bind port.
  uint16_t getExternalPort() const { return externalPort; }
  // Whether private (10/8, 172.16/12, 192.168/16) peer addresses may be used.
  bool getAllowLocalIp() const { return allowLocalIp; }
  // Whether the node tells peers not to connect back to it.
  bool getHideMyPort() const { return hideMyPort; }
  std::string getConfigFolder() const { return configFolder; }
  // File in the config folder that keeps the peer lists between runs.
  std::string getP2pStateFilename() const { return p2pStateFilename; }
  bool getTestnet() const { return testnet; }
  // Peers added to the white list at start.
  std::vector<PeerlistEntry> getPeers() const { return peers; }
  // Peers kept connected in addition to the normal choice.
  std::vector<NetworkAddress> getPriorityNodes() const { return priorityNodes; }
  // When not empty, the only peers the node connects to.
  std::vector<NetworkAddress> getExclusiveNodes() const { return exclusiveNodes; }
  std::vector<NetworkAddress> getSeedNodes() const { return seedNodes; }

  void setBindIp(const std::string& ip) { bindIp = ip; }
  void setBindPort(uint16_t port) { bindPort = port; }
  void setExternalPort(uint16_t port) { externalPort = port; }
  void setAllowLocalIp(bool allow) { allowLocalIp = allow; }
  void setHideMyPort(bool hide) { hideMyPort = hide; }
  void setConfigFolder(const std::string& folder) { configFolder = folder; }
  void setP2pStateFilename(const std::string& filename) { p2pStateFilename = filename; }
  void setTestnet(bool isTestnet) { testnet = isTestnet; }
  void setPeers(const std::vector<PeerlistEntry>& list) { peers = list; }
  void setPriorityNodes(const std::vector<NetworkAddress>& addresses) { priorityNodes = addresses; }
  void setExclusiveNodes(const std::vector<NetworkAddress>& addresses) { exclusiveNodes = addresses; }
  void setSeedNodes(const std::vector<NetworkAddress>& addresses) { seedNodes = addresses; }

private:
  std::string bindIp;
  uint16_t bindPort;
  uint16_t externalPort;
  bool allowLocalIp;
  bool hideMyPort;
  std::string configFolder;
  std::string p2pStateFilename;
  bool testnet;
  std::vector<PeerlistEntry> peers;
  std::vector<NetworkAddress> priorityNodes;
  std::vector<NetworkAddress> exclusiveNodes;
  std::vector<NetworkAddress> seedNodes;
};

}  // namespace Quorvel
