// The library-wide state a process starts with, for fixtures that set it
// again before each test: no failure recorded ("No Error"), the cancel flag
// armed, the socket library not held. Portable: the Windows build's tests
// use it too.
#pragma once

#include <cstdio>

#include "core/state.h"

namespace testsupport {

inline void ResetLibraryState() {
    devcmd::ErrCode = 0;
    std::snprintf(devcmd::ErrMsg, sizeof devcmd::ErrMsg, "No Error");
    devcmd::ArmContinue();
    devcmd::SockStarted = 0;
}

}  // namespace testsupport
