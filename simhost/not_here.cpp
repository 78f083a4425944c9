// `devcmd sim` and `devcmd demo` on a platform without the simulator: the
// simulated devices run on pseudo-terminals and in network namespaces, which
// only Linux gives. The subcommands take whatever follows them and say so,
// as a local resource this host lacks (exit 3): the command line may well be
// right for a Linux host.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tools/commands.h"
#include "tools/json.h"
#include "tools/report.h"

namespace devcmd::tool {

namespace {

int SayNeedsLinux(bool json, const std::string& name) {
    const std::string text = name + ": the simulated devices need Linux (pseudo-terminals, network " +
                             "namespaces); run 'devcmd " + name +
                             "' on a Linux host and reach its UDP device from here with --udp IP:PORT";
    if (json) {
        Json doc = Json::MakeObject();
        doc.Set("command", name);
        doc.Set("ok", false);
        doc.Set("exitStatus", kExitLocal);
        Json error = Json::MakeObject();
        error.Set("message", text);
        doc.Set("error", std::move(error));
        PrintJson(doc);
    }
    std::fprintf(stderr, "devcmd: %s\n", text.c_str());
    return kExitLocal;
}

void AddUnavailable(CLI::App& app, const Globals& g, Runner& run, const std::string& name,
                    const std::string& about) {
    auto* sub = app.add_subcommand(name, about + " (Linux only)");
    // Every option of the Linux subcommand is taken, also the global ones
    // after it (which then stay here rather than fall through).
    sub->allow_extras();
    sub->fallthrough(false);
    sub->footer("Exit status: 3 on this host, which cannot run the simulated devices.");
    sub->callback([&g, &run, sub, name] {
        const std::vector<std::string> rest = sub->remaining();
        const bool json = g.json || std::find(rest.begin(), rest.end(), "--json") != rest.end();
        run = [json, name] { return SayNeedsLinux(json, name); };
    });
}

}  // namespace

void AddSimCommand(CLI::App& app, Globals& g, Runner& run) {
    AddUnavailable(app, g, run, "sim", "Run simulated devices to test a host against");
}

void AddDemoCommand(CLI::App& app, Globals& g, Runner& run) {
    AddUnavailable(app, g, run, "demo", "The main job end to end on simulated devices");
}

}  // namespace devcmd::tool
