// devcmd: the command-line tool over the device-management library.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devcmd.h"
#include "tools/access_id.h"
#include "tools/cancel.h"
#include "tools/commands.h"
#include "tools/parse.h"
#include "tools/platform.h"
#include "tools/report.h"
#include "tools/usage.h"
#include "tools/wire_trace.h"

using namespace devcmd::tool;

int main(int argc, char** argv) {
    // Before any thread exists, so that every thread inherits the blocked
    // signals and only the watcher takes them.
    CancelWatch::Install();
    // A reader that goes away (`devcmd demo | head`) must not kill the tool
    // half-way: writes then fail instead, and every job still cleans up
    // (simulated devices, temporary files, namespaces).
    platform::Init();

    CLI::App app{
        "devcmd: talk to network communication devices over UDP or a serial port.\n"
        "Send commands, relay them to remote devices, reach many devices behind one\n"
        "address, upload firmware, and run simulated devices to try it all without hardware.",
        "devcmd"};
    app.require_subcommand(1);
    app.fallthrough();
    // Options are --long and -s on every platform, so that a path such as
    // /tmp/fw.bin is a path on Windows too, never an option.
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", "devcmd 0.1.0");
    Globals g;
    app.add_flag("--json", g.json, "Print one JSON document with every result on standard output");
    app.add_option("--progress", g.progress,
                   "Progress bars on standard error: auto (on a terminal), always, never")
        ->capture_default_str()
        ->check(CLI::IsMember({"auto", "always", "never"}));
    app.add_option("--access-id", g.accessId,
                   "Access ID for every command frame, 0x12345678 or decimal (default: the built-in one); "
                   "every local user can read it in the process list: prefer --access-id-file or "
                   "DEVCMD_ACCESS_ID");
    app.add_option("--access-id-file", g.accessIdFile,
                   "Access ID from FILE, which only its owner may read (chmod 600)");
    app.add_flag("--trace", g.trace,
                 "One line per frame on standard error: time, direction, carrier, length, VCID, attempt");
    app.add_flag("--trace-hex", g.traceHex, "The same as --trace, with the bytes of every frame");
    app.add_flag("-v,--verbose", g.verbose, "The same as --trace; twice (-vv) as --trace-hex");
    app.footer(
        "Exit status: 0 success; 1 the operation or a device failed; 2 bad command line;\n"
        "3 a local resource failed (file, simulator); 130 cancelled with Ctrl-C.\n"
        "Run 'devcmd SUBCOMMAND --help' for the options of each subcommand.");

    Runner run;
    AddListCommands(app, g, run);
    AddSendCommand(app, g, run);
    AddArpCommand(app, g, run);
    AddFirmupCommand(app, g, run);
    AddSimCommand(app, g, run);
    AddDemoCommand(app, g, run);
    DescribeGlobalsInHelp(app);

    // Whether a mistake of the command line is to be told as JSON too: the
    // parse that would say it is what failed.
    bool jsonWanted = false;
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
        jsonWanted = jsonWanted || std::strcmp(argv[i], "--json") == 0;

    int status;
    try {
        if (!CheckSubcommandWord(app, argc, argv)) {
            if (jsonWanted) PrintJson(UsageJson());
            CancelWatch::Shutdown();
            return kExitUsage;
        }
        app.parse(argc, argv);
        status = kExitOk;
        AccessIdChoice id;
        std::string why;
        status = ChooseAccessId(g.accessId, g.accessIdFile, std::getenv(kAccessIdEnv), &id, &why);
        if (status == kExitUsage) {
            UsageError(why);
        } else if (status != kExitOk) {
            std::fprintf(stderr, "devcmd: %s\n", why.c_str());
        } else if (id.given) {
            if (!g.accessId.empty())
                Warn(
                    "--access-id on the command line can be read by every user of this host while devcmd "
                    "runs; give it with --access-id-file FILE (chmod 600) or DEVCMD_ACCESS_ID");
            AccessIdSetup(&id.id);
        }
        if (status == kExitOk && run) {
            WireTrace::Install(g.trace || g.verbose >= 1, g.traceHex || g.verbose >= 2);
            status = run();
            WireTrace::Uninstall();
        }
    } catch (const CLI::CallForHelp& e) {
        status = app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        status = app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        status = app.exit(e);
    } catch (const CLI::ParseError& e) {
        status = ReportParseError(app, e);
    }
    if (status == kExitUsage && (jsonWanted || g.json) && !JsonPrinted()) PrintJson(UsageJson());
    // A job that ends while a cancel is pending was interrupted, whatever it
    // managed to finish: it never reports success.
    if (CancelWatch::Requested() && status == kExitOk && !g.signalEndsOk) status = kExitCancelled;
    CancelWatch::Shutdown();
    return status;
}
