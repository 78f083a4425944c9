# Cross-build for Linux on 32-bit ARM with hardware floating point (armhf,
# ARMv7) with Debian's g++-arm-linux-gnueabihf; tests under qemu-arm-static.
# Pointers, long and (with this C library's defaults) time_t are 32 bits
# wide here: the records take their 32-bit layout.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(DEVCMD_CROSS_TRIPLE arm-linux-gnueabihf)
set(DEVCMD_QEMU_ARCH arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
