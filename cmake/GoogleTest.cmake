# GoogleTest: the installed package, or built from Debian's sources (package googletest) where
# the installed libraries do not fit the target (32-bit, Windows).
option(LL_GTEST_FROM_SOURCE "Build GoogleTest from its sources" OFF)
set(LL_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest's sources")
if(LL_GTEST_FROM_SOURCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(${LL_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
else()
  find_package(GTest REQUIRED)
endif()

# Windows: every test program runs with a HKEY_LOCAL_MACHINE of its own (see the source), so a
# test run leaves the machine's settings as it found them.
if(WIN32)
  add_library(ll_own_machine_key OBJECT ${PROJECT_SOURCE_DIR}/tests/support/OwnMachineKey.cpp)
  target_link_libraries(ll_own_machine_key PUBLIC advapi32 PRIVATE ll_warnings)
endif()
