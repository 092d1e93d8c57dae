# SPDX-License-Identifier: MIT
# 64-bit Windows with Debian's MinGW-w64 cross compiler
# (g++-mingw-w64-x86-64-win32) and a static libmodbus installed under
# -DQUELT_PREFIX=DIR (script/cross-build windows builds one).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-win32)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# try_compile reads this file again without the command line's variables.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUELT_PREFIX)
if(NOT QUELT_PREFIX)
  message(FATAL_ERROR "Windows needs -DQUELT_PREFIX=DIR, a prefix with a static libmodbus")
endif()
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${QUELT_PREFIX})
# Only the prefix's .pc files: the host's would hand the host's library to
# the cross linker.
set(ENV{PKG_CONFIG_LIBDIR} ${QUELT_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
# The sources include <modbus/modbus.h>, found under /usr/include on Debian.
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${QUELT_PREFIX}/include)

# Programs are the host's; headers and libraries the target's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
