# Warnings for our own targets, and the one way a test binary is registered.
option(LL_WERROR "Treat compiler warnings as errors (CI turns it on)" OFF)

# clang also checks the lock annotations (win32/ThreadAnnotations.h); other compilers do not
# see them.
add_library(ll_warnings INTERFACE)
target_compile_options(ll_warnings INTERFACE -Wall -Wextra -Wshadow -Wconversion
                       -Wsign-conversion -Wnon-virtual-dtor -Woverloaded-virtual
                       $<$<CXX_COMPILER_ID:Clang>:-Wthread-safety> $<$<CXX_COMPILER_ID:Clang>:-Wthread-safety-beta>
                       $<$<BOOL:${LL_WERROR}>:-Werror>)

include(GoogleTest)
# POST_BUILD lists each binary's cases right after it links; a cross build whose binaries cannot
# run on the build machine sets PRE_TEST, which lists them when ctest starts instead.
set(LL_GTEST_DISCOVERY_MODE POST_BUILD CACHE STRING
    "When ctest learns the cases of a test binary: POST_BUILD or PRE_TEST")
set_property(CACHE LL_GTEST_DISCOVERY_MODE PROPERTY STRINGS POST_BUILD PRE_TEST)

# ll_add_gtest(NAME SOURCES... LIBS... [LABEL unit|e2e|hosts] [THREADED])
# Every test case becomes a ctest entry of its own, named <binary>.<Suite>.<Case>, labelled with
# its group (unit unless told) and, for THREADED binaries, "threaded" too: those also run under
# ThreadSanitizer in CI.
function(ll_add_gtest name)
  cmake_parse_arguments(T "THREADED" "LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT T_SOURCES)
    return()
  endif()
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main ll_warnings)
  if(TARGET ll_own_machine_key)
    target_link_libraries(${name} PRIVATE ll_own_machine_key)
  endif()
  set(labels ${T_LABEL})
  if(T_THREADED)
    list(APPEND labels threaded)
  endif()
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    TEST_LIST ${name}_TESTS
    DISCOVERY_MODE ${LL_GTEST_DISCOVERY_MODE}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
  # The labels go on once ctest has read the cases: passed through the discovery script, a list
  # of two labels would come apart into a label and a property name.
  set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${label_file}
       "foreach(test IN LISTS ${name}_TESTS)\n"
       "  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${labels}\")\n"
       "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
endfunction()

# ll_glob_sources(VAR DIR): the .cpp files of one source folder.
function(ll_glob_sources var dir)
  file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(${var} ${found} PARENT_SCOPE)
endfunction()
