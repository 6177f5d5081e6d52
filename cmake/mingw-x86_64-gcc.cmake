# Cross toolchain: Debian's mingw-w64 x86-64 g++ (posix threads, which GoogleTest needs); runs under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(triple x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/gcc-mingw.cmake)
