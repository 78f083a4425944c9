# Cross-build for 32-bit Windows (x86) with Debian's mingw-w64 (g++-mingw-w64-i686).
# Its tests run under the 32-bit Wine, in a 32-bit prefix.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(DEVCMD_MINGW_TRIPLE i686-w64-mingw32)
set(DEVCMD_WINEARCH win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
