// The failing allocator's controls (failing_alloc.c, preloaded), and a sweep
// that runs one exported call under it at every allocation that can fail.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>

namespace hostile {

// One exported call with what it needs: `prepare` runs on the call's
// thread before the failures are armed (it may allocate), `call` runs armed
// and must allocate nothing of its own (it only calls the library), `check`
// runs after, disarmed, with the call's result and whether every allocation
// was served: it asserts that a success is a real one (and, with every
// allocation served, that the call succeeded) and releases whatever the call
// left (a socket, a port).
struct Op {
    std::string name;
    std::function<void()> prepare;
    std::function<long()> call;
    std::function<void(long, bool)> check;
};

using ArmFn = void (*)(long, int);
using DisarmFn = long (*)();

// The preloaded controls; null when the program runs without the preload.
ArmFn Arm();
DisarmFn Disarm();

// Runs `op` once on a new thread of its own (the thread's first call into the
// library, as a host's new worker thread makes it), with the first `succeed`
// allocations of that thread served and the next one (once) or every later
// one refused. Returns how many allocations the call asked for.
inline long RunOnce(const Op& op, long succeed, bool once, bool served) {
    long asked = 0;
    std::thread t([&] {
        if (op.prepare) op.prepare();
        Arm()(succeed, once ? 1 : 0);
        const long r = op.call();
        asked = Disarm()();
        op.check(r, served);
    });
    t.join();
    return asked;
}

// Counts the call's allocations with nothing refused, then runs it with
// each of them refused in turn, once and from there on: every run must end
// with a result that `check` accepts, and the process must live through
// all of them. Capped so that a call that allocates much stays quick.
inline void Sweep(const Op& op, long cap = 48) {
    SCOPED_TRACE(op.name);
    // Written before each run, so that a run that kills the process names itself.
    std::fprintf(stderr, "[ sweep    ] %s\n", op.name.c_str());
    const long total = RunOnce(op, 1L << 40, false, true);
    std::fprintf(stderr, "[ sweep    ] %s: %ld allocations\n", op.name.c_str(), total);
    const long last = total < cap ? total : cap;
    for (long n = 0; n <= last; ++n) {
        SCOPED_TRACE("allocations served before the refusal: " + std::to_string(n));
        RunOnce(op, n, false, n >= total);
        if (n < total) RunOnce(op, n, true, false);
    }
    // Nothing broken for later calls: with memory back, the call succeeds.
    RunOnce(op, 1L << 40, false, true);
}

}  // namespace hostile
