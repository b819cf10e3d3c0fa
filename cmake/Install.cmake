# What `cmake --install` puts where: the standard GNU folders, the headers a host shares under
# include/PrinterLink, the CMake package under lib/cmake/PrinterLink, pkg-config files under
# lib/pkgconfig. Libraries and hosts are registered by the functions below (cmake/Package.cmake
# holds the lists); the package itself is written once every target exists.
include(GNUInstallDirs)

set(LL_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/PrinterLink)
set(LL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/PrinterLink)
set(LL_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
# Relative, so that an installed tree still works after `cmake --install --prefix` elsewhere.
file(RELATIVE_PATH LL_BIN_TO_LIB /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})

find_program(HELP2MAN_EXECUTABLE help2man)  # Debian: help2man
if(NOT CMAKE_CROSSCOMPILING AND HELP2MAN_EXECUTABLE)
  set(ll_manpages_default ON)
else()
  set(ll_manpages_default OFF)
endif()
option(LL_BUILD_MANPAGES "Generate the hosts' man pages from their --help (needs help2man)"
       ${ll_manpages_default})
if(LL_BUILD_MANPAGES AND NOT HELP2MAN_EXECUTABLE)
  message(FATAL_ERROR "LL_BUILD_MANPAGES needs help2man (apt-get install help2man)")
endif()
set(LL_MAN_DIR ${CMAKE_BINARY_DIR}/man)

# ll_install_library(TARGET EXPORT_NAME NAME [HEADERS_BASE DIR HEADERS FILE...])
# Installs TARGET (shared: with the project's VERSION and SOVERSION and a run path to its own
# folder) into the export set of the package as PrinterLink::NAME, and the listed headers,
# paths relative to HEADERS_BASE, under include/PrinterLink.
function(ll_install_library target)
  cmake_parse_arguments(L "" "EXPORT_NAME;HEADERS_BASE" "HEADERS" ${ARGN})
  get_target_property(type ${target} TYPE)
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${L_EXPORT_NAME})
  if(type STREQUAL "SHARED_LIBRARY")
    ll_set_library_version(${target})
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()

  # The libraries name their include folders as source paths; installed, the headers are in
  # one folder of the prefix.
  get_target_property(includes ${target} INTERFACE_INCLUDE_DIRECTORIES)
  if(includes)
    set(both "")
    foreach(dir IN LISTS includes)
      list(APPEND both "$<BUILD_INTERFACE:${dir}>")
    endforeach()
    list(APPEND both "$<INSTALL_INTERFACE:${LL_INSTALL_INCLUDEDIR}>")
    set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${both}")
  endif()
  # A static library passes its private links on; the warning flags are for our own build only.
  get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
  if(links)
    list(TRANSFORM links REPLACE "^\\$<LINK_ONLY:ll_warnings>$"
         "$<BUILD_INTERFACE:$<LINK_ONLY:ll_warnings>>")
    set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${links}")
  endif()

  install(TARGETS ${target} EXPORT PrinterLinkTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
                  NAMELINK_COMPONENT development
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  foreach(header IN LISTS L_HEADERS)
    get_filename_component(subdir ${header} DIRECTORY)
    install(FILES ${L_HEADERS_BASE}/${header} DESTINATION ${LL_INSTALL_INCLUDEDIR}/${subdir}
            COMPONENT development)
  endforeach()
endfunction()

# ll_install_host(TARGET DESCRIPTION TEXT): installs a host program into bin/ with a run path to
# the installed libraries, and its man page, made by help2man from its --help (the version is
# the project's, so a host's build never depends on its --version; a test checks that).
function(ll_install_host target)
  cmake_parse_arguments(H "" "DESCRIPTION" "" ${ARGN})
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${LL_BIN_TO_LIB}")
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  if(NOT LL_BUILD_MANPAGES)
    return()
  endif()
  set(page ${LL_MAN_DIR}/${target}.1)
  # Sections --help does not have (exit status, environment) come from cmake/man/<host>.h2m.
  set(extra ${PROJECT_SOURCE_DIR}/cmake/man/${target}.h2m)
  set(include_extra "")
  set(depends ${target})
  if(EXISTS ${extra})
    set(include_extra --include=${extra})
    list(APPEND depends ${extra})
  endif()
  add_custom_command(
    OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${LL_MAN_DIR}
    COMMAND ${HELP2MAN_EXECUTABLE} --no-info --no-discard-stderr --section=1
            "--name=${H_DESCRIPTION}" "--version-string=${PROJECT_VERSION}" ${include_extra}
            --output=${page} $<TARGET_FILE:${target}>
    DEPENDS ${depends}
    COMMENT "Generating the man page of ${target}"
    VERBATIM)
  add_custom_target(${target}_man ALL DEPENDS ${page})
  set_property(GLOBAL APPEND PROPERTY LL_MAN_PAGES ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
endfunction()
