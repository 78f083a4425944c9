#include "core/state.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "core/thread_end.h"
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

// Guards ErrCode and ErrMsg, and the list of free GetErr() buffers. A plain
// lock rather than a seqlock: a publish copies 132 bytes, a read 128, so the
// lock is held for a few nanoseconds, and readers need no retry loop. Made
// on first use, so that it is ready whenever the first failure is recorded,
// and never destroyed, so that a thread that ends while the process exits
// can still give its buffer back.
std::mutex& PublishLock() {
    // In storage of its own rather than from the heap: taking it must not
    // need memory.
    alignas(std::mutex) static unsigned char storage[sizeof(std::mutex)];
    static std::mutex* const lock = ::new (storage) std::mutex;
    return *lock;
}

// What GetErr() hands a thread (see state.h): a buffer that belongs to the
// library, not to the thread, so that a pointer the host kept stays readable
// after its thread has ended (a thread's own storage is freed with it on
// Windows). A thread takes a buffer at its first GetErr() and gives it back
// when it ends; a thread started later takes it over, so the buffers are as
// many as threads that ever read GetErr() at the same time.
struct ViewBuffer {
    char text[kErrMsgSize];
    ViewBuffer* next;
};
ViewBuffer* g_freeViews = nullptr;  // guarded by PublishLock()
// Where GetErr() points should no memory be had for a thread's buffer: one
// shared buffer (its text may then be rewritten while a host reads it).
ViewBuffer g_sharedView = {"No Error", nullptr};

// The thread's buffer, nullptr while it has not asked for one. A plain
// pointer: a thread-local object with a destructor would be registered with
// the C runtime at the thread's first use, which takes memory and ends the
// process where none is left; the back-end tells the end of the thread
// instead (core/thread_end.h).
thread_local ViewBuffer* t_view = nullptr;

// The thread's buffer, taken when first asked for; under PublishLock().
ViewBuffer* TakeView() {
    if (t_view != nullptr) return t_view;
    if (g_freeViews != nullptr) {
        t_view = g_freeViews;
        g_freeViews = t_view->next;
    } else {
        t_view = new (std::nothrow) ViewBuffer;
        if (t_view == nullptr) {
            t_view = &g_sharedView;
            return t_view;
        }
    }
    t_view->next = nullptr;
    // Without word of the thread's end the buffer stays the thread's: one
    // buffer fewer to hand on, never a buffer handed on while in use.
    WatchThreadEnd();
    return t_view;
}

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
        if (ViewBuffer* view = t_view) std::memcpy(view->text, ErrMsg, sizeof view->text);
    }
}

void FormatMsg(ErrorRecord& r, const char* format, va_list args) {
    // vsnprintf never writes past the buffer and always terminates it, so an
    // over-long text is cut at 127 characters.
    (void)std::vsnprintf(r.msg, sizeof r.msg, format, args);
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

void ThreadEnded() {
    ViewBuffer* const view = t_view;
    t_view = nullptr;
    if (view == nullptr || view == &g_sharedView) return;
    const std::lock_guard<std::mutex> hold(PublishLock());
    view->next = g_freeViews;
    g_freeViews = view;
}

}  // namespace devcmd

extern "C" {

const char* GetErr(void) {
    std::lock_guard<std::mutex> hold(devcmd::PublishLock());
    devcmd::ViewBuffer* view = devcmd::TakeView();
    std::memcpy(view->text, devcmd::ErrMsg, sizeof view->text);
    return view->text;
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
