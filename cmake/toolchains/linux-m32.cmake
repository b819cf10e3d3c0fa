# 32-bit Linux with the host's g++ (Debian: g++-multilib). -m32 rides with the compiler itself,
# so a CMAKE_CXX_FLAGS given on the command line cannot drop it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc -m32)
set(CMAKE_CXX_COMPILER g++ -m32)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
# The host's 64-bit GoogleTest cannot be linked here: it is built from its sources.
set(LL_GTEST_FROM_SOURCE ON CACHE BOOL "")
