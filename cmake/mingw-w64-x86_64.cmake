# SPDX-License-Identifier: Apache-2.0
# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (posix threads,
# for std::thread and friends in the C++ library). Pass
# -DROBOPOST_WINDOWS_PREFIX=DIR to find the cross-built dependencies there;
# tests run under wine through CTest's emulator.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${ROBOPOST_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ROBOPOST_WINDOWS_PREFIX)

if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  # wine64 itself: the wrapper script only adds a hint about 32-bit wine.
  find_program(ROBOPOST_WINE NAMES wine64 wine PATHS /usr/lib/wine)
  if(ROBOPOST_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ROBOPOST_WINE})
  endif()
endif()
