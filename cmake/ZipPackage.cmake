# `cpack` in a build folder makes PrinterLink-<version>-<system>.zip there, of the installed tree,
# stripped: the programs, the DLLs with the runtime they need (bin/), the headers, import
# libraries and CMake and pkg-config files a controller builds against.
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME PrinterLink)
set(CPACK_PACKAGE_VENDOR PrinterLink)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "The PC side of the printer link, its monitoring plug-in and hosts")
set(CPACK_STRIP_FILES ON)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# Both components in the one archive: a tree to run and to build against.
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
include(CPack)
