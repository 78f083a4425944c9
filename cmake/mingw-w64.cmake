# What the two Windows cross-builds share, with Debian's mingw-w64. The
# toolchain file of each target sets CMAKE_SYSTEM_PROCESSOR,
# DEVCMD_MINGW_TRIPLE and, for a 32-bit target, DEVCMD_WINEARCH, then
# includes this file.
#
# The -posix compilers are the thread model that has std::thread and
# std::mutex (GoogleTest and the tests use them). Everything links
# statically, so the DLL and the test programs need no mingw runtime DLL
# (libstdc++, libgcc, libwinpthread) at run time: only system DLLs.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${DEVCMD_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DEVCMD_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${DEVCMD_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${DEVCMD_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Tests run under Wine, in a prefix of the build tree's own (tests/win/wine-run
# creates it on first use, of the architecture DEVCMD_WINEARCH names).
set(DEVCMD_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH "Wine prefix of the tests")
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  if(DEVCMD_WINEARCH)
    set(CMAKE_CROSSCOMPILING_EMULATOR env DEVCMD_WINEARCH=${DEVCMD_WINEARCH}
                                      ${CMAKE_CURRENT_LIST_DIR}/../tests/win/wine-run ${DEVCMD_WINEPREFIX})
  else()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/win/wine-run ${DEVCMD_WINEPREFIX})
  endif()
endif()
