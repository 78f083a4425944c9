// devcmd cmd: one command to one device (UDP or serial), relayed to a remote
// device, or to many devices that share one address.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>

#include "tools/commands.h"
#include "tools/hexdump.h"
#include "tools/library_surface.h"
#include "tools/operation.h"
#include "tools/parse.h"
#include "tools/report.h"
#include "tools/route_options.h"
#include "tools/wire_trace.h"

namespace devcmd::tool {

namespace {

// Values as the parser leaves them. The texts are checked only in RunSend, so that each mistake
// gets a message that names its option.
struct SendOptions {
    RouteOptions route;
    std::string vcid;
    std::string data;
    std::string dataFile;
    std::string hexFile;
    int respSize = 4096;
};

// The body from exactly one of --data, --data-file, --hex-file. *status is
// the exit status of a failure: a file that is there but cannot be read is a
// local failure, everything else the command line's.
std::optional<std::vector<uint8_t>> LoadBody(const SendOptions& o, std::string* why, int* status) {
    *status = kExitUsage;
    // Counts the sources that are not empty: --data together with --hex-file gives 2 and is
    // refused, none at all gives 0 and is refused too. An empty text counts as not given, so
    // --data '' alone ends in the same message.
    const int given = !o.data.empty() + !o.dataFile.empty() + !o.hexFile.empty();
    if (given != 1) {
        *why = "give the command body with exactly one of --data HEX, --data-file FILE, --hex-file FILE";
        return std::nullopt;
    }
    if (!o.data.empty()) {
        std::string reason;
        auto b = ParseHexBytes(o.data, &reason);
        if (!b) *why = "--data: " + reason;
        return b;
    }
    // Exactly one source is set and it is not --data, so an empty dataFile means the hex file. The
    // option name follows the same choice, to keep the message in step with the path.
    const std::string& path = o.dataFile.empty() ? o.hexFile : o.dataFile;
    const char* option = o.dataFile.empty() ? "--hex-file" : "--data-file";
    bool namedWrong = false;
    std::string reason;
    auto bytes = ReadFileBytes(path, &reason, &namedWrong);
    if (!bytes) {
        *why = std::string(option) + ": " + reason;
        // Only a file that was named correctly but could not be read changes the status; in the
        // other cases it stays at the usage error set on entry.
        if (!namedWrong) *status = kExitLocal;
        return std::nullopt;
    }
    // The bytes of --data-file are the body itself and must leave before the hex parser below,
    // which would read them as text.
    if (!o.dataFile.empty()) return bytes;
    auto b =
        ParseHexBytes(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), &reason);
    if (!b)
        *why = "--hex-file " + o.hexFile + ": " + reason + " (--data-file takes a file's bytes as they are)";
    return b;
}

// The option that gave the body, for messages about it.
std::string BodySource(const SendOptions& o) {
    if (!o.data.empty()) return "--data";
    return o.dataFile.empty() ? "--hex-file " + o.hexFile : "--data-file " + o.dataFile;
}

// len must not be negative: the cast to size_t would turn -1 into a huge length and HexString
// would read far past the data.
Json BodyJson(const uint8_t* data, int32_t len) {
    Json j = Json::MakeObject();
    j.Set("length", len);
    j.Set("hex", HexString(data, static_cast<size_t>(len)));
    return j;
}

// At least four digits, so 0x10 prints as 0x0010. The largest 32-bit value takes 10 characters and
// a final zero, well within the 16 bytes.
std::string VcidText(uint32_t vcid) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04x", vcid);
    return buf;
}

int RunSend(const Globals& g, const SendOptions& o) {
    std::string why;
    auto vcid = ParseVcid(o.vcid, &why);
    if (!vcid) return UsageError("cmd: --vcid: " + why);
    int status = kExitUsage;
    auto body = LoadBody(o, &why, &status);
    if (!body) {
        if (status == kExitUsage) return UsageError("cmd: " + why);
        std::fprintf(stderr, "devcmd: cmd: %s\n", why.c_str());
        return status;
    }
    bool localFailure = false;
    auto target = ResolveTarget(o.route, &why, &localFailure);
    if (!target) {
        if (!localFailure) return UsageError("cmd: " + why);
        std::fprintf(stderr, "devcmd: cmd: %s\n", why.c_str());
        return kExitLocal;
    }
    if (const std::string w = FixedLocalPortWarning(*target, false); !w.empty())
        std::fprintf(stderr, "devcmd: cmd: warning: %s\n", w.c_str());
    if (o.respSize < 1 || o.respSize > 1 << 20) return UsageError("cmd: --resp-size must be 1..1048576");
    // The library would refuse such a body before sending it; the command
    // line is what is wrong, and says so before any socket or port opens.
    const int32_t maxBody = MaxBodyLength(*target);
    if (body->size() < 4 || body->size() > static_cast<size_t>(maxBody))
        return UsageError("cmd: " + BodySource(o) + ": " + std::to_string(body->size()) +
                          (body->size() == 1 ? " byte" : " bytes") + "; a command body is 4 to " +
                          std::to_string(maxBody) + " bytes" + (target->relayed ? " when relayed" : ""));
    const std::string vtext = VcidText(*vcid);

    Json doc = Json::MakeObject();
    doc.Set("command", "cmd");
    doc.Set("target", target->ToJson());
    doc.Set("vcid", *vcid);
    doc.Set("vcidHex", vtext);
    doc.Set("request", BodyJson(body->data(), static_cast<int32_t>(body->size())));

    // The library takes a mutable body pointer; it does not write a command
    // body, but the copy keeps the caller's data out of reach anyway.
    std::vector<uint8_t> cmd = *body;
    const int32_t cap = o.respSize;

    if (!target->Parallel()) {
        std::vector<uint8_t> resp(static_cast<size_t>(cap) + 1, 0);
        CmdReq req{};
        req.vcid = *vcid;
        req.cmd = cmd.data();
        req.cmdLen = static_cast<int32_t>(cmd.size());
        req.resp = resp.data();
        req.respLen = cap;
        req.retry = static_cast<int32_t>(o.route.retry);
        req.timeout = static_cast<int32_t>(o.route.timeout);
        Target& t = *target;
        WireTrace::Reset();
        const OpResult r = RunOperation([&] { return Dispatch(Exchange::kCommand, &req, t); });
        const bool ok = r.result == 0;
        SetOutcome(doc, ok, r);
        if (t.relayed && (r.libraryResult == 0 || t.remote.status != 0))
            doc.Set("remoteStatus", t.remote.status);
        doc.Set("attempts", WireTrace::Sent());
        doc.Set("resends", WireTrace::Resends());
        ErrorInfo err;
        if (ok) {
            doc.Set("response", BodyJson(resp.data(), req.respLen));
        } else {
            err = ErrorFor(r.result);
            err.hint = ExplainFailure(err, t);
            doc.Set("error", ErrorJson(err));
        }
        if (g.json) {
            PrintJson(doc);
        } else if (ok) {
            std::printf("OK  vcid %s  %s  %d bytes in %.1f ms%s", vtext.c_str(), t.Describe().c_str(),
                        req.respLen, r.elapsedMs, WireTrace::Summary());
            if (t.relayed) std::printf("  remote status 0x%02x", t.remote.status);
            std::printf("\n%s", HexDump(resp.data(), static_cast<size_t>(req.respLen)).c_str());
        }
        if (!ok) {
            std::string tail = WireTrace::Summary();
            if (t.relayed && t.remote.status != 0 && err.code != kErrRemoteStatus) {
                char text[32];
                std::snprintf(text, sizeof text, ", relay status 0x%02x", t.remote.status);
                tail += text;
            }
            PrintError("cmd " + t.Describe(), err, tail);
        }
        return ok ? kExitOk : (r.cancelled ? kExitCancelled : kExitFailed);
    }

    // Many devices behind one address.
    if (const int refused = RefuseSteeringWithoutRight(*target, g.json, doc, "cmd"); refused != kExitOk)
        return refused;
    const size_t n = target->macs.size();
    ManyRequest many(*target, *vcid, cmd.data(), static_cast<int32_t>(cmd.size()), cap,
                     static_cast<int>(o.route.retry), static_cast<int>(o.route.timeout));
    const std::vector<std::vector<uint8_t>>& buffers = many.buffers;
    const std::vector<int32_t>& respLens = many.respLens;
    const std::vector<int32_t>& results = many.results;
    WireTrace::Reset();
    const OpResult r = RunOperation([&] { return Dispatch(Exchange::kCommand, many, *target); });

    // The call's result speaks for the request as a whole; whether each
    // device answered is in its own entry, so both decide the outcome.
    size_t failed = 0;
    Json devices = Json::MakeArray();
    for (size_t i = 0; i < n; ++i) {
        Json d = Json::MakeObject();
        d.Set("index", i);
        d.Set("mac", FormatMac(target->macs[i]));
        d.Set("result", results[i]);
        d.Set("ok", results[i] == 0 && !r.cancelled);
        if (results[i] == 0 && !r.cancelled) {
            d.Set("response", BodyJson(buffers[i].data(), respLens[i]));
        } else {
            ++failed;
            d.Set("error", ErrorJson({results[i], DescribeCode(results[i])}));
        }
        devices.Push(std::move(d));
    }
    const bool ok = r.result == 0 && failed == 0;
    SetOutcome(doc, ok, r);
    doc.Set("devices", std::move(devices));
    doc.Set("answered", n - failed);
    doc.Set("failed", failed);
    doc.Set("attempts", WireTrace::Sent());
    doc.Set("resends", WireTrace::Resends());
    ErrorInfo err = ErrorFor(r.result);
    if (!ok && r.result == 0) {
        // The library returns 0 in this mode when some devices failed one by
        // one; the first failed device's code stands for the call.
        if (const int32_t first = many.FirstFailure(); first != 0) err = {first, DescribeCode(first)};
    }
    if (!ok) doc.Set("error", ErrorJson(err));
    if (g.json) {
        PrintJson(doc);
    } else {
        std::printf("vcid %s  %s  %zu of %zu answered in %.1f ms%s\n", vtext.c_str(),
                    target->Describe().c_str(), n - failed, n, r.elapsedMs, WireTrace::Summary());
        for (size_t i = 0; i < n; ++i) {
            const std::string mac = FormatMac(target->macs[i]);
            if (results[i] == 0 && !r.cancelled) {
                std::printf("%s  OK  %d bytes\n%s", mac.c_str(), respLens[i],
                            HexDump(buffers[i].data(), static_cast<size_t>(respLens[i]), "    ").c_str());
            } else {
                std::printf("%s  FAILED  %s (code %d)\n", mac.c_str(),
                            OneLine(DescribeCode(results[i])).c_str(), results[i]);
            }
        }
    }
    if (!ok) {
        err.hint = ExplainFailure(err, *target);
        PrintError("cmd " + target->Describe() + ": " + std::to_string(failed) + " of " + std::to_string(n) +
                       " devices failed",
                   err, WireTrace::Summary());
    }
    return ok ? kExitOk : (r.cancelled ? kExitCancelled : kExitFailed);
}

}  // namespace

void AddSendCommand(CLI::App& app, const Globals& g, Runner& run) {
    // Shared with the stored job, because the parser writes to these members after this function
    // has returned and the job reads them later still.
    auto o = std::make_shared<SendOptions>();
    auto* sub = app.add_subcommand("cmd", "Send one command and show the response");
    // Only the identifier is required here. That exactly one body option is given is left to
    // LoadBody, which can name all three in one message.
    sub->add_option("--vcid", o->vcid, "Command identifier, 0x1234 (hex) or 4660 (decimal)")->required();
    sub->add_option("--data", o->data, "Command body as hex text, e.g. '01 02 03 04'");
    sub->add_option("--data-file", o->dataFile, "Command body: the bytes of FILE");
    sub->add_option("--hex-file", o->hexFile, "Command body: hex text in FILE");
    sub->add_option("--resp-size", o->respSize, "Capacity of the response buffer in bytes")
        ->capture_default_str();
    AddRouteOptions(*sub, o->route);
    sub->footer(
        "Examples:\n"
        "  devcmd cmd --udp 192.168.0.10:50100 --vcid 0x1234 --data '01 02 03 04'\n"
        "  devcmd cmd --serial pts/3 --baud 115200 --vcid 0x1234 --data-file body.bin\n"
        "  devcmd cmd --udp 192.168.0.10:50100 --remote 0102030405060708 --vcid 0x10 --data 00000000\n"
        "  devcmd cmd --udp 10.0.0.1:50100 --mac 02:00:00:00:00:01 --mac 02:00:00:00:00:02 --vcid 0x10 "
        "--data 00000000");
    sub->callback([&, o] { run = [&, o] { return RunSend(g, *o); }; });
}

}  // namespace devcmd::tool
