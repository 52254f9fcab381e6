# SPDX-License-Identifier: Apache-2.0
# Cross-compiling for 64-bit ARM Linux with Debian's aarch64-linux-gnu GCC,
# whose own C library (/usr/aarch64-linux-gnu) every program links. The
# tests run the programs under qemu-aarch64-static through CTest's emulator;
# the servers they talk to stay native.
#
# -DROBOPOST_AARCH64_SYSROOT=DIR names a tree of Debian's arm64 packages
# (scripts/aarch64-sysroot.sh unpacks it): OpenSSL's headers and shared
# libraries are then found there, for a program linked as the Debian
# package links it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu ${ROBOPOST_AARCH64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ROBOPOST_AARCH64_SYSROOT)

if(ROBOPOST_AARCH64_SYSROOT)
  # The sysroot holds no C library headers, only what was unpacked there
  # (OpenSSL's, with its configuration under the multiarch directory), so
  # it is searched after the compiler's own.
  set(sysroot "${ROBOPOST_AARCH64_SYSROOT}")
  set(libdir "${sysroot}/usr/lib/aarch64-linux-gnu")
  string(CONCAT flags "-idirafter ${sysroot}/usr/include/aarch64-linux-gnu"
                      " -idirafter ${sysroot}/usr/include")
  set(CMAKE_C_FLAGS_INIT "${flags}")
  set(CMAKE_CXX_FLAGS_INIT "${flags}")
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-L${libdir} -Wl,-rpath-link,${libdir}")
  # pkg-config answers for the sysroot's .pc files only.
  set(ENV{PKG_CONFIG_LIBDIR} "${libdir}/pkgconfig:${sysroot}/usr/share/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "${sysroot}")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/aarch64-linux-gnu/lib/pkgconfig")
endif()

if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(ROBOPOST_QEMU qemu-aarch64-static)
  if(ROBOPOST_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ROBOPOST_QEMU})
  endif()
endif()
