# SPDX-License-Identifier: MIT
# x86_64 Linux with Debian's compiler under its triplet's name, for the
# static build against a libmodbus under -DQUELT_PREFIX=DIR (script/package-linux).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUELT_TRIPLET x86_64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
