# Warnings for our own targets, and the one way a test binary is registered.
add_library(ll_warnings INTERFACE)
target_compile_options(ll_warnings INTERFACE -Wall -Wextra -Wno-unused-parameter)

# ll_add_gtest(NAME SOURCES... LIBS... [THREADED])
# THREADED tests also run under ThreadSanitizer in CI.
function(ll_add_gtest name)
  cmake_parse_arguments(T "THREADED" "" "SOURCES;LIBS" ${ARGN})
  if(NOT T_SOURCES)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main ll_warnings)
  add_test(NAME ${name} COMMAND ${name})
  set(labels unit)
  if(T_THREADED)
    list(APPEND labels threaded)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT 600)
endfunction()

# ll_glob_sources(VAR DIR): the .cpp files of one source folder.
function(ll_glob_sources var dir)
  file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(${var} ${found} PARENT_SCOPE)
endfunction()
