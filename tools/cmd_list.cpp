// devcmd ports, devcmd addrs, devcmd arp: the host helpers.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "tools/commands.h"
#include "tools/library_surface.h"
#include "tools/parse.h"
#include "tools/platform.h"
#include "tools/report.h"
#include "tools/route_options.h"

namespace devcmd::tool {

namespace {

// One alias in effect, with what its target is now.
struct AliasInfo {
    std::string name;
    // The text as the ports file gives it. JudgeTarget reads it but does not change it, so the
    // output can show both the name that was written and, in device, where it leads today.
    std::string target;
    std::string file;
    int line = 0;
    std::string device;   // where the target leads
    std::string problem;  // why UART_Init would refuse it; empty: usable
};
struct IgnoredLine {
    std::string file;
    int line = 0;
    std::string problem;
};

// What UART_Init will make of an alias's target, as far as the tool can
// tell without opening it.
void JudgeTarget(AliasInfo* a) {
    platform::JudgeAliasTarget(a->target, &a->device, &a->problem);
}

void CollectAliases(std::vector<AliasInfo>* aliases, std::vector<IgnoredLine>* ignored) {
    auto sources = std::make_unique<lib::AliasSources>();
    lib::LoadAliasSources(sources.get());
    bool taken[256] = {};
    // The environment's file first: where both name a port, it wins.
    for (const lib::AliasFile* f : {&sources->env, &sources->system}) {
        if (f->tooLarge)
            ignored->push_back({f->path, 0, "larger than " + std::to_string(lib::kMaxAliasFile) + " bytes"});
        if (f->notPlain) ignored->push_back({f->path, 0, "not a regular file"});
        lib::ForEachAliasLine(*f, [&](const lib::AliasLine& line) {
            if (line.issue != lib::AliasIssue::kNone) {
                ignored->push_back({f->path, line.lineNo, lib::AliasIssueText(line.issue)});
                return;
            }
            if (taken[line.com]) return;
            taken[line.com] = true;
            AliasInfo a;
            a.name = "COM" + std::to_string(line.com);
            a.target.assign(line.target, line.targetLen);
            a.file = f->path;
            a.line = line.lineNo;
            JudgeTarget(&a);
            aliases->push_back(std::move(a));
        });
    }
    std::sort(aliases->begin(), aliases->end(), [](const AliasInfo& x, const AliasInfo& y) {
        return std::atoi(x.name.c_str() + 3) < std::atoi(y.name.c_str() + 3);
    });
}

int RunPorts(const Globals& g) {
    // ChkSerial writes up to 255 slots of 7 bytes.
    char list[255 * 7 + 1] = {};
    const int n = ChkSerial(list);
    std::vector<std::string> names;
    // Name i starts at byte 7 * i, the third one at byte 14. The length is bounded by the slot, so
    // a name that filled all 7 bytes would not run on into the next.
    for (int i = 0; i < n && i < 255; ++i) names.emplace_back(list + 7 * i, strnlen(list + 7 * i, 7));
    std::vector<AliasInfo> aliases;
    std::vector<IgnoredLine> ignored;
    CollectAliases(&aliases, &ignored);
    if (g.json) {
        Json doc = Json::MakeObject();
        doc.Set("command", "ports");
        doc.Set("ok", true);
        doc.Set("count", n);
        Json ports = Json::MakeArray();
        for (const std::string& name : names) {
            Json p = Json::MakeObject();
            p.Set("name", name);
            p.Set("device", ComDeviceOf(name));
            ports.Push(std::move(p));
        }
        doc.Set("ports", std::move(ports));
        Json al = Json::MakeArray();
        for (const AliasInfo& a : aliases) {
            Json j = Json::MakeObject();
            j.Set("name", a.name);
            j.Set("target", a.target);
            j.Set("device", a.device);
            j.Set("usable", a.problem.empty());
            if (!a.problem.empty()) j.Set("problem", a.problem);
            j.Set("file", a.file);
            j.Set("line", a.line);
            al.Push(std::move(j));
        }
        doc.Set("aliases", std::move(al));
        Json ig = Json::MakeArray();
        for (const IgnoredLine& l : ignored) {
            Json j = Json::MakeObject();
            j.Set("file", l.file);
            j.Set("line", l.line);
            j.Set("problem", l.problem);
            ig.Push(std::move(j));
        }
        doc.Set("ignored", std::move(ig));
        PrintJson(doc);
        return kExitOk;
    }
    if (names.empty()) {
        std::printf("no serial ports (a pseudo-terminal is named by its path, e.g. --serial pts/3)\n");
    } else {
        for (const std::string& name : names)
            std::printf("%-7s %s\n", name.c_str(), ComDeviceOf(name).c_str());
    }
    if (!aliases.empty()) std::printf("aliases:\n");
    for (const AliasInfo& a : aliases) {
        if (a.problem.empty()) {
            std::printf("%-7s %s -> %s\n", a.name.c_str(), a.target.c_str(), a.device.c_str());
        } else {
            std::printf("%-7s %s (unusable: %s)\n", a.name.c_str(), a.target.c_str(), a.problem.c_str());
        }
    }
    for (const IgnoredLine& l : ignored)
        std::printf("ignored %s:%d: %s\n", l.file.c_str(), l.line, l.problem.c_str());
    return kExitOk;
}

int RunAddrs(const Globals& g) {
    char list[16][16] = {};
    // ChkEther gives 0 both for a host without addresses and on a failure;
    // the listing's own result tells them apart.
    const lib::HostAddresses listed = lib::ListHostAddresses(&list[0][0]);
    const int n = listed.count;
    const bool failed = listed.code != 0;
    Json doc = Json::MakeObject();
    doc.Set("command", "addrs");
    doc.Set("ok", !failed);
    if (failed) {
        const ErrorInfo e{listed.code, GetErr()};
        if (g.json) {
            doc.Set("error", ErrorJson(e));
            PrintJson(doc);
        }
        PrintError("cannot list the IPv4 addresses", e);
        return kExitFailed;
    }
    if (g.json) {
        Json addrs = Json::MakeArray();
        for (int i = 0; i < n && i < 16; ++i) addrs.Push(std::string(list[i], strnlen(list[i], 16)));
        doc.Set("count", n);
        doc.Set("addrs", std::move(addrs));
        PrintJson(doc);
    } else if (n == 0) {
        std::printf("no IPv4 addresses\n");
    } else {
        for (int i = 0; i < n && i < 16; ++i) std::printf("%.16s\n", list[i]);
    }
    return kExitOk;
}

struct ArpOptions {
    std::string ip;
    std::string mac;
};

int ReportArp(const Globals& g, const char* what, const std::string& ip, const std::string& mac, int ok) {
    Json doc = Json::MakeObject();
    doc.Set("command", what);
    doc.Set("ip", ip);
    if (!mac.empty()) doc.Set("mac", mac);
    doc.Set("ok", ok == 1);
    if (ok != 1) {
        const int32_t code = lib::LastErrCode();
        const ErrorInfo e{code, GetErr(), ArpFailureHint(code)};
        doc.Set("error", ErrorJson(e));
        if (g.json) PrintJson(doc);
        PrintError(std::string(what) + " " + ip, e);
        return kExitFailed;
    }
    if (g.json) {
        PrintJson(doc);
    } else if (mac.empty()) {
        std::printf("cleared the entries for %s on every adapter\n", ip.c_str());
    } else {
        std::printf("%s now points at %s on every adapter (static entry)\n", ip.c_str(), mac.c_str());
    }
    return kExitOk;
}

// The helpers take any text the dotted-quad parser takes, and that parser
// reads a text that is not an address as 255.255.255.255: the tool asks for
// a real dotted address before it touches the host's neighbour table.
bool CheckArpIp(const char* what, const std::string& ip) {
    if (IsDottedIpv4(ip)) return true;
    UsageError(std::string(what) + ": '" + ip + "' is not a dotted IPv4 address");
    return false;
}

int RunArpSet(const Globals& g, const ArpOptions& o) {
    if (!CheckArpIp("arp set", o.ip)) return kExitUsage;
    std::string why;
    auto mac = ParseMac(o.mac, &why);
    if (!mac) return UsageError("arp set: " + why);
    MacAddr m;
    std::memcpy(m.addr, mac->data(), 6);
    const int ok = SetARP(o.ip.c_str(), &m);
    return ReportArp(g, "arp set", o.ip, FormatMac(*mac), ok);
}

int RunArpClear(const Globals& g, const ArpOptions& o) {
    if (!CheckArpIp("arp clear", o.ip)) return kExitUsage;
    const int ok = ClrARP(o.ip.c_str());
    return ReportArp(g, "arp clear", o.ip, "", ok);
}

std::string IpText(uint32_t addr) {
    const auto* b = reinterpret_cast<const unsigned char*>(&addr);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

std::string UtcText(long long seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    char text[32] = "?";
    if (platform::UtcTime(t, &tm)) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

using platform::ProcessExists;

// The records of the lock folder: exchanges steering now, and what killed
// hosts left. Returns how many left ones belong to this namespace.
int ShowSteeringRecords(const Globals& g, const char* what, int cleared) {
    Json doc = Json::MakeObject();
    doc.Set("command", what);
    if (cleared >= 0) doc.Set("cleared", cleared);
    Json records = Json::MakeArray();
    int leftHere = 0;
    std::vector<std::string> lines;
    lib::ForEachSteeringRecord([&](const lib::SteeringRecord& r) {
        const bool alive = ProcessExists(r.pid);
        if (!r.live && r.here) ++leftHere;
        Json one = Json::MakeObject();
        one.Set("ip", IpText(r.addr));
        one.Set("namespace", std::to_string(r.ns));
        one.Set("here", r.here);
        one.Set("pid", static_cast<int64_t>(r.pid));
        one.Set("pid_running", alive);
        one.Set("since", UtcText(r.since));
        one.Set("state", r.live ? "steering" : "left");
        records.Push(std::move(one));
        char line[256];
        std::snprintf(line, sizeof line, "%-15s %s by pid %lld%s since %s, %s\n", IpText(r.addr).c_str(),
                      r.live ? "steering now" : "left behind", r.pid, alive ? "" : " (gone)",
                      UtcText(r.since).c_str(),
                      r.here ? "this namespace" : ("namespace " + std::to_string(r.ns)).c_str());
        lines.push_back(line);
    });
    doc.Set("records", std::move(records));
    if (g.json) {
        PrintJson(doc);
        return leftHere;
    }
    if (cleared >= 0) std::printf("cleared the entries of %d address(es) left by killed hosts\n", cleared);
    if (lines.empty() && cleared < 0) std::printf("no steering records\n");
    for (const std::string& line : lines) std::fputs(line.c_str(), stdout);
    return leftHere;
}

int RunArpLeftovers(const Globals& g) {
    (void)ShowSteeringRecords(g, "arp leftovers", -1);
    return kExitOk;
}

// What the next parallel exchange in this namespace would clear, at once.
int RunArpClearLeftovers(const Globals& g) {
    lib::ArpSteering steering;
    const int cleared = lib::ClearSteeringLeftovers(steering);
    const int left = ShowSteeringRecords(g, "arp clear-leftovers", cleared);
    if (left == 0) return kExitOk;
    if (!g.json)
        std::fprintf(stderr, "devcmd: arp clear-leftovers: %d left entries could not be cleared\n", left);
    return kExitFailed;
}

}  // namespace

void AddListCommands(CLI::App& app, const Globals& g, Runner& run) {
    // The callbacks run while the command line is parsed and only store the job in run; the work
    // starts when the caller invokes it. They hold g and run by reference, so both must outlive
    // the parsing and the job.
    auto* ports = app.add_subcommand(
        "ports",
        "List the serial ports of this host and the COMn aliases (/etc/devcmd/ports, $DEVCMD_PORTS)");
    ports->callback([&] { run = [&] { return RunPorts(g); }; });
    auto* addrs = app.add_subcommand("addrs", "List the IPv4 addresses of this host (for --local)");
    addrs->callback([&] { run = [&] { return RunAddrs(g); }; });
}

void AddArpCommand(CLI::App& app, const Globals& g, Runner& run) {
    auto* arp = app.add_subcommand(
        "arp", "Set or clear a static ARP entry on every adapter, or what killed hosts left (needs root)");
    arp->require_subcommand(1);
    auto o = std::make_shared<ArpOptions>();
    auto* set = arp->add_subcommand("set", "Point IP at MAC with a static entry");
    set->add_option("ip", o->ip, "IPv4 address")->required();
    set->add_option("mac", o->mac, "Hardware address, aa:bb:cc:dd:ee:ff")->required();
    set->callback([&, o] { run = [&, o] { return RunArpSet(g, *o); }; });
    auto* clear = arp->add_subcommand("clear", "Delete the entries for IP");
    clear->add_option("ip", o->ip, "IPv4 address")->required();
    clear->callback([&, o] { run = [&, o] { return RunArpClear(g, *o); }; });
    auto* leftovers = arp->add_subcommand(
        "leftovers",
        "Show the steering records: exchanges steering now, and static entries killed hosts left");
    leftovers->callback([&] { run = [&] { return RunArpLeftovers(g); }; });
    auto* clearLeft = arp->add_subcommand(
        "clear-leftovers",
        "Delete the static entries that killed hosts left in this namespace, and their records");
    clearLeft->callback([&] { run = [&] { return RunArpClearLeftovers(g); }; });
}

}  // namespace devcmd::tool
