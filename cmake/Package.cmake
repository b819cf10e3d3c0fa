# The installed package: what a controller or monitoring host of one's own builds against.
#
#   find_package(PrinterLink CONFIG REQUIRED COMPONENTS LinkLayer Message FrameScribe SimPrinter)
#   target_link_libraries(app PRIVATE PrinterLink::LinkLayer)
#
# or pkg-config: printerlink-linklayer, printerlink-message, printerlink-framescribe,
# printerlink-simprinter (and printerlink-platform, which they require).
include(CMakePackageConfigHelpers)

# The three libraries, the platform libraries they need at run time, the link device contract
# and the simulated printer (a static library: a controller links it in to have a printer in
# process). Headers: only what a host shares with them.
ll_install_library(Message_DravikU EXPORT_NAME Message
  HEADERS_BASE ${PROJECT_SOURCE_DIR}/message/include
  HEADERS message/MessageSL.h message/AutoConstruct.inl message/MessageExport.h)
# The record's header alone, for the simulated printer's message limit.
ll_install_library(MessageHeaders EXPORT_NAME MessageHeaders)
ll_install_library(LinkLayer_DravikU EXPORT_NAME LinkLayer
  HEADERS_BASE ${PROJECT_SOURCE_DIR}/linklayer/include
  HEADERS linklayer/LLThread_AL.h linklayer/LinkOptions.h linklayer/QueueThread.h linklayer/PriorityQueue.h
          linklayer/LinkMessages.h linklayer/LinkStatistics.h linklayer/LinkLayerExport.h)
ll_install_library(FrameScribe EXPORT_NAME FrameScribe
  HEADERS_BASE ${PROJECT_SOURCE_DIR}/translator/include
  HEADERS translator/DataTranslator.h translator/FrameScribe.h translator/FrameScribeExport.h)
ll_install_library(PlatformWin32 EXPORT_NAME Win32
  HEADERS_BASE ${PROJECT_SOURCE_DIR}/platform/win32/include
  HEADERS win32/Win32.h win32/Win32Export.h win32/ThreadAnnotations.h win32/DeviceRedirect.h)
ll_install_library(PlatformMfc EXPORT_NAME Mfc
  HEADERS_BASE ${PROJECT_SOURCE_DIR}/platform/mfc/include HEADERS mfc/Afx.h)
ll_install_library(PlatformTraceLibs EXPORT_NAME TraceLibs)
ll_install_library(PlatformPrinterTranslator EXPORT_NAME PrinterTranslator)
ll_install_library(PlatformHostPlug EXPORT_NAME HostPlug)
ll_install_library(LinkDevice EXPORT_NAME LinkDevice
  HEADERS_BASE ${PROJECT_SOURCE_DIR}/platform/linkdriver/include HEADERS linkdriver/LinkDevice.h)
ll_install_library(LinkCapture EXPORT_NAME Capture
  HEADERS_BASE ${PROJECT_SOURCE_DIR}/platform/capture/include
  HEADERS capture/CaptureFile.h capture/LineTap.h capture/PcapngBlocks.h capture/PcapngReader.h)
# The C interface (printerlink.h), for C controllers and the Python package.
ll_install_library(PrinterLink EXPORT_NAME C
  HEADERS_BASE ${PROJECT_SOURCE_DIR}/capi/include HEADERS printerlink.h)
ll_install_library(SimPrinter EXPORT_NAME SimPrinter
  HEADERS_BASE ${PROJECT_SOURCE_DIR}/printer/include
  HEADERS printer/SimulatedPrinter.h printer/PrinterModel.h printer/FaultNames.h)

# On Windows the C++ runtime's DLLs go beside them.
include(${CMAKE_CURRENT_LIST_DIR}/WindowsRuntime.cmake)

# The hosts: a host added to this list is installed with its man page once its target exists.
# Each also links PrinterLinkVersion and answers --version with "<name> (PrinterLink) <version>".
set(LL_HOSTS
  linkctl   "the printer link's controller host"
  linkmon   "renders a capture of the printer link as text"
  linksim   "the simulated printer on a line of its own"
  linksoak  "runs the printer link for long and keeps a ledger of it")
while(LL_HOSTS)
  list(POP_FRONT LL_HOSTS host description)
  if(TARGET ${host})
    ll_install_host(${host} DESCRIPTION "${description}")
    list(APPEND LL_INSTALLED_HOSTS ${host})
  endif()
endwhile()

# The Wireshark dissector of the link type the captures use, for the user's plug-in folder
# (~/.local/lib/wireshark/plugins) or tshark -X lua_script:.
install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/printerlink.lua
        DESTINATION ${CMAKE_INSTALL_DATADIR}/PrinterLink/wireshark COMPONENT runtime)

# The hosts' bash completion is made and installed by completion/.

# The CMake package.
install(EXPORT PrinterLinkTargets NAMESPACE PrinterLink:: DESTINATION ${LL_INSTALL_CMAKEDIR}
        FILE PrinterLinkTargets.cmake COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/PrinterLinkConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/PrinterLinkConfig.cmake INSTALL_DESTINATION ${LL_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/PrinterLinkConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/PrinterLinkConfig.cmake
              ${CMAKE_BINARY_DIR}/package/PrinterLinkConfigVersion.cmake
        DESTINATION ${LL_INSTALL_CMAKEDIR} COMPONENT development)

# The archive of the installed tree (cpack).
include(${CMAKE_CURRENT_LIST_DIR}/ZipPackage.cmake)

# pkg-config files, one per library. Paths are relative to the .pc file's own folder: the prefix
# is chosen when installing (cmake --install --prefix), after these files are made.
function(ll_pkgconfig name)
  cmake_parse_arguments(P "" "DESCRIPTION;REQUIRES;REQUIRES_PRIVATE;LIBS;PRIVATE;VARIABLES" "" ${ARGN})
  set(PC_NAME ${name})
  set(PC_DESCRIPTION ${P_DESCRIPTION})
  set(PC_REQUIRES ${P_REQUIRES})
  set(PC_REQUIRES_PRIVATE ${P_REQUIRES_PRIVATE})
  set(PC_LIBS ${P_LIBS})
  set(PC_LIBS_PRIVATE ${P_PRIVATE})
  set(PC_VARIABLES ${P_VARIABLES})
  file(RELATIVE_PATH PC_PREFIX_FROM_PCDIR /${LL_INSTALL_PKGCONFIGDIR} /)
  string(REGEX REPLACE "/$" "" PC_PREFIX_FROM_PCDIR "${PC_PREFIX_FROM_PCDIR}")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/printerlink.pc.in
                 ${CMAKE_BINARY_DIR}/package/${name}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/package/${name}.pc DESTINATION ${LL_INSTALL_PKGCONFIGDIR}
          COMPONENT development)
endfunction()

ll_pkgconfig(printerlink-platform DESCRIPTION "The Win32 and MFC subset the printer link stands on"
  LIBS "-lPlatformWin32 -lPlatformMfc" PRIVATE "-pthread")
ll_pkgconfig(printerlink-message DESCRIPTION "Message_DravikU: the message record and its pool"
  REQUIRES printerlink-platform LIBS "-lMessage_DravikU")
ll_pkgconfig(printerlink-linklayer DESCRIPTION "LinkLayer_DravikU: the PC side of the printer link"
  REQUIRES printerlink-message LIBS "-lLinkLayer_DravikU")
# A monitoring host loads the plug-in and links nothing of it: headers only.
ll_pkgconfig(printerlink-framescribe
  DESCRIPTION "FrameScribe: renders captured link traffic as text (a plug-in: load the file named by the plugin variable)"
  REQUIRES_PRIVATE printerlink-message LIBS ""
  VARIABLES "plugin=\${libdir}/${CMAKE_SHARED_LIBRARY_PREFIX}FrameScribe${CMAKE_SHARED_LIBRARY_SUFFIX}.${PROJECT_VERSION_MAJOR}\n")
ll_pkgconfig(printerlink-c DESCRIPTION "PrinterLink: the printer link as a C interface (printerlink.h)"
  LIBS "-lPrinterLink")
ll_pkgconfig(printerlink-simprinter DESCRIPTION "The simulated printer, a link device in process"
  REQUIRES printerlink-platform LIBS "-lSimPrinter -lLinkCapture")

# The last install rule records the folders the install made; the uninstall removes the files
# of the last install's manifest and then those folders, once empty (cmake/Uninstall.cmake):
#   cmake --build build/default --target uninstall
install(CODE "block()
  set(LL_FOLDERS_STEP after)
  set(LL_BUILD_DIR \"${CMAKE_BINARY_DIR}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/Uninstall.cmake\")
endblock()" ALL_COMPONENTS)
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DLL_FOLDERS_STEP=uninstall -DLL_BUILD_DIR=${CMAKE_BINARY_DIR}
          -P ${PROJECT_SOURCE_DIR}/cmake/Uninstall.cmake
  COMMENT "Removing what the last install wrote, and the folders it made once they are empty"
  VERBATIM)

# These run what the build made on this machine: a cross build leaves them out.
if(LL_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING)
  set(host_files "")
  foreach(host IN LISTS LL_INSTALLED_HOSTS)
    list(APPEND host_files $<TARGET_FILE:${host}>)
  endforeach()
  get_property(man_pages GLOBAL PROPERTY LL_MAN_PAGES)
  add_test(NAME host_pages COMMAND ${PROJECT_SOURCE_DIR}/cmake/tests/host_pages_test.sh
           ${PROJECT_VERSION} ${host_files} -- ${man_pages})
  set_tests_properties(host_pages PROPERTIES LABELS hosts TIMEOUT 60)

  # The package as a controller developer uses it: install, build the examples, run them.
  string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
  # The Python example loads the library into Debian's python3, which a sanitizer's runtime
  # cannot join: a sanitizer build leaves it out (PYTHON3 empty).
  set(install_python "")
  if(LL_PYTHON3 AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    set(install_python ${LL_PYTHON3})
  endif()
  add_test(NAME install_examples COMMAND ${PROJECT_SOURCE_DIR}/examples/tests/install_test.sh
           ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR}/examples ${CMAKE_CXX_COMPILER}
           "${CMAKE_CXX_FLAGS}" "${CMAKE_EXE_LINKER_FLAGS}" ${CMAKE_C_COMPILER} "${install_python}")
  set_tests_properties(install_examples PROPERTIES LABELS "hosts;install" TIMEOUT 300)
endif()
