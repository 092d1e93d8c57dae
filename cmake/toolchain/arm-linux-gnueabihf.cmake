# SPDX-License-Identifier: MIT
# armhf with Debian's cross compiler (g++-arm-linux-gnueabihf) and the
# multiarch libmodbus-dev:armhf.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(QUELT_TRIPLET arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
# GCC notes where the passing of some std::vector iterators changed in GCC
# 7.1: nothing built here is linked with code of an older GCC.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
