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
