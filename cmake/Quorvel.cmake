# Shared build rules: warning flags, sanitizers, include roots and helpers that
# define a unit library, a test program or a googletest check module.

find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# libdecaf (Debian libdecaf-dev ships no pkg-config file): its headers include one
# another as <decaf/...> from /usr/include/decaf.
find_path(DECAF_INCLUDE_DIR decaf/point_255.h PATH_SUFFIXES decaf REQUIRED)
find_library(DECAF_LIBRARY decaf REQUIRED)
add_library(Quorvel::Decaf UNKNOWN IMPORTED)
set_target_properties(Quorvel::Decaf PROPERTIES IMPORTED_LOCATION "${DECAF_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${DECAF_INCLUDE_DIR}")
find_package(Boost 1.74 REQUIRED COMPONENTS context program_options filesystem system)

add_library(quorvel-options INTERFACE)
target_include_directories(quorvel-options INTERFACE
  "${PROJECT_SOURCE_DIR}/platform"
  "${PROJECT_SOURCE_DIR}/foundation"
  "${PROJECT_SOURCE_DIR}/cooperative-io"
  "${PROJECT_SOURCE_DIR}/tests")
target_compile_options(quorvel-options INTERFACE -Wall -Wextra)
if(QUORVEL_WERROR)
  target_compile_options(quorvel-options INTERFACE -Werror)
endif()
target_link_libraries(quorvel-options INTERFACE Threads::Threads)

if(QUORVEL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(QUORVEL_ASAN=1)
elseif(QUORVEL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  add_compile_definitions(QUORVEL_TSAN=1)
elseif(NOT QUORVEL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QUORVEL_SANITIZE must be '', 'address' or 'thread'")
endif()

# Sanitizer builds run several times slower, so their time limits grow by one factor: CTest
# time-outs (quorvel_test's, and those given through quorvel_scaled_timeout) and the in-code
# bounds of test programs and check modules that read QUORVEL_TIME_FACTOR (defined for them only
# in those builds; code takes 1 without it). The default build keeps its figures and its compile
# lines.
set(QUORVEL_TIME_FACTOR 1)
if(NOT QUORVEL_SANITIZE STREQUAL "")
  set(QUORVEL_TIME_FACTOR 6)
endif()

# quorvel_scaled_timeout(<out-var> <seconds>): a CTest time-out times QUORVEL_TIME_FACTOR.
function(quorvel_scaled_timeout out seconds)
  math(EXPR scaled "${seconds} * ${QUORVEL_TIME_FACTOR}")
  set(${out} ${scaled} PARENT_SCOPE)
endfunction()

function(quorvel_time_factor_definition target)
  if(QUORVEL_TIME_FACTOR GREATER 1)
    target_compile_definitions(${target} PRIVATE QUORVEL_TIME_FACTOR=${QUORVEL_TIME_FACTOR})
  endif()
endfunction()

# A fuzz build instruments every library for coverage and ASan+UBSan, so a target that links
# the node core, the peer-to-peer server or the wallets is guided through them too.
if(QUORVEL_FUZZ)
  if(NOT QUORVEL_SANITIZE STREQUAL "")
    message(FATAL_ERROR "QUORVEL_FUZZ brings its own sanitizers: leave QUORVEL_SANITIZE empty")
  endif()
  set(QUORVEL_FUZZ_COMPILE_OPTIONS -fsanitize=fuzzer-no-link,address,undefined
      -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_options(${QUORVEL_FUZZ_COMPILE_OPTIONS})
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(QUORVEL_ASAN=1)
endif()

# Adds every direct sub-folder of each root that has a CMakeLists.txt, in name order.
function(quorvel_add_module_dirs)
  foreach(root IN LISTS ARGN)
    file(GLOB children LIST_DIRECTORIES true "${PROJECT_SOURCE_DIR}/${root}/*")
    list(SORT children)
    foreach(child IN LISTS children)
      if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
        add_subdirectory("${child}")
      endif()
    endforeach()
  endforeach()
endfunction()

# quorvel_unit(<name> [HEADER_ONLY] SOURCES ... [LINKS ...])
# A library target named after its deliverable (static, or INTERFACE when header-only).
function(quorvel_unit name)
  cmake_parse_arguments(U "HEADER_ONLY" "" "SOURCES;LINKS" ${ARGN})
  if(U_HEADER_ONLY)
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE quorvel-options ${U_LINKS})
  else()
    add_library(${name} STATIC ${U_SOURCES})
    target_link_libraries(${name} PUBLIC quorvel-options ${U_LINKS})
  endif()
endfunction()

# quorvel_test(<name> SOURCES ... [LINKS ...] [LABELS ...] [TIMEOUT s] [NO_MAIN] [NO_DISCOVER])
# A googletest program; each test becomes a CTest entry with the given labels (default: unit)
# and time-out (default 120 s; times QUORVEL_TIME_FACTOR).
function(quorvel_test name)
  cmake_parse_arguments(T "NO_MAIN;NO_DISCOVER" "TIMEOUT" "SOURCES;LINKS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  quorvel_scaled_timeout(T_TIMEOUT ${T_TIMEOUT})
  add_executable(${name} ${T_SOURCES})
  quorvel_time_factor_definition(${name})
  target_link_libraries(${name} PRIVATE quorvel-options ${T_LINKS} GTest::gtest GTest::gmock)
  if(NOT T_NO_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  if(NOT T_NO_DISCOVER)
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  endif()
endfunction()

# quorvel_check_module(<name> <program> SOURCES ... [LINKS ...])
# A googletest check module: an OBJECT library (so the checks' static registrations are
# always linked in) that the named check program picks up.
function(quorvel_check_module name program)
  cmake_parse_arguments(C "" "" "SOURCES;LINKS" ${ARGN})
  add_library(${name} OBJECT ${C_SOURCES})
  quorvel_time_factor_definition(${name})
  target_link_libraries(${name} PUBLIC quorvel-options ${C_LINKS} GTest::gtest GTest::gmock)
  set_property(GLOBAL APPEND PROPERTY QUORVEL_CHECKS_${program} ${name})
endfunction()
