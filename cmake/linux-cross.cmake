# Shared part of the Linux cross-builds (cmake/linux-aarch64.cmake,
# cmake/linux-armhf.cmake): Debian's cross compilers for DEVCMD_CROSS_TRIPLE,
# whose C library under /usr/<triple> is the target's root, and the tests run
# under qemu-user with that root as the sysroot of the emulated program.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${DEVCMD_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${DEVCMD_CROSS_TRIPLE}-g++)

set(DEVCMD_CROSS_SYSROOT /usr/${DEVCMD_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${DEVCMD_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CLI11 is header-only and installed for the build machine only; its own
# package file would add all of /usr/include to the target's include path.
# cmake/cross/CLI11Config.cmake gives the target just CLI11's headers.
set(CLI11_DIR ${CMAKE_CURRENT_LIST_DIR}/cross CACHE PATH "CLI11 package of the cross-builds")

# The test programs run under qemu-user. The emulator marks its programs
# with DEVCMD_EMULATOR (the command that runs one more target program), so
# that a test can start target programs of its own through it and can skip
# what qemu-user does not emulate.
find_program(DEVCMD_QEMU qemu-${DEVCMD_QEMU_ARCH}-static)
if(NOT DEVCMD_QEMU)
  message(FATAL_ERROR "No qemu-${DEVCMD_QEMU_ARCH}-static: install qemu-user-static (scripts/setup-cross)")
endif()
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/cross/qemu-run ${DEVCMD_QEMU}
      ${DEVCMD_CROSS_SYSROOT})
endif()
