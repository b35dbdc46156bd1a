# Prepares one run folder of the network runs (cmake -P, at build time):
#   FOLDER      the folder; made if missing
#   SEED_CHAIN  the seed-chain program: FOLDER/testnet_300 is written afresh with 300 blocks
#   DAEMON      the node program: FOLDER/<its file name> becomes a link to it, so the node
#               network, which starts the program by its bare name, runs this build's program
#   STAMP       written last, once everything is in place
foreach(var FOLDER SEED_CHAIN DAEMON STAMP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "PrepareRunFolder: ${var} is not set")
  endif()
endforeach()
file(MAKE_DIRECTORY "${FOLDER}")
file(REMOVE_RECURSE "${FOLDER}/testnet_300")
file(MAKE_DIRECTORY "${FOLDER}/testnet_300")
execute_process(COMMAND "${SEED_CHAIN}" "${FOLDER}/testnet_300" 300
  RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "seed-chain ${FOLDER}/testnet_300 300 failed (${result}): ${errors}")
endif()
get_filename_component(daemonName "${DAEMON}" NAME)
file(REMOVE "${FOLDER}/${daemonName}")
file(CREATE_LINK "${DAEMON}" "${FOLDER}/${daemonName}" SYMBOLIC)
file(TOUCH "${STAMP}")
