# Cross-building for Windows x64 with Debian's mingw-w64 (g++-mingw-w64-x86-64-posix: the posix
# thread model, so std::thread, std::mutex and winpthreads are available).
#
#   cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64.cmake
#
# Libraries built by tools/build-windows-deps.sh are found under LU_WINDOWS_DEPS_PREFIX.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(LU_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${LU_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LU_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${LU_MINGW_TRIPLE}-windres)

if(NOT LU_WINDOWS_DEPS_PREFIX)
  set(LU_WINDOWS_DEPS_PREFIX "${CMAKE_CURRENT_LIST_DIR}/../build/windows-deps/prefix")
endif()
get_filename_component(LU_WINDOWS_DEPS_PREFIX "${LU_WINDOWS_DEPS_PREFIX}" ABSOLUTE)
set(LU_WINDOWS_DEPS_PREFIX "${LU_WINDOWS_DEPS_PREFIX}" CACHE PATH "Windows builds of mbedTLS and cJSON")

set(CMAKE_FIND_ROOT_PATH /usr/${LU_MINGW_TRIPLE} ${LU_WINDOWS_DEPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C and C++ runtimes (and winpthreads) go into each binary: nothing to ship beside the DLL.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Programs built here run under Wine (CTest and test discovery both use it).
find_program(LU_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(LU_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LU_WINE64})
endif()
