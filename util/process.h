// Child processes for the programs around the library: the namespace rig's
// script and its `ip` commands, the tests' runs of the devcmd program, the
// benchmarks' peers. One way to start a program from an argument vector with
// its standard streams wired as the caller says, to wait for it within a
// time bound, to end it on the way out and to read how it ended.
//
//   util::RunOptions o;
//   o.timeoutMs = 60000;
//   const util::RunResult r = util::Run({"ip", "-4", "neigh"}, o);
//   if (r.exit.exited && r.exit.status == 0) ... r.out, r.err ...
//
// Linux only (pipe2, pidfd_open, setns). Not a part of the library, which
// starts no program.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace devcmd::util {

// The monotonic clock in nanoseconds: the clock of every bound below.
int64_t MonotonicNs();

// The program that `name` names: itself when it holds a '/', else the first
// executable of that name on PATH, then in the system's program folders
// (/usr/sbin, /sbin, /usr/bin, /bin: `ip` lives there, and a caller's PATH
// may lack them). Empty when there is none.
std::string FindProgram(const std::string& name);

// What a child's standard stream is: a descriptor of the caller's, which the
// child gets as its stream, or one of these.
inline constexpr int kDevNull = -1;  // /dev/null
inline constexpr int kInherit = -2;  // the caller's own stream

struct SpawnOptions {
    int in = kDevNull;
    int out = kDevNull;
    int err = kDevNull;
    std::string cwd;               // where it runs ("": the caller's folder)
    std::vector<std::string> env;  // "NAME=VALUE" over the caller's environment
    // In a process group of its own, so that a terminal's signals reach the
    // caller alone (which then ends the child by its id).
    bool ownGroup = false;
    // A network namespace (a descriptor of it) the child enters before the
    // program starts; -1: the caller's.
    int netns = -1;
};

// Starts argv (argv[0] through FindProgram). The child gets the three
// streams and whatever the caller holds without close-on-exec. Returns its
// pid, or -1 when there is no such program, no process or no such folder
// (errno says which). A child that cannot enter its namespace exits with
// 126, one whose program does not start with 127.
pid_t Spawn(const std::vector<std::string>& argv, const SpawnOptions& options);

// How a child ended.
struct Exit {
    bool exited = false;  // false: still running at the deadline, or never started
    int status = -1;      // its exit status; -1 when a signal ended it
    int signal = 0;       // the signal that ended it, if one did
    int64_t ns = 0;       // from the start the caller gave to the moment it was seen to end
};

// Waits for pid until deadlineNs (MonotonicNs), waking the moment it ends;
// reaps it when it ended. Does not end it.
Exit WaitUntil(pid_t pid, int64_t startNs, int64_t deadlineNs);

// Ends pid (SIGKILL) and reaps it.
void Kill(pid_t pid);

struct RunOptions {
    // The child's streams, folder, environment, group and namespace. Its
    // standard output is always captured; its standard error is captured
    // too unless captureErr is false (then it goes where spawn.err says).
    SpawnOptions spawn;
    bool captureErr = true;
    // The bound on the whole run: a program still running (or still holding
    // its output open) this long after its start is killed.
    int timeoutMs = 60000;
    // A look at the running program probeAfterMs after its start, given its
    // pid (a signal, say); -1: none.
    int probeAfterMs = -1;
    std::function<void(pid_t)> probe;
    // Told of the child as soon as it runs and once it has been reaped: for a
    // caller that keeps its own list of children (the benchmarks' supervision).
    std::function<void(pid_t)> started;
    std::function<void(pid_t)> reaped;
};

struct RunResult {
    bool started = false;   // false: it could not be started (errno-like reason in `why`)
    std::string why;        // why it could not be started
    Exit exit;              // exit.ns from just before the start
    bool timedOut = false;  // killed at the bound (exit.exited false; exit.signal how it ended)
    std::string out;        // standard output
    std::string err;        // standard error (when captured)
};

// Runs argv to its end: reads its output while it runs, so that a talkative
// program never blocks on a full pipe, until it closes its streams and exits
// or the bound is reached (then it is killed). Always reaps the child.
RunResult Run(const std::vector<std::string>& argv, const RunOptions& options);

}  // namespace devcmd::util
