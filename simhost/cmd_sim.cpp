// devcmd sim: simulated devices as a program to test a host against.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>
#include <optional>

#include "sim/echo_line.h"
#include "sim/faults.h"
#include "simhost/control.h"
#include "simhost/devices.h"
#include "tools/cancel.h"
#include "tools/commands.h"
#include "tools/library_surface.h"
#include "tools/parse.h"
#include "tools/report.h"

namespace devcmd::tool {

namespace {

// Runs simulated devices until a signal, a time limit, a quit request or the end of standard
// input, and reports events as text or as JSON lines. AddSimCommand() binds the command line to
// SimOptions, and MakeConfig() turns these into a SimConfig or a reason for refusal before any
// device starts. RunSim() then starts the devices, attaches the fault plan and opens the optional
// echo line and control socket, and only after that announces that it is ready. Its loop
// alternates a short pause, in which control requests are served, with reporting refused chunks
// and storing images. A last round of both follows the loop, before the devices stop.
struct SimOptions {
    std::string udp = "127.0.0.1:" + std::to_string(kSimDefaultPort);
    bool noUdp = false;
    bool serial = false;
    std::string serialSocket;
    std::vector<std::string> remotes;
    bool noRelay = false;
    std::vector<std::string> firmwareVcids;
    std::string store;
    std::vector<std::string> script;
    std::vector<std::string> remoteScript;
    int relayAgain = 0;
    std::string relayStatus;
    std::vector<std::string> rejectChunks;
    // -1 rejects nothing; 0 cannot mean that, because it selects the last chunk of every segment.
    int rejectLast = -1;
    std::vector<std::string> delayChunks;
    int delayLast = 0;
    // Zero means no time limit: RunSim() tests the clock only for a value above zero.
    double forSeconds = 0;
    std::string faults;  // fault plan text (sim/faults.h), empty: none
    bool echoLine = false;
    bool control = false;
    bool watchStdin = false;
};

// "N" or "N=V" with both parts decimal (V hex with 0x).
bool ParsePair(const std::string& text, size_t* n, uint32_t* v, bool needValue, std::string* why) {
    // Without '=' this is npos, and substr(0, npos) is then the whole text. "5=2" gives n 5 and v
    // 2.
    const size_t eq = text.find('=');
    auto first = ParseU32(text.substr(0, eq), why);
    if (!first) return false;
    *n = *first;
    // With the value optional, "5" sets n alone and leaves *v as it was, so the caller's initial
    // value serves as the default.
    if (eq == std::string::npos) {
        if (needValue) {
            *why = Quoted(text) + " needs =VALUE";
            return false;
        }
        return true;
    }
    // *n is already written when this part fails to parse, so the outputs count only when the
    // function returns true.
    auto second = ParseU32(text.substr(eq + 1), why);
    if (!second) return false;
    *v = *second;
    return true;
}

// Returns nothing and sets *why at the first option it cannot use. It only looks at the file
// system and creates nothing, so a refused command line leaves no trace.
std::optional<SimConfig> MakeConfig(const SimOptions& o, std::string* why) {
    SimConfig c;
    c.udp = !o.noUdp;
    if (c.udp) {
        std::string text = o.udp;
        if (text.find(':') == std::string::npos && text.find('.') == std::string::npos)
            text = "127.0.0.1:" + text;
        auto ep = ParseEndpoint(text, true, why);
        if (!ep) {
            *why = "--udp: " + *why;
            return std::nullopt;
        }
        c.udpIp = ep->ip;
        c.udpPort = ep->port;
    }
    // Naming a socket is enough to ask for the serial device; --serial need not be given as well.
    c.serial = o.serial || !o.serialSocket.empty();
    c.serialSocket = o.serialSocket;
    // lstat() does not follow links, so a symbolic link counts as existing even when its target is
    // gone.
    if (struct stat st{}; !o.serialSocket.empty() && lstat(o.serialSocket.c_str(), &st) == 0) {
        *why =
            "--serial-socket " + o.serialSocket + " exists already (the simulator makes the socket itself)";
        return std::nullopt;
    }
    if (!c.udp && !c.serial) {
        *why = "--no-udp without --serial leaves no device to run";
        return std::nullopt;
    }
    if (!o.noRelay) {
        std::vector<std::string> remotes = o.remotes;
        // The default address is used only when none was given. With --no-relay the list stays
        // empty, which also lifts the ban on VCID 0x3001 below.
        if (remotes.empty()) remotes.push_back("0102030405060708");
        for (const std::string& r : remotes) {
            auto a = ParseRemoteAddr(r, why);
            if (!a) {
                *why = "--remote: " + *why;
                return std::nullopt;
            }
            c.remotes.push_back(*a);
        }
    }
    std::vector<std::string> vcids = o.firmwareVcids;
    // A single --firmware-vcid replaces the whole default list; it does not add to it.
    if (vcids.empty()) vcids = {"0xcd20", "0xcd40", "0x6030", "0xcd10"};
    for (const std::string& v : vcids) {
        auto id = ParseVcid(v, why);
        if (!id) {
            *why = "--firmware-vcid: " + *why;
            return std::nullopt;
        }
        // With a relay this VCID is already taken by the relay command. Without remotes there is
        // no relay to clash with, and a sink may use it.
        if (*id == 0x3001 && !c.remotes.empty()) {
            *why = "--firmware-vcid 0x3001 is the relay command";
            return std::nullopt;
        }
        c.firmwareVcids.push_back(static_cast<uint16_t>(*id));
    }
    c.storeDir = o.store;
    // Only something that exists and is not a directory is refused; a path that does not exist yet
    // passes on to Start().
    if (struct stat st{}; !o.store.empty() && stat(o.store.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        *why =
            "--store " + o.store + " is not a directory (the simulator stores each upload as a file in it)";
        return std::nullopt;
    }
    // The steps keep their order from the command line, as they apply to the next commands one
    // after the other.
    for (const std::string& s : o.script) {
        auto step = ParseScriptStep(s, why);
        if (!step) return std::nullopt;
        c.script.push_back(*step);
    }
    for (const std::string& s : o.remoteScript) {
        auto step = ParseScriptStep(s, why);
        if (!step) return std::nullopt;
        c.remoteScript.push_back(*step);
    }
    c.relayAgain = o.relayAgain;
    if (!o.relayStatus.empty()) {
        // STATUS alone means one time: "5" gives status 5 once, "5:3" gives it three times.
        // Without a colon the first substr() takes the whole text.
        const size_t colon = o.relayStatus.find(':');
        auto st = ParseU32(o.relayStatus.substr(0, colon), why);
        auto times = colon == std::string::npos ? std::optional<uint32_t>(1)
                                                : ParseU32(o.relayStatus.substr(colon + 1), why);
        // Both parts are checked together, so a fault in either one replaces the parser's message
        // with the expected form.
        if (!st || *st > 255 || !times) {
            *why = "--relay-status: STATUS[:TIMES], STATUS 0..255";
            return std::nullopt;
        }
        c.relayStatus = static_cast<int>(*st);
        c.relayStatusTimes = static_cast<int>(*times);
    }
    for (const std::string& r : o.rejectChunks) {
        size_t n = 0;
        // The status used when the option gives only an index: "5" rejects chunk 5 with status 1.
        // An explicit 0 is turned down, as are values over 255, which would not fit the byte they
        // are stored in.
        uint32_t status = 1;
        if (!ParsePair(r, &n, &status, false, why) || status == 0 || status > 255) {
            *why = "--reject-chunk: INDEX[=STATUS], STATUS 1..255";
            return std::nullopt;
        }
        c.rejectChunks.emplace_back(n, static_cast<uint8_t>(status));
    }
    c.rejectLastSegment = o.rejectLast;
    for (const std::string& d : o.delayChunks) {
        size_t n = 0;
        uint32_t ms = 0;
        // Unlike a rejection, a delay has no default, so "=MS" is required. The limit of 600000 ms
        // is ten minutes, and it keeps the later conversion to int in range.
        if (!ParsePair(d, &n, &ms, true, why) || ms > 600000) {
            *why = "--delay-chunk: INDEX=MS";
            return std::nullopt;
        }
        c.delayChunks.emplace_back(n, static_cast<int>(ms));
    }
    c.delayLastMs = o.delayLast;
    // Only the control socket reads the devices' records ("count", "last");
    // without it they would be kept for nothing, a copy of every command.
    c.keepRecords = o.control;
    c.recordLimit = o.control ? kControlRecords : 0;
    return c;
}

void Emit(const Globals& g, const Json& event) {
    // Callers may emit without testing the mode themselves; the text form is printed separately
    // where there is one.
    if (!g.json) return;
    // One compact line per event, so a script can read them as they come.
    const std::string line = event.Dump(false);
    std::fprintf(stdout, "%s\n", line.c_str());
    // Output to a pipe is buffered in blocks, so without the flush a script waiting for "ready"
    // could wait while the line sits in the buffer.
    std::fflush(stdout);
}

// Every chunk a firmware sink refused: a line each, or a "refused" event.
void ReportRefusals(const Globals& g, SimDevices& devices) {
    for (const std::string& r : devices.Refusals()) {
        Json e = Json::MakeObject();
        e.Set("event", "refused");
        e.Set("message", r);
        Emit(g, e);
        if (!g.json) std::printf("refused %s\n", r.c_str());
    }
    // One flush for the whole batch is enough here; in JSON mode Emit() has flushed each line
    // already.
    if (!g.json) std::fflush(stdout);
}

int RunSim(Globals& g, const SimOptions& o) {
    // A signal is an ordinary way to end this command, so it must not turn into a failure exit
    // status.
    g.signalEndsOk = true;
    std::string why;
    auto config = MakeConfig(o, &why);
    if (!config) return UsageError("sim: " + why);
    // Declared before the devices, so that it outlives the devices consulting it.
    std::optional<sim::FaultPlan> faults;
    // The fault text is parsed before the devices start, so a mistake in it ends as a usage error
    // with nothing to undo.
    if (!o.faults.empty()) {
        sim::FaultOptions fo;
        if (!sim::ParseFaultOptions(o.faults, &fo, &why)) return UsageError("sim: --faults: " + why);
        faults.emplace(fo);
    }
    SimDevices devices;
    // From here on a failure concerns a local resource and not the command line, hence kExitLocal
    // in place of a usage error.
    if (!devices.Start(*config, &why)) {
        std::fprintf(stderr, "devcmd: sim: %s\n", why.c_str());
        // A script reading standard output gets the reason as an event too, instead of just seeing
        // the stream end.
        if (g.json) {
            Json e = Json::MakeObject();
            e.Set("event", "error");
            e.Set("message", why);
            Emit(g, e);
        }
        return kExitLocal;
    }
    if (faults) {
        // A restart makes the UDP and serial devices forget their uploads.
        faults->SetRestartAction([&devices, vcids = config->firmwareVcids] {
            // Sink() gives null for a carrier that is not running, and such a pair is skipped. The
            // action has its own copy of the VCID list but refers to devices, so it may run only
            // while they exist.
            for (uint16_t v : vcids) {
                for (const char* name : {"udp", "serial"}) {
                    if (sim::FirmwareSink* s = devices.Sink(name, v)) s->Reset();
                }
            }
        });
        // Either carrier may be absent. Both share the one plan, so its counts at the end cover
        // the two together. It is attached after Start() but before "ready" is announced.
        if (devices.Udp()) devices.Udp()->SetFaults(&*faults);
        if (devices.Serial()) devices.Serial()->SetFaults(&*faults);
    }
    sim::EchoLine echo;
    // The object exists in any case, but the pseudo-terminal is opened only on request. This
    // failure, like the one of the control socket below, returns before "ready" is emitted.
    if (o.echoLine && !echo.Start()) {
        std::fprintf(stderr, "devcmd: sim: no pseudo-terminal for the echo line\n");
        return kExitLocal;
    }
    SimControl control;
    if (o.control && !control.Open(&why)) {
        std::fprintf(stderr, "devcmd: sim: %s\n", why.c_str());
        return kExitLocal;
    }
    // Built only once everything is open, so that a host program that has read "ready" can use
    // each endpoint named in it at once.
    Json ready = devices.Describe();
    if (o.echoLine) {
        // The echo and control entries are present only when asked for, so a reader can tell from
        // the key whether the endpoint exists.
        Json e = Json::MakeObject();
        e.Set("path", echo.Path());
        ready.Set("echo", std::move(e));
    }
    if (o.control) {
        Json c = Json::MakeObject();
        c.Set("ip", "127.0.0.1");
        c.Set("port", control.Port());
        ready.Set("control", std::move(c));
    }
    ready.Set("event", "ready");
    Emit(g, ready);
    if (!g.json) {
        std::printf("devcmd sim: simulated devices ready (Ctrl-C stops)\n");
        if (devices.Udp())
            std::printf("  udp     %s:%u    try: devcmd cmd --udp %s:%u --vcid 0x1234 --data 01020304\n",
                        devices.Udp()->Ip().c_str(), devices.Udp()->Port(), devices.Udp()->Ip().c_str(),
                        devices.Udp()->Port());
        // The socket form is tested first because a device on a Unix socket also satisfies the
        // plain serial test below, whose hint is for a pseudo-terminal.
        if (devices.Serial() && !config->serialSocket.empty())
            std::printf(
                "  serial  Unix socket %s    try: qemu-system-x86_64 ... -chardev socket,id=s1,path=%s "
                "-serial chardev:s1\n",
                config->serialSocket.c_str(), config->serialSocket.c_str());
        else if (devices.Serial())
            std::printf("  serial  %s    try: devcmd cmd --serial %s --vcid 0x1234 --data 01020304\n",
                        devices.SerialPath().c_str(), devices.SerialPort().c_str());
        for (const auto& r : config->remotes)
            std::printf("  remote  %s behind the relay (VCID 0x3001)    add: --remote %s\n",
                        HexString(r.data(), 8).c_str(), HexString(r.data(), 8).c_str());
        std::printf("  firmware sinks for VCID");
        for (uint16_t v : config->firmwareVcids) std::printf(" 0x%04x", v);
        if (!config->storeDir.empty()) std::printf(", images stored in %s", config->storeDir.c_str());
        std::printf("\n");
        if (faults) std::printf("  faults  %s\n", faults->Describe().c_str());
        if (o.echoLine) std::printf("  echo    %s (sends back every byte)\n", echo.Path().c_str());
        if (o.control)
            std::printf("  control 127.0.0.1:%u (UDP, one text request a datagram)\n", control.Port());
        std::fflush(stdout);
    }
    // Waits up to `ms` for control requests and the end of standard input;
    // false when the run should end, with the reason.
    bool stdinOpen = o.watchStdin;
    // Stays null when a signal or the time limit ends the run; the reason is then worked out after
    // the loop.
    const char* ended = nullptr;
    auto pause = [&](int ms) {
        // With nothing to listen to, a plain sleep paces the loop.
        if (!o.control && !stdinOpen) {
            SleepMs(ms);
            return true;
        }
        // poll() ignores an entry whose descriptor is negative, so without --watch-stdin the
        // second slot reports nothing.
        pollfd fds[2] = {{control.Fd(), POLLIN, 0}, {stdinOpen ? STDIN_FILENO : -1, POLLIN, 0}};
        // Zero is a timeout and a negative result may be a signal that interrupted the wait. Both
        // count as a finished pause, and the loop's own condition then notices the cancellation.
        if (poll(fds, 2, ms) <= 0) return true;
        // A closed pipe can show up as POLLHUP without POLLIN, so testing for input alone could
        // miss the end.
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            char b[256];
            // What arrives on standard input is read and dropped, as only its end matters. Left
            // unread, it would make each later poll() return at once.
            if (read(STDIN_FILENO, b, sizeof b) <= 0) {
                ended = "input closed";
                return false;
            }
        }
        if (fds[0].revents & POLLIN) {
            bool quit = false;
            // A null echo line tells the control code that there is none to report on. Requests
            // are served on this thread, between the rounds of the loop, so they do not run at the
            // same time as the storing below.
            control.Serve(devices, o.echoLine ? &echo : nullptr, &quit);
            if (quit) {
                ended = "quit";
                return false;
            }
        }
        return true;
    };
    const int64_t start = MonoNowNs();
    int64_t lastCount = start;
    while (!CancelWatch::Requested()) {
        // The limit takes fractions: 2.5 becomes 2500 ms. It is tested once a round, so the run
        // can go on past it by about one pause and the work of that round.
        if (o.forSeconds > 0 && MonoElapsedMs(start) >= static_cast<int64_t>(o.forSeconds * 1000)) break;
        // A round waits at most 50 ms for input, so refusals and finished uploads show up soon
        // after they happen. A control request ends the wait early.
        if (!pause(50)) break;
        ReportRefusals(g, devices);
        // Polled in each round, so an image becomes a file while the run goes on and not just at
        // its end.
        for (const std::string& path : devices.StoreImages()) {
            Json e = Json::MakeObject();
            e.Set("event", "stored");
            e.Set("path", path);
            Emit(g, e);
            if (!g.json) {
                std::printf("stored %s\n", path.c_str());
                std::fflush(stdout);
            }
        }
        // Without control the devices keep no records, only counts; the
        // relay's records are counted and cleared now and then, so that a
        // long run does not grow. Under control each device keeps its latest
        // kControlRecords until a "reset": what "count" and "last" report.
        if (!o.control && MonoElapsedMs(lastCount) >= 1000) {
            devices.Counters();
            lastCount = MonoNowNs();
        }
    }
    // Collects what was refused since the last round. A break out of the loop skips the reports of
    // that round, so without this and the storing below those events would be lost.
    ReportRefusals(g, devices);
    for (const std::string& path : devices.StoreImages(true)) {
        Json e = Json::MakeObject();
        e.Set("event", "stored");
        e.Set("path", path);
        Emit(g, e);
        if (!g.json) std::printf("stored %s\n", path.c_str());
    }
    // Taken after the last images are stored and before Stop(), so the counts are read while the
    // devices are still running.
    Json done = devices.Counters();
    done.Set("event", "stopped");
    // A reason set by pause() comes first, then the signal, and what remains is the time limit.
    // The order matters when a signal arrives just as the input closes or a quit is served.
    done.Set("reason", ended ? ended : CancelWatch::Requested() ? CancelWatch::SignalName() : "time");
    Emit(g, done);
    if (!g.json)
        std::printf("devcmd sim: stopped (%s)\n", ended                      ? ended
                                                  : CancelWatch::Requested() ? CancelWatch::SignalName()
                                                                             : "time up");
    // The fault counts go into the text form only; the "stopped" event carries the counters of the
    // devices.
    if (faults && !g.json) std::printf("  faults  %s\n", sim::CountsText(faults->counts()).c_str());
    // Stopped explicitly while the fault plan, which the devices consult, is still alive.
    devices.Stop();
    return kExitOk;
}

}  // namespace

void AddSimCommand(CLI::App& app, Globals& g, Runner& run) {
    // Shared because the parser fills the fields and the closures read them after this function
    // has returned. g and run are held by reference and must live as long as the parser.
    auto o = std::make_shared<SimOptions>();
    auto* sub = app.add_subcommand("sim", "Run simulated devices to test a host against (Ctrl-C stops)");
    sub->add_option("--udp", o->udp, "The UDP device's address, IP:PORT or PORT (port 0: any free one)")
        ->capture_default_str();
    sub->add_flag("--no-udp", o->noUdp, "No UDP device");
    sub->add_flag("--serial", o->serial, "A serial device on a new pseudo-terminal (its name is printed)");
    sub->add_option("--serial-socket", o->serialSocket,
                    "A serial device whose line is a Unix socket that it makes at PATH, for a virtual "
                    "machine's serial port to connect to (QEMU: -chardev socket,path=PATH); one peer at a "
                    "time, a new one taking the line over")
        ->type_name("PATH");
    // A vector option would otherwise take the words that follow as further values. With extra
    // arguments off each --remote takes one, and repeating it adds to the list; the other
    // repeatable options do the same.
    sub->add_option("--remote", o->remotes,
                    "A remote device behind the relay of each device, 16 hex digits; repeat it "
                    "(default: 0102030405060708)")
        ->allow_extra_args(false);
    sub->add_flag("--no-relay", o->noRelay, "No relay and no remote devices");
    sub->add_option("--firmware-vcid", o->firmwareVcids,
                    "Take firmware uploads with this VCID; repeat it (default: 0xcd20 0xcd40 0x6030 0xcd10)")
        ->allow_extra_args(false);
    sub->add_option("--store", o->store,
                    "Store every completed upload as a file in this directory, DEVICE-VCID-N.bin; N goes on "
                    "after the files an earlier run left there, none is overwritten");
    // A group name only gathers options under one heading in the help text; it has no effect on
    // parsing.
    const std::string mis = "Misbehaviour";
    sub->add_option("--script", o->script,
                    std::string("Answer the next commands so; repeat it. STEP: ") + ScriptHelp())
        ->group(mis)
        ->allow_extra_args(false);
    sub->add_option("--remote-script", o->remoteScript, "The same for the remote devices")
        ->group(mis)
        ->allow_extra_args(false);
    sub->add_option("--relay-again", o->relayAgain,
                    "The relay answers 0x12 (send again) to the next N commands")
        ->group(mis);
    sub->add_option("--relay-status", o->relayStatus, "The relay answers STATUS[:TIMES] without forwarding")
        ->group(mis);
    sub->add_option("--reject-chunk", o->rejectChunks,
                    "Firmware sinks reject chunk INDEX[=STATUS] (0-based, trailer chunks counted); repeat it")
        ->group(mis)
        ->allow_extra_args(false);
    sub->add_option("--reject-last", o->rejectLast,
                    "Firmware sinks reject the last chunk of segment N (0: of every one)")
        ->group(mis);
    sub->add_option("--delay-chunk", o->delayChunks, "Firmware sinks answer chunk INDEX=MS late; repeat it")
        ->group(mis)
        ->allow_extra_args(false);
    sub->add_option("--delay-last", o->delayLast,
                    "Firmware sinks answer the last chunk of each segment MS late")
        ->group(mis);
    // Kept as plain text here. RunSim() parses it, so a mistake in the plan is reported then and
    // not by the option parser.
    sub->add_option("--faults", o->faults,
                    "Faults on the UDP and serial carriers, seeded: e.g. "
                    "seed=7,lose-command=0.1,lose-answer=0.1,delay=0.05,delay-ms=5-40,reorder=0.02,"
                    "corrupt=0.01,noise=0.05,duplicate-answer=0.01,restart-at=100");
    const std::string host = "Host programs";
    sub->add_flag(
           "--echo-line", o->echoLine,
           "A second pseudo-terminal that sends back every byte it receives (for the raw serial calls)")
        ->group(host);
    sub->add_flag("--control", o->control,
                  "A control socket on 127.0.0.1 (UDP): ping, reset, sink, image, count, last, kept, silent, "
                  "echoed, "
                  "quit; each device keeps its latest 1000 commands")
        ->group(host);
    sub->add_flag("--watch-stdin", o->watchStdin, "Stop when standard input closes")->group(host);
    // Without this option the field stays 0, which the loop takes as no limit.
    sub->add_option("--for", o->forSeconds, "Stop after this many seconds (default: run until Ctrl-C)");
    sub->footer(
        "With --json every event is one JSON line on standard output: ready (endpoints), stored (a file), "
        "refused (a chunk a firmware sink refused), stopped (counts).\n"
        "Exit status: 0 stopped (Ctrl-C, SIGTERM, --for, quit, input closed); 2 bad command line;\n"
        "3 a local resource failed (the store directory, a pseudo-terminal, the UDP port).\n"
        "Examples:\n"
        "  devcmd sim --serial --store /tmp/images\n"
        "  devcmd sim --no-udp --serial-socket /tmp/ttyS1.sock --store /tmp/images\n"
        "  devcmd sim --udp 127.0.0.1:0 --json --for 30\n"
        "  devcmd sim --script silent:2 --script delay=200\n"
        "  devcmd sim --serial --no-udp --script bad-checksum+pieces=3:1 --reject-chunk 5");
    // Parsing only stores the work in run; the devices start when the caller invokes it.
    sub->callback([&, o] { run = [&, o] { return RunSim(g, *o); }; });
}

}  // namespace devcmd::tool
