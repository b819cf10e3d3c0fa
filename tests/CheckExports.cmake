# Reads the export tables of the Windows DLLs (objdump -p) and checks that the names hosts and
# plug-in loaders look up are there, undecorated; other exports may stand beside them.
# cmake -DOBJDUMP=... -DLINKLAYER=... -DMESSAGE=... -DFRAMESCRIBE=... -P CheckExports.cmake
cmake_policy(VERSION 3.25)
set(failures "")
function(read_exports dll out)
  execute_process(COMMAND ${OBJDUMP} -p ${dll} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot read the export table of ${dll}")
  endif()
  # The name table: "\t[   n] +base[   m] name".
  string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]*\n" rows "${dump}")
  set(names "")
  foreach(row IN LISTS rows)
    if(row MATCHES "\\] ([^ \n]+)\n$")
      list(APPEND names "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()
function(expect dll names)
  read_exports(${dll} exports)
  get_filename_component(file ${dll} NAME)
  foreach(name IN LISTS names)
    if(NOT name IN_LIST exports)
      set(failures "${failures}\n  ${file} lacks ${name}" PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

expect(${LINKLAYER} "CreateLinkLayerThread")
expect(${FRAMESCRIBE} "CreateDataTranslatorObj;DeleteDataTranslatorObj;fnFrameScribe;nFrameScribe")
# CMessageSL whole: Create, Destroy, the constructors, the destructors, the assignment, the
# virtual table and the pool pointer.
expect(${MESSAGE} "_ZN10CMessageSL6CreateEmmm;_ZN10CMessageSL7DestroyEPS_;_ZN10CMessageSLC1ERKS_;_ZN10CMessageSLC2ERKS_;_ZN10CMessageSLC1Ev;_ZN10CMessageSLC2Ev;_ZN10CMessageSLD0Ev;_ZN10CMessageSLD1Ev;_ZN10CMessageSLD2Ev;_ZN10CMessageSLaSERKS_;_ZTV10CMessageSL;_ZN10CMessageSL12m_autoConstrE")
if(failures)
  message(FATAL_ERROR "exports missing or decorated:${failures}")
endif()
message(STATUS "all exports present")
