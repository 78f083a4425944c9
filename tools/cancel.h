// Ctrl-C for the tool: a signal turns into OperationCancel() for the running
// library operation, and the tool reports the cancel when that operation has
// returned.
//
// Install() blocks SIGINT, SIGTERM and SIGHUP in the calling thread before any
// other thread exists (threads inherit the mask), and starts one thread that
// takes those signals with sigtimedwait(). No signal handler runs at all, so
// nothing has to be async-signal-safe. After the first signal the thread
// calls OperationCancel() every millisecond: the library re-arms its cancel
// flag at the start of every operation and of every firmware chunk, so a
// single call could land just before a re-arm and be lost. A second signal
// ends the process at once with status 130. Shutdown() wakes the idle
// thread with SIGUSR2 (blocked too), so ending the tool costs no wait.
#pragma once

namespace devcmd::tool {

class CancelWatch {
  public:
    // Starts the watcher; call once from main before any thread starts.
    static void Install();
    // Stops and joins the watcher (idempotent).
    static void Shutdown();
    // True once a signal has arrived.
    static bool Requested();
    // Name of the first signal received ("SIGINT"), or "" when none.
    static const char* SignalName();
};

}  // namespace devcmd::tool
