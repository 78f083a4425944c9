// Library-wide state: the last failure, the cancel flag, the Access ID and
// the sockets-started flag. One copy per process, no lock: operations run one
// at a time on the host's working thread, and only the cancel flag is touched
// from another thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/errors.h"

namespace devcmd {

inline constexpr int kErrMsgSize = 128;

// Code of the last recorded failure (library code or platform error number).
extern int32_t ErrCode;
// Text of the last recorded failure, at most 127 characters and a zero.
extern char ErrMsg[kErrMsgSize];
// 1 means run; any other value asks the running operation to stop. Written
// by OperationCancel() from another thread, so it is atomic; no ordering
// beyond visibility is needed.
extern std::atomic<int32_t> ContinueFlag;
// Written big-endian into every command frame.
extern uint32_t AccessId;
// 1 while a firmware upload over UDP holds the sockets library started; the
// UDP exchange then neither starts nor ends it.
extern int32_t SockStarted;

// Records a failure: the code, and the message formatted printf-style into
// ErrMsg. A message longer than 127 characters is cut there.
void SetErr(int32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Writes the message only and leaves the code alone (the accept and socket
// option paths report this way).
void SetErrMsg(const char* format, ...) __attribute__((format(printf, 1, 2)));

// True while the running operation may go on.
inline bool Continuing() { return ContinueFlag.load(std::memory_order_relaxed) == 1; }
// Re-arms the cancel flag; every command and firmware operation does this at start.
inline void ArmContinue() { ContinueFlag.store(1, std::memory_order_relaxed); }

}  // namespace devcmd
