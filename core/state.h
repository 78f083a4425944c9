// Library-wide state: the published error state, the cancel flag and its
// generation, the Access ID and the sockets-started flag; and the
// operation-local error record that every recorded failure goes through.
//
// How a failure travels. Primitives and layers return typed results and the
// library takes every decision from them. SetErr() formats the message into
// the running operation's own record (OperationScope, one per call on the
// calling thread) and then publishes the record to the process-wide state,
// ErrCode and ErrMsg, under one lock. Where an operation's result is "the
// code of its last failure", it is read from its own record (LastErrCode()),
// so another thread's failure can neither steer nor leak into it. ErrCode
// and ErrMsg are written only by the publishing step.
//
// Reading: GetErr() copies the published message, under the same lock, into
// a 128-byte buffer of the calling thread and returns that buffer; the
// publishing thread refreshes its own buffer too. So the pointer is the same
// on every call from one thread, its text is always one that a failure wrote
// whole (never half of one and half of the next), and a host that keeps the
// pointer on its working thread sees that thread's next failure without
// calling GetErr again. The buffer belongs to the library: it stays readable
// after its thread has ended, and a thread started later may take it over.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/errors.h"

namespace devcmd {

inline constexpr int kErrMsgSize = 128;

// The published code of the last recorded failure (library code or platform
// error number), process-wide. Written only by the publishing step.
extern int32_t ErrCode;
// The published text of the last recorded failure, at most 127 characters
// and a zero. Written only by the publishing step; hosts read it through
// GetErr().
extern char ErrMsg[kErrMsgSize];
// 1 means run; any other value asks the running operations to stop. Written
// by OperationCancel() from another thread, so it is atomic.
extern std::atomic<int32_t> ContinueFlag;
// Advanced by every OperationCancel(). An operation reads it once, at its
// entry, and counts as cancelled as soon as it differs: a later store of 1
// into ContinueFlag (another call starting, a re-arm before an exchange)
// can then no longer undo a cancel that the operation has not seen yet.
extern std::atomic<uint32_t> CancelGeneration;
// Written big-endian into every command frame. Atomic, so that a host may
// replace it while operations run on other threads: a frame carries the ID
// current when it is built.
extern std::atomic<uint32_t> AccessId;
// 1 while a firmware upload over UDP holds the sockets library started.
// The upload's own exchanges are told so directly (SocketsHold); exchanges
// on other threads take their share of the library's use all the same
// (ether/ether.h), so that the upload's end cannot end it under them.
// Atomic, because an upload on one thread writes it while others read it.
extern std::atomic<int32_t> SockStarted;

// The last code and message one operation recorded.
struct ErrorRecord {
    int32_t code = 0;
    char msg[kErrMsgSize] = {};
};

// One operation on the calling thread: its error record and the cancel
// generation it started in. Opened at the entry of every command and
// firmware operation (and of the layers that tests drive directly); a scope
// opened while another is open on the same thread joins it, so one call has
// one record and one generation however deep its layers go.
class OperationScope {
  public:
    OperationScope();
    ~OperationScope();
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;

  private:
    friend ErrorRecord& CurrentRecord();
    friend bool Continuing();
    bool outermost_ = false;
    uint32_t generation_ = 0;
    ErrorRecord record_;
};

// Work done ahead of time on the operation's behalf (a socket prepared for
// the next exchange) whose failures are not the operation's: while a
// QuietScope is open on the calling thread, failures are recorded into a
// scratch record of its own and nothing is published. The work is then
// either used, or undone and done again where the operation needs it, which
// records its failure then, as if nothing had been tried before.
class QuietScope {
  public:
    QuietScope();
    ~QuietScope();
    QuietScope(const QuietScope&) = delete;
    QuietScope& operator=(const QuietScope&) = delete;

  private:
    friend ErrorRecord& CurrentRecord();
    QuietScope* outer_ = nullptr;
    ErrorRecord scratch_;
};

// The running operation's record; outside any operation, the calling
// thread's own record, which the primitives called on their own record into.
// Inside a QuietScope, that scope's scratch record.
ErrorRecord& CurrentRecord();

// The code the running operation recorded last; before it records one, the
// last code recorded on its thread (0 on a new thread). What "the code of
// the last failure" means for an operation's result: never another thread's.
inline int32_t LastErrCode() {
    return CurrentRecord().code;
}

// Records a failure: the code, and the message formatted printf-style into
// the operation's record, then publishes both. A message longer than 127
// characters is cut there.
void SetErr(int32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Records and publishes the message only and leaves the code alone (the
// accept and socket option paths report this way).
void SetErrMsg(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Records and publishes the code only and leaves the message alone (a cancel
// seen by an exchange, the clearing by the static ARP update).
void SetErrCode(int32_t code);

// True while the running operation may go on: the cancel flag is 1 and no
// cancel came since the operation began.
bool Continuing();
// Stores 1 in the cancel flag; every command and firmware operation does
// this at its start, and some inner steps before each exchange. It never
// revives an operation that a cancel has reached (see CancelGeneration).
inline void ArmContinue() {
    ContinueFlag.store(1);
}

}  // namespace devcmd
