# One version for the whole project: the libraries' VERSION and SOVERSION, the package's version
# file, the pkg-config files and every host's --version, which includes ProjectVersion.h through
# the INTERFACE target PrinterLinkVersion.
configure_file(${CMAKE_CURRENT_LIST_DIR}/ProjectVersion.h.in
               ${CMAKE_BINARY_DIR}/generated/ProjectVersion.h @ONLY)
add_library(PrinterLinkVersion INTERFACE)
target_include_directories(PrinterLinkVersion INTERFACE ${CMAKE_BINARY_DIR}/generated)

# ll_set_library_version(TARGET...): the project's version on shared libraries, its major
# number as the SONAME's.
function(ll_set_library_version)
  set_target_properties(${ARGN} PROPERTIES VERSION ${PROJECT_VERSION}
                        SOVERSION ${PROJECT_VERSION_MAJOR})
endfunction()
