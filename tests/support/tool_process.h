// Running the devcmd program from a test: one run with its output captured
// and a time limit, or the simulator program in the background.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/json.h"

namespace devcmd::tooltest {

struct ToolRun {
    int status = -1;  // exit status; -1 when killed or not started
    int signal = 0;   // the signal that ended it, if any
    std::string out;  // standard output
    std::string err;  // standard error
    bool timedOut = false;
    // Standard output read as one JSON document (null when it is not one).
    tool::Json JsonOut() const;
};

// The devcmd binary under test.
const char* ToolPath();

// Runs devcmd with `args`, waiting at most timeoutMs (then SIGKILL).
// `interruptAfterMs` >= 0 sends SIGINT that long after the start.
ToolRun RunTool(const std::vector<std::string>& args, int timeoutMs = 30000, int interruptAfterMs = -1);

// What else a run may need: variables added to its environment
// ("NAME=VALUE", replacing one of the same name), and a look at the running
// process `probeAfterMs` after the start (probe gets its pid).
struct RunExtras {
    std::vector<std::string> env;
    int probeAfterMs = -1;
    std::function<void(pid_t)> probe;
};
ToolRun RunTool(const std::vector<std::string>& args, const RunExtras& extras, int timeoutMs = 30000);

// `devcmd --json sim ARGS...` in the background.
class SimProcess {
  public:
    SimProcess() = default;
    ~SimProcess();  // Stop()
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // Starts it and waits for its "ready" event (at most timeoutMs); false
    // with the reason in *why.
    bool Start(const std::vector<std::string>& args, std::string* why, int timeoutMs = 10000);
    // Sends SIGTERM and collects the rest of its events and its status.
    void Stop();

    const tool::Json& Ready() const { return ready_; }
    uint16_t UdpPort() const;
    std::string SerialPort() const;
    std::string UdpTarget() const;  // "127.0.0.1:PORT"
    // After Stop(): every event line it printed, and its exit status.
    const std::vector<tool::Json>& Events() const { return events_; }
    const tool::Json* Event(const std::string& name) const;  // the last one of that name
    int Status() const { return status_; }
    // The running simulator's process (-1 when none runs).
    pid_t Pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int outFd_ = -1;
    std::string buffer_;
    tool::Json ready_;
    std::vector<tool::Json> events_;
    int status_ = -1;
};

// A directory under /tmp removed with its files at the end of the scope.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

bool WriteFile(const std::string& path, const std::vector<uint8_t>& data);
// An image of `size` bytes that no two offsets agree on by chance.
std::vector<uint8_t> MakeImage(size_t size, uint32_t seed);
std::optional<std::vector<uint8_t>> ReadFile(const std::string& path);

}  // namespace devcmd::tooltest
