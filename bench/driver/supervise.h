// The driver's child processes: the process runner of util/process.h with
// the driver's supervision on top. Every program the driver starts goes
// through Spawn or RunBounded and is remembered until it has been waited
// for, so that any way out (a normal end, a signal, an exit) ends whatever
// still runs; the set is also written to --pids for the script that started
// the driver.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "util/process.h"

namespace devcmd::bench {

// The file that mirrors the set of running children ("" for none).
extern std::string gPidFile;

struct Io {
    int in = -1;   // becomes the child's standard input (-1: /dev/null)
    int out = -1;  // standard output (-1: /dev/null)
    int err = -1;  // standard error (-1: /dev/null)
    std::string cwd;
};

// Starts argv (util/process.h) in a process group of its own and remembers
// it; -1 when it cannot.
pid_t Spawn(const std::vector<std::string>& argv, const Io& io);

// How a child ended (exit.status -1 when a signal ended it; exit.signal
// says which).
using Exit = util::Exit;

// Waits for pid until deadlineNs (monotonic) and forgets it once it ended.
// Does not kill it.
Exit WaitUntil(pid_t pid, int64_t startNs, int64_t deadlineNs);

// Ends pid if it is still a running child of the driver.
void KillChild(pid_t pid);
// Ends every child still running (at exit and on the way out).
void KillChildren();
// A signal handler that ends the children, then the driver by the signal.
void OnSignal(int sig);
// Whether pid is a child that has not been waited for yet.
bool IsChild(pid_t pid);

// Runs a program to its end (or kills it at the bound) and returns its exit
// and standard output.
struct Run {
    Exit exit;
    std::string out;
};

Run RunBounded(const std::vector<std::string>& argv, double boundS, const std::string& cwd = "");

// "key=value" from a "RESULT ..." line of a child's output.
std::optional<double> ResultField(const std::string& out, const std::string& key,
                                  const std::string& match = "");

// Processor time that a process has used so far, all its threads, in
// nanoseconds, read from outside; -1 when it cannot be read.
double ProcessCpuNs(pid_t pid);

// A long-running device program (devcmd sim, or a minimal responder): its
// first line on standard output is the ready event naming its address;
// closing its standard input ends it.
class Server {
  public:
    // Starts argv and waits up to 5 s for its ready line; false when it
    // did not start or named no address.
    bool Start(const std::vector<std::string>& argv);
    ~Server() { Stop(); }
    // Closes its standard input, then waits up to 3 s before ending it.
    void Stop();
    const std::string& Address() const { return address_; }
    // The processor time the program has used so far (ProcessCpuNs).
    double CpuNs() const { return pid_ > 0 ? ProcessCpuNs(pid_) : -1; }

  private:
    std::string ReadLine(int timeoutMs);
    pid_t pid_ = -1;
    int toChild_ = -1;
    FILE* fromChild_ = nullptr;
    std::string address_;
};

// A device's processor time per command over one run of a client: taken
// from outside around the run, over the commands that the client sent (its
// RESULT line's chunks= or commands=; resends after a lost answer aside).
struct DeviceCost {
    explicit DeviceCost(const Server& s) : server(s), before(s.CpuNs()) {}
    // Appends the cost per command of the run that just ended to `out`.
    void Add(const std::string& clientOut, std::vector<double>& out) const {
        const double after = server.CpuNs();
        const double commands =
            ResultField(clientOut, "chunks").value_or(ResultField(clientOut, "commands").value_or(0));
        if (before >= 0 && after >= before && commands > 0) out.push_back((after - before) / commands);
    }
    const Server& server;
    double before;
};

}  // namespace devcmd::bench
