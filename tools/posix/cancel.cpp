// Ctrl-C on POSIX (tools/cancel.h). Install() blocks SIGINT, SIGTERM and
// SIGHUP in the calling thread before any other thread exists (threads
// inherit the mask), and starts one thread that takes those signals with
// sigtimedwait(). No signal handler runs at all, so nothing has to be
// async-signal-safe. Shutdown() wakes the idle thread with SIGUSR2 (blocked
// too), so ending the tool costs no wait.
#include "tools/cancel.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "devcmd.h"

namespace devcmd::tool {

namespace {

std::atomic<bool> gRequested{false};
std::atomic<bool> gStop{false};
std::atomic<int> gSignal{0};
std::thread gWatcher;

// Shutdown() wakes the watcher with this signal, blocked like the others,
// so that ending the tool never waits for the watcher's idle time-out.
constexpr int kWakeSignal = SIGUSR2;

sigset_t WatchedSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, kWakeSignal);
    return set;
}

void WatchLoop() {
    const sigset_t set = WatchedSignals();
    while (!gStop.load()) {
        // Idle, the thread sleeps until a signal comes (Shutdown() sends one);
        // once a cancel is under way it wakes every millisecond to repeat it.
        const bool cancelling = gRequested.load();
        timespec wait{cancelling ? 0 : 1, cancelling ? 1000000L : 0L};
        const int sig = sigtimedwait(&set, nullptr, &wait);
        if (sig == kWakeSignal) continue;
        if (sig > 0) {
            if (gRequested.exchange(true)) {
                static const char kMsg[] = "\ndevcmd: second interrupt, exiting at once\n";
                (void)!write(STDERR_FILENO, kMsg, sizeof kMsg - 1);
                _exit(130);
            }
            gSignal.store(sig);
        }
        if (gRequested.load()) OperationCancel();
    }
}

}  // namespace

void CancelWatch::Install() {
    if (gWatcher.joinable()) return;
    const sigset_t set = WatchedSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    gStop.store(false);
    gWatcher = std::thread(WatchLoop);
}

void CancelWatch::Shutdown() {
    if (!gWatcher.joinable()) return;
    gStop.store(true);
    pthread_kill(gWatcher.native_handle(), kWakeSignal);
    gWatcher.join();
}

bool CancelWatch::Requested() {
    return gRequested.load();
}

const char* CancelWatch::SignalName() {
    switch (gSignal.load()) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return gRequested.load() ? "request" : "";
    }
}

}  // namespace devcmd::tool
