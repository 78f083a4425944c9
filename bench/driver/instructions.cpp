// The library's instructions per chunk and per command, counted by
// callgrind: figures that the machine's load does not move.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/driver/driver.h"

namespace devcmd::bench {

namespace {

// Instructions executed inside `fn` (and what it calls) by one run of a
// client under callgrind: a figure that the machine's load does not move.
std::optional<double> CallgrindIr(const Config& c, const std::string& client, std::vector<std::string> args,
                                  const std::string& fn) {
    const std::string out = c.work + "/callgrind.out";
    unlink(out.c_str());
    // Looking for the answer before sleeping is left out: how often it looks
    // depends on the device's turnaround, not on the library's work.
    std::vector<std::string> argv = {"valgrind",
                                     "--tool=callgrind",
                                     "--toggle-collect=" + fn,
                                     "--toggle-collect=*AnswerSpin::Await*",
                                     "--callgrind-out-file=" + out,
                                     client};
    argv.insert(argv.end(), args.begin(), args.end());
    const Run r = RunBounded(argv, 240.0);
    if (!r.exit.exited || r.exit.status != 0) return std::nullopt;
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0)
            return std::strtod(line.c_str() + line.find(':') + 1, nullptr);
    }
    return std::nullopt;
}

}  // namespace

void InstructionCounts(const Config& c) {
    std::printf("\n[i] Instructions per chunk and per command inside the library (callgrind)\n");
    const Run probe = RunBounded({"valgrind", "--version"}, 10.0);
    if (!probe.exit.exited || probe.exit.status != 0) {
        gNotes.push_back("i: valgrind is not installed (scripts/setup installs it)");
        return;
    }
    Server raw;
    if (!raw.Start({Prog(c, "devcmd_bench_responder"), "udp"})) {
        gNotes.push_back("i: the responder did not start");
        return;
    }
    const std::string image = c.work + "/img256k.bin";
    WriteRandomFile(image, 256 << 10, 256);
    const double chunks = 256;
    const double commands = 2000 + 50;  // the client's warm-up included
    struct Case {
        const char* id;
        const char* what;
        std::vector<std::string> args;
        const char* fn;
        double per;
    };
    const Case cases[] = {
        {"ia",
         "FirmUp instructions per chunk",
         {"firmup", "--port", raw.Address(), "--file", image},
         "FirmUp",
         chunks},
        {"id",
         "CmdEther instructions per command",
         {"cmdether", "--port", raw.Address(), "--count", "2000"},
         "CmdEther",
         commands},
    };
    for (const Case& k : cases) {
        const auto now = CallgrindIr(c, Prog(c, "devcmd_bench_client"), k.args, k.fn);
        Row row;
        row.id = k.id;
        row.what = k.what;
        row.devcmd = now ? Fmt("%.0f", *now / k.per) : "failed";
        row.peer = "-";
        row.target = "information";
        row.note =
            "valgrind --tool=callgrind --toggle-collect=" + std::string(k.fn) +
            ", to the minimal responder; the system calls' own work and the looking for the answer not "
            "counted";
        if (!c.baseline.empty()) {
            const auto before = CallgrindIr(c, BaseProg(c, "devcmd_bench_client"), k.args, k.fn);
            if (before) {
                row.peer = Fmt("%.0f before", *before / k.per);
                if (now) row.ratio = *now / *before;
            }
        }
        AddRow(row);
    }
}

}  // namespace devcmd::bench
