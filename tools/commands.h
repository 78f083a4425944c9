// The subcommands of devcmd. Each Add...() registers one subcommand with its
// options on the application and, when that subcommand is chosen, stores
// the action to run in `run`; the action returns the exit status.
#pragma once

#include <functional>
#include <string>

namespace CLI {
class App;
}

namespace devcmd::tool {

// Options that every subcommand takes.
struct Globals {
    bool json = false;              // one JSON document on standard output
    std::string progress = "auto";  // auto | always | never
    std::string accessId;           // given: AccessIdSetup() before the job
    std::string accessIdFile;       // the same from a file only its owner reads
    bool trace = false;             // one line per frame on standard error
    bool traceHex = false;          // and the bytes
    int verbose = 0;                // -v: trace, -vv: trace-hex
    bool signalEndsOk = false;      // set by `sim`: Ctrl-C is its normal way to stop
    bool ProgressWanted() const;    // the decision for standard error
};

using Runner = std::function<int()>;

void AddListCommands(CLI::App& app, const Globals& g, Runner& run);   // ports, addrs
void AddArpCommand(CLI::App& app, const Globals& g, Runner& run);     // arp set|clear|leftovers|...
void AddSendCommand(CLI::App& app, const Globals& g, Runner& run);    // cmd
void AddFirmupCommand(CLI::App& app, const Globals& g, Runner& run);  // firmup
void AddSimCommand(CLI::App& app, Globals& g, Runner& run);           // sim
void AddDemoCommand(CLI::App& app, Globals& g, Runner& run);          // demo

}  // namespace devcmd::tool
