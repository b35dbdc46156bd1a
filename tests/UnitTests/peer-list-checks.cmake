# Checks of the peer list manager: white and gray lists, moves between them, the list head.
quorvel_check_module(peer-list-checks UnitTests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/PeerList.cpp
  LINKS peerlist-manager-unit)
