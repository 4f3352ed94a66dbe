# SPDX-License-Identifier: MIT
# Debian's cross g++ for i686-linux-gnu, run under qemu-user (i386).
set(KESTAM_CROSS_TRIPLET i686-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(KESTAM_QEMU qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
