# cmake -DDIRECTORY=<path> -P FreshDirectory.cmake: removes the directory with everything
# in it, then makes it again, empty. Used by CTest fixtures that need a scratch directory.
if(NOT DIRECTORY)
  message(FATAL_ERROR "FreshDirectory.cmake: DIRECTORY is not set")
endif()
file(REMOVE_RECURSE "${DIRECTORY}")
file(MAKE_DIRECTORY "${DIRECTORY}")
