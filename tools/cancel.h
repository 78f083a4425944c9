// Ctrl-C for the tool: a signal (on Windows, the console's Ctrl-C) turns
// into OperationCancel() for the running library operation, and the tool
// reports the cancel when that operation has returned. After the first one
// the watcher calls OperationCancel() every millisecond: the library re-arms
// its cancel flag at the start of every operation and of every firmware
// chunk, so a single call could land just before a re-arm and be lost. A
// second one ends the process at once with status 130.
//
// Each platform's back-end says how it watches: tools/posix/cancel.cpp
// (SIGINT, SIGTERM and SIGHUP taken by a thread with sigtimedwait(), no
// signal handler at all) and tools/win/cancel.cpp (the console control
// handler).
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
