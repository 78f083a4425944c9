// Ctrl-C for the tool on Windows (tools/cancel.h): the console's control
// handler turns Ctrl-C, Ctrl-Break and the closing of the console window into
// OperationCancel() for the running library operation.
//
// The system runs the handler on a thread of its own; it only records the
// event and wakes the watcher thread, which then calls OperationCancel()
// every millisecond (the library re-arms its cancel flag at the start of
// every operation and of every firmware chunk, so one call could land just
// before a re-arm and be lost). A second event ends the process at once
// with status 130. Shutdown() wakes the idle watcher through its event.
#include "tools/cancel.h"

#include <windows.h>

#include <atomic>
#include <thread>

#include "devcmd.h"

namespace devcmd::tool {

namespace {

std::atomic<bool> gRequested{false};
std::atomic<bool> gStop{false};
std::atomic<DWORD> gEvent{~DWORD{0}};
HANDLE gWake = nullptr;
std::thread gWatcher;

BOOL WINAPI OnConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
            break;
        default:
            return FALSE;  // logoff and shutdown: the system's own handling
    }
    if (gRequested.exchange(true)) {
        static const char kMsg[] = "\ndevcmd: second interrupt, exiting at once\n";
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), kMsg, sizeof kMsg - 1, &written, nullptr);
        ExitProcess(130);
    }
    gEvent.store(event);
    if (gWake != nullptr) SetEvent(gWake);
    return TRUE;
}

void WatchLoop() {
    while (!gStop.load()) {
        // Idle, the thread sleeps until the handler or Shutdown() wakes it;
        // once a cancel is under way it wakes every millisecond to repeat it.
        WaitForSingleObject(gWake, gRequested.load() ? 1 : INFINITE);
        if (gStop.load()) break;
        if (gRequested.load()) OperationCancel();
    }
}

}  // namespace

void CancelWatch::Install() {
    if (gWatcher.joinable()) return;
    gWake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (gWake == nullptr) return;
    gStop.store(false);
    gWatcher = std::thread(WatchLoop);
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void CancelWatch::Shutdown() {
    if (!gWatcher.joinable()) return;
    SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
    gStop.store(true);
    SetEvent(gWake);
    gWatcher.join();
    CloseHandle(gWake);
    gWake = nullptr;
}

bool CancelWatch::Requested() {
    return gRequested.load();
}

const char* CancelWatch::SignalName() {
    switch (gEvent.load()) {
        case CTRL_C_EVENT:
            return "Ctrl-C";
        case CTRL_BREAK_EVENT:
            return "Ctrl-Break";
        case CTRL_CLOSE_EVENT:
            return "console closed";
        default:
            return gRequested.load() ? "request" : "";
    }
}

}  // namespace devcmd::tool
