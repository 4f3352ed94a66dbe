# SPDX-License-Identifier: MIT
# Shared by the cross toolchain files: Debian's cross g++ for
# KESTAM_CROSS_TRIPLET, the target's libraries under /usr/<triplet>, and
# qemu-user to run what the build makes (tests, the sample's user file).
# The including file sets KESTAM_CROSS_TRIPLET, CMAKE_SYSTEM_PROCESSOR and
# KESTAM_QEMU (the name of qemu's program for the target).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${KESTAM_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KESTAM_CROSS_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${KESTAM_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything the build runs for the target is linked statically (see
# KESTAM_LINK_STATIC), so qemu needs no -L prefix for a dynamic loader:
# -L would also redirect every absolute path that exists under the prefix,
# "/" and /usr included, and the tests' paths must mean what they mean on
# the machine itself.
find_program(KESTAM_QEMU_PROGRAM ${KESTAM_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTAM_QEMU_PROGRAM})
