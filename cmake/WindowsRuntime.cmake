# The C++ runtime a mingw-w64 build's DLLs and programs need at run time, installed beside them
# in bin/. They stay dynamic: the DLLs share objects, exceptions and the heap across their
# boundaries, which needs one runtime for all of them (a static copy in each would split it).
#
# The runtime's DLLs are asked of the compiler, which knows its own (Debian's posix and win32
# thread models keep them in different folders), and followed through their imports: the posix
# model's libstdc++ and libgcc need libwinpthread, the win32 model's do not. A stripped install
# (cmake --install --strip, cpack) strips them as it strips the project's own.
if(NOT (WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU"))
  return()
endif()

# ll_runtime_dll(NAME VAR): the full path of the runtime DLL NAME, or "" when the compiler has
# none by that name (-print-file-name then answers the bare name).
function(ll_runtime_dll name var)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${name}
                  OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(IS_ABSOLUTE "${found}" AND EXISTS "${found}")
    file(REAL_PATH "${found}" found)
    set(${var} "${found}" PARENT_SCOPE)
  else()
    set(${var} "" PARENT_SCOPE)
  endif()
endfunction()

# ll_dll_imports(FILE VAR): the DLL names FILE imports, as objdump -p lists them.
function(ll_dll_imports file var)
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${file} OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${CMAKE_OBJDUMP} -p ${file} failed: the runtime's imports cannot be read")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\r\n]+" lines "${dump}")
  list(TRANSFORM lines REPLACE "^DLL Name: " "")
  set(${var} ${lines} PARENT_SCOPE)
endfunction()

# What the project's code links: libstdc++ and the libgcc of this target's exception model
# (dw2 on i686, seh on x86_64).
set(pending libstdc++-6.dll libgcc_s_dw2-1.dll libgcc_s_seh-1.dll)
set(LL_RUNTIME_DLLS "")
set(seen "")
while(pending)
  list(POP_FRONT pending name)
  string(TOLOWER "${name}" key)
  if(key IN_LIST seen)
    continue()
  endif()
  list(APPEND seen ${key})
  ll_runtime_dll(${name} path)
  if(NOT path)
    continue()  # a system DLL (kernel32, msvcrt) or the other exception model's libgcc
  endif()
  list(APPEND LL_RUNTIME_DLLS ${path})
  ll_dll_imports(${path} imports)
  list(APPEND pending ${imports})
endwhile()
if(NOT LL_RUNTIME_DLLS MATCHES "libstdc\\+\\+-6\\.dll")
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER} names no libstdc++-6.dll: the installed tree would not start")
endif()

install(FILES ${LL_RUNTIME_DLLS} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
# install(FILES) copies without stripping; a stripped install strips the copies, as install(TARGETS)
# strips the project's own DLLs and programs (Debian's runtime DLLs keep their symbol tables: most
# of the ship set's size).
foreach(dll IN LISTS LL_RUNTIME_DLLS)
  get_filename_component(dll_name ${dll} NAME)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${dll_name}\"
                      RESULT_VARIABLE failed)
      if(failed)
        message(FATAL_ERROR \"stripping ${dll_name} failed\")
      endif()
    endif()" COMPONENT runtime)
endforeach()
