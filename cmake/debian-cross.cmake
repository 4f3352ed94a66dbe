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

# -L: where qemu finds the target's dynamic loader, for the dynamically
# linked test programs (kestam itself is static). The loader would still
# take libraries from this machine's own cache, and so a 32-bit libc of
# another release (libc6-i386's /lib32) beside the cross loader; the
# library path keeps it to the loader's own.
find_program(KESTAM_QEMU_PROGRAM ${KESTAM_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTAM_QEMU_PROGRAM} -L /usr/${KESTAM_CROSS_TRIPLET}
    -E LD_LIBRARY_PATH=/usr/${KESTAM_CROSS_TRIPLET}/lib)

