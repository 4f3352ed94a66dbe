# SPDX-License-Identifier: MIT
# Debian's cross g++ for s390x-linux-gnu, run under qemu-user (s390x).
set(KESTAM_CROSS_TRIPLET s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(KESTAM_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
