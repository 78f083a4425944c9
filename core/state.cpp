#include "core/state.h"

#include <cstdarg>
#include <cstdio>

#include "devcmd.h"

#ifndef DEVCMD_DEFAULT_ACCESS_ID
#error "DEVCMD_DEFAULT_ACCESS_ID must be set by the build"
#endif

namespace devcmd {

int32_t ErrCode = 0;
char ErrMsg[kErrMsgSize] = "No Error";
std::atomic<int32_t> ContinueFlag{1};
uint32_t AccessId = DEVCMD_DEFAULT_ACCESS_ID;
int32_t SockStarted = 0;

namespace {

void FormatMsg(const char* format, va_list args) {
    // vsnprintf never writes past the buffer and always terminates it, so an
    // over-long text is cut at 127 characters.
    std::vsnprintf(ErrMsg, sizeof ErrMsg, format, args);
}

}  // namespace

void SetErr(int32_t code, const char* format, ...) {
    ErrCode = code;
    va_list args;
    va_start(args, format);
    FormatMsg(format, args);
    va_end(args);
}

void SetErrMsg(const char* format, ...) {
    va_list args;
    va_start(args, format);
    FormatMsg(format, args);
    va_end(args);
}

}  // namespace devcmd

extern "C" {

const char* GetErr(void) { return devcmd::ErrMsg; }

void OperationCancel(void) { devcmd::ContinueFlag.store(0, std::memory_order_relaxed); }

uint32_t AccessIdSetup(const uint32_t* id) {
    // A null pointer has no value to store; keep the current ID rather than crash.
    if (id != nullptr) devcmd::AccessId = *id;
    return devcmd::AccessId;
}

}  // extern "C"
