# Windows builds: DLLs are named as Windows names them (LinkLayer_DravikU.dll, no "lib" in
# front).
if(WIN32)
  set(CMAKE_SHARED_LIBRARY_PREFIX "")
  set(CMAKE_IMPORT_LIBRARY_PREFIX "")
endif()
