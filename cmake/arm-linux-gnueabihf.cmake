# SPDX-License-Identifier: MIT
# Debian's cross g++ for arm-linux-gnueabihf, run under qemu-user (arm).
set(KESTAM_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(KESTAM_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
