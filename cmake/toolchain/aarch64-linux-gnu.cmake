# SPDX-License-Identifier: MIT
# arm64 with Debian's cross compiler (g++-aarch64-linux-gnu) and the
# multiarch libmodbus-dev:arm64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QUELT_TRIPLET aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
