# SPDX-License-Identifier: MIT
# s390x with Debian's cross compiler (g++-s390x-linux-gnu) and a system root
# of that architecture holding libc6-dev and libmodbus-dev, given as
# -DQUELT_SYSROOT=DIR (script/test-arch makes one with mmdebstrap).
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(QUELT_TRIPLET s390x-linux-gnu)
if(NOT QUELT_SYSROOT)
  message(FATAL_ERROR "s390x needs -DQUELT_SYSROOT=DIR, a system root with libmodbus-dev")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
