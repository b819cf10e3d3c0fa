# Header-only libraries of the build machine (CLI11) for a cross build: /usr/include itself
# cannot go on the target compiler's path (the machine's C library would shadow the target's),
# so only the library's own folder is put in a folder of the build tree.
set(ll_host_headers ${CMAKE_BINARY_DIR}/host-headers)
if(EXISTS /usr/include/CLI/CLI.hpp AND NOT EXISTS ${ll_host_headers}/include/CLI)
  file(MAKE_DIRECTORY ${ll_host_headers}/include ${ll_host_headers}/cmake)
  file(CREATE_LINK /usr/include/CLI ${ll_host_headers}/include/CLI SYMBOLIC)
  file(WRITE ${ll_host_headers}/cmake/CLI11Config.cmake
       "if(NOT TARGET CLI11::CLI11)\n"
       "  add_library(CLI11::CLI11 INTERFACE IMPORTED)\n"
       "  set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${ll_host_headers}/include)\n"
       "endif()\n")
endif()
set(CLI11_DIR ${ll_host_headers}/cmake CACHE PATH "")
set(CLI11_INCLUDE_DIR ${ll_host_headers}/include CACHE PATH "")
