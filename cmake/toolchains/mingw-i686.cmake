# 32-bit Windows with mingw-w64 (Debian: g++-mingw-w64-i686-posix), the tests run under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Header-only packages of the build machine (CLI11) are found through a folder of their own.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
include(${CMAKE_CURRENT_LIST_DIR}/HostHeaders.cmake)
# The test programs run under wine, with the prefix and search path of wine-run.sh (copied into
# the build tree, so the prefix lives there too). Listing tests means running the program:
# under wine that is done when the test runs, not at every build.
file(COPY ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh DESTINATION ${CMAKE_BINARY_DIR})
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
set(LL_GTEST_DISCOVERY_MODE PRE_TEST CACHE STRING "")
set(LL_GTEST_FROM_SOURCE ON CACHE BOOL "")
