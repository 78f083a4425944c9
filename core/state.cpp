#include "core/state.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "devcmd.h"

#ifndef DEVCMD_DEFAULT_ACCESS_ID
#error "DEVCMD_DEFAULT_ACCESS_ID must be set by the build"
#endif

namespace devcmd {

int32_t ErrCode = 0;
char ErrMsg[kErrMsgSize] = "No Error";
std::atomic<int32_t> ContinueFlag{1};
std::atomic<uint32_t> CancelGeneration{0};
std::atomic<uint32_t> AccessId{DEVCMD_DEFAULT_ACCESS_ID};
std::atomic<int32_t> SockStarted{0};

namespace {

// Guards ErrCode and ErrMsg. A plain lock rather than a seqlock: a publish
// copies 132 bytes, a read 128, so the lock is held for a few nanoseconds,
// and readers need no retry loop. A function-local static, so that it is
// ready whenever the first failure is recorded.
std::mutex& PublishLock() {
    static std::mutex lock;
    return lock;
}

// What GetErr() hands this thread (see state.h). Constant-initialised, so it
// needs no per-thread constructor.
thread_local char t_view[kErrMsgSize] = "No Error";

// The open operation of this thread, and the thread's own record: what the
// primitives called outside any operation record into, and where every
// operation leaves its record's code when it ends. An operation's record
// starts from that code, so a call that records nothing and returns "the code
// of the last failure" returns the last one recorded on its own thread, never
// another thread's.
thread_local OperationScope* t_scope = nullptr;
thread_local ErrorRecord t_thread;
thread_local QuietScope* t_quiet = nullptr;

enum Parts : unsigned { kCode = 1, kMsg = 2 };

void Publish(const ErrorRecord& r, unsigned parts) {
    if (t_quiet != nullptr) return;
    {
        std::lock_guard<std::mutex> hold(PublishLock());
        if ((parts & kCode) != 0) ErrCode = r.code;
        if ((parts & kMsg) != 0) std::memcpy(ErrMsg, r.msg, sizeof ErrMsg);
        // A code-only store leaves the message as it stands, which may be
        // another thread's; this thread's view follows the published text.
        std::memcpy(t_view, ErrMsg, sizeof t_view);
    }
}

void FormatMsg(ErrorRecord& r, const char* format, va_list args) {
    // vsnprintf never writes past the buffer and always terminates it, so an
    // over-long text is cut at 127 characters.
    std::vsnprintf(r.msg, sizeof r.msg, format, args);
}

}  // namespace

OperationScope::OperationScope() {
    if (t_scope != nullptr) return;
    outermost_ = true;
    generation_ = CancelGeneration.load();
    record_.code = t_thread.code;
    t_scope = this;
}

OperationScope::~OperationScope() {
    if (!outermost_) return;
    t_thread.code = record_.code;
    t_scope = nullptr;
}

QuietScope::QuietScope() : outer_(t_quiet) {
    t_quiet = this;
}

QuietScope::~QuietScope() {
    t_quiet = outer_;
}

ErrorRecord& CurrentRecord() {
    if (t_quiet != nullptr) return t_quiet->scratch_;
    return t_scope != nullptr ? t_scope->record_ : t_thread;
}

bool Continuing() {
    // Sequentially consistent: an operation that reads the 1 stored by a
    // call started after a cancel then also reads the cancel's generation.
    if (ContinueFlag.load() != 1) return false;
    return t_scope == nullptr || CancelGeneration.load() == t_scope->generation_;
}

void SetErr(int32_t code, const char* format, ...) {
    ErrorRecord& r = CurrentRecord();
    r.code = code;
    va_list args;
    va_start(args, format);
    FormatMsg(r, format, args);
    va_end(args);
    Publish(r, kCode | kMsg);
}

void SetErrMsg(const char* format, ...) {
    ErrorRecord& r = CurrentRecord();
    va_list args;
    va_start(args, format);
    FormatMsg(r, format, args);
    va_end(args);
    Publish(r, kMsg);
}

void SetErrCode(int32_t code) {
    ErrorRecord& r = CurrentRecord();
    r.code = code;
    Publish(r, kCode);
}

}  // namespace devcmd

extern "C" {

const char* GetErr(void) {
    std::lock_guard<std::mutex> hold(devcmd::PublishLock());
    std::memcpy(devcmd::t_view, devcmd::ErrMsg, sizeof devcmd::t_view);
    return devcmd::t_view;
}

void OperationCancel(void) {
    // The generation first: an operation that sees the flag at 0 and then
    // has it set back to 1 by another call's start still finds the new
    // generation.
    devcmd::CancelGeneration.fetch_add(1);
    devcmd::ContinueFlag.store(0);
}

uint32_t AccessIdSetup(const uint32_t* id) {
    // A null pointer has no value to store; keep the current ID rather than crash.
    if (id == nullptr) return devcmd::AccessId.load();
    const uint32_t value = *id;
    devcmd::AccessId.store(value);
    return value;
}

}  // extern "C"
