# SPDX-License-Identifier: MIT
# Shared by the cross toolchain files: Debian's cross compiler for
# QUELT_TRIPLET, and pkg-config limited to that architecture's .pc files.
# Those come from the multiarch directories (libmodbus-dev:ARCH), from
# QUELT_SYSROOT when it is set (a system root of that architecture), or from
# QUELT_PREFIX when it is set (a static libmodbus that script/build-libmodbus
# built).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${QUELT_TRIPLET}-g++)

# try_compile reads this file again without the command line's variables.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUELT_SYSROOT QUELT_PREFIX)

set(pc_dirs /usr/lib/${QUELT_TRIPLET}/pkgconfig /usr/share/pkgconfig)
if(QUELT_SYSROOT)
  set(CMAKE_SYSROOT ${QUELT_SYSROOT})
  list(TRANSFORM pc_dirs PREPEND ${QUELT_SYSROOT})
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${QUELT_SYSROOT})
endif()
if(QUELT_PREFIX)
  set(pc_dirs ${QUELT_PREFIX}/lib/pkgconfig)
  list(APPEND CMAKE_FIND_ROOT_PATH ${QUELT_PREFIX})
  # The sources include <modbus/modbus.h>.
  set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${QUELT_PREFIX}/include)
endif()
# The host's own .pc files would hand the host's libraries to the cross linker.
string(REPLACE ";" ":" pc_dirs "${pc_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} ${pc_dirs})
set(ENV{PKG_CONFIG_PATH} "")

# Programs are the host's; headers and libraries the target's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
