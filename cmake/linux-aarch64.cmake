# Cross-build for Linux on 64-bit ARM (aarch64) with Debian's
# g++-aarch64-linux-gnu; tests under qemu-aarch64-static.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(DEVCMD_CROSS_TRIPLE aarch64-linux-gnu)
set(DEVCMD_QEMU_ARCH aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
