# SPDX-License-Identifier: MIT
# Debian's cross g++ for aarch64-linux-gnu, run under qemu-user (aarch64).
set(KESTAM_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KESTAM_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
