#include "tools/route_options.h"

#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "tools/library_surface.h"
#include "tools/parse.h"
#include "tools/platform.h"

namespace devcmd::tool {

void AddRouteOptions(CLI::App& app, RouteOptions& o) {
    const std::string group = "Device";
    auto* udp = app.add_option("--udp", o.udp, "The device over UDP, IP:PORT")->group(group);
    auto* serial =
        app.add_option("--serial", o.serial,
                       "The device on a serial port (COMn, pts/N, /dev/ttyUSB0, /dev/serial/by-id/...)")
            ->group(group);
    udp->excludes(serial);
    app.add_option("--local", o.local, "Local IPv4 address to send from, IP[:PORT] (UDP)")
        ->group(group)
        ->needs(udp);
    app.add_option("--remote", o.remote,
                   "Relay through the attached device to this remote device (16 hex digits)")
        ->group(group);
    auto* mac = app.add_option("--mac", o.macs,
                               "Hardware address of one of many devices sharing the --udp address; repeat it")
                    ->group(group)
                    ->allow_extra_args(false);
    auto* macFile =
        app.add_option("--mac-file", o.macFile, "File of hardware addresses, one a line")->group(group);
    mac->needs(udp);
    macFile->needs(udp);

    // The line settings belong to a serial port: given with --udp they would
    // be ignored, and whoever gave them meant something else (ResolveTarget).
    const std::string line = "Serial line";
    o.lineOptions.clear();
    o.lineOptions.push_back(app.add_option("--baud", o.baud, "Line speed in bits per second")
                                ->group(line)
                                ->capture_default_str());
    o.lineOptions.push_back(
        app.add_option("--bits", o.bits, "Data bits, 7 or 8")->group(line)->capture_default_str());
    o.lineOptions.push_back(app.add_option("--parity", o.parity, "NO, EVEN or ODD")
                                ->group(line)
                                ->capture_default_str()
                                ->transform(CLI::IsMember({"NO", "EVEN", "ODD"}, CLI::ignore_case)));
    o.lineOptions.push_back(app.add_option("--stop", o.stop, "Stop bits, ONE or TWO")
                                ->group(line)
                                ->capture_default_str()
                                ->transform(CLI::IsMember({"ONE", "TWO"}, CLI::ignore_case)));
    app.add_flag("--console-ok", o.consoleOk,
                 "Use the serial port even when it is the system console (listed in /proc/consoles)")
        ->group(line);

    const std::string timing = "Timing";
    app.add_option("--retry", o.retry, "Further attempts after the first")
        ->group(timing)
        ->capture_default_str();
    app.add_option("--timeout", o.timeout, "Wait of one attempt, milliseconds")
        ->group(timing)
        ->capture_default_str();
}

// Besides converting the name, this can add an alias to the process's table, so it is more than a
// check.
std::optional<std::string> SerialPortName(const std::string& text, std::string* why) {
    std::string name = text;
    if (name.rfind("/dev/", 0) == 0) name = name.substr(5);
    const auto fail = [&](const std::string& reason) -> std::optional<std::string> {
        if (why) *why = "serial port '" + text + "' " + reason;
        return std::nullopt;
    };
    if (name.empty()) return fail("names no device");
    // The strict comparison leaves a byte for the closing zero. "/dev/ttyUSB0" becomes "ttyUSB0",
    // whose 7 characters just fit; "ttyUSB10" has 8 and goes on to the alias.
    if (name.size() < sizeof(SerialParam{}.port)) return name;
    // A /dev path too long for the port field (a /dev/serial/by-id/...
    // link, /dev/ttyUSB10) reaches the library as an alias of its own.
    if (text.rfind("/dev/", 0) != 0)
        return fail("is not a port name: give COMn, a name under /dev of at most " +
                    std::to_string(sizeof(SerialParam{}.port) - 1) +
                    " characters (ttyUSB0, pts/3) or a whole /dev path; 'devcmd ports' lists the ports");
    const std::string& path = text;
    if (path.size() > lib::kMaxAliasTarget) return fail("is too long");
    // The alias is made for the whole path as typed, not for the shortened name; 0 means that none
    // was given.
    const int n = lib::AddProcessAlias(path.c_str());
    if (n == 0) return fail("cannot be given a COMn alias (no free number, or not a /dev path)");
    return "COM" + std::to_string(n);
}

namespace {

// The number of a "COMn" word (any number of digits), -1 for other names.
long ComNumber(const std::string& name) {
    if (name.size() <= 3 || name.compare(0, 3, "COM") != 0 ||
        name.find_first_not_of("0123456789", 3) != std::string::npos || name.size() > 12)
        return -1;
    return std::strtol(name.c_str() + 3, nullptr, 10);
}

using platform::PortConsole;
using platform::PortDevicePath;

}  // namespace

std::string ConsoleNamed(std::string_view consoles, unsigned maj, unsigned min) {
    size_t at = 0;
    while (at < consoles.size()) {
        size_t end = consoles.find('\n', at);
        if (end == std::string_view::npos) end = consoles.size();
        const std::string_view line = consoles.substr(at, end - at);
        at = end + 1;
        // The device number is the last word of the line, the name the first.
        const size_t last = line.find_last_not_of(" \t");
        if (last == std::string_view::npos) continue;
        const size_t wordStart = line.find_last_of(" \t", last);
        const std::string word(line.substr(wordStart == std::string_view::npos ? 0 : wordStart + 1,
                                           last - (wordStart == std::string_view::npos ? 0 : wordStart)));
        unsigned a = 0, b = 0;
        char extra = 0;
        if (std::sscanf(word.c_str(), "%u:%u%c", &a, &b, &extra) != 2 || a != maj || b != min) continue;
        const size_t nameEnd = line.find_first_of(" \t");
        return std::string(line.substr(0, nameEnd));
    }
    return {};
}

bool SerialPortExists(const std::string& name, std::string* why, const std::string& given) {
    const std::string shown = given.empty() ? name : given;
    const std::string path = PortDevicePath(name);
    struct stat st {};
    if (path.empty()) return true;
    if (stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return true;  // the library tells what is wrong
        if (why)
            *why = "no serial port " + shown + " on this host (" + (shown == path ? "it" : path) +
                   " does not exist); 'devcmd ports' lists the serial ports, a pseudo-terminal is pts/N";
        return false;
    }
    // A folder or a plain file is no port whatever the permissions; other
    // kinds of device files the library tries, and says why they fail.
    if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) {
        if (why)
            *why = "serial port '" + shown + "' is " + (shown == path ? "" : path + ", ") + "a " +
                   (S_ISDIR(st.st_mode) ? "directory" : "plain file") +
                   ", not a serial device; 'devcmd ports' lists the serial ports, a pseudo-terminal is "
                   "pts/N";
        return false;
    }
    return true;
}

std::optional<Target> ResolveTarget(const RouteOptions& o, std::string* why, bool* localFailure) {
    if (localFailure) *localFailure = false;
    auto fail = [&](std::string text) -> std::optional<Target> {
        if (why) *why = std::move(text);
        return std::nullopt;
    };
    Target t;
    if (o.udp.empty() && o.serial.empty())
        return fail("say where the device is: --udp IP:PORT or --serial PORT");
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    if (o.retry < 0 || o.retry > kMax)
        return fail("--retry " + std::to_string(o.retry) + ": further attempts are 0 to " +
                    std::to_string(kMax));
    if (o.timeout < 1 || o.timeout > kMax)
        return fail("--timeout " + std::to_string(o.timeout) + ": the wait of one attempt is 1 to " +
                    std::to_string(kMax) + " ms");
    if (!o.udp.empty()) {
        for (const CLI::Option* line : o.lineOptions) {
            if (line->count() > 0)
                return fail(
                    line->get_name() +
                    " sets the line of a serial port; it does not go with --udp (did you mean --serial?)");
        }
        t.kind = Target::Kind::kUdp;
        std::string reason;
        auto ep = ParseEndpoint(o.udp, true, &reason);
        if (!ep) return fail("--udp: " + reason);
        if (ep->port == 0)
            return fail("--udp " + o.udp + ": port 0 reaches no device; give its port (1..65535)");
        std::snprintf(t.ether.remoteIp, sizeof t.ether.remoteIp, "%s", ep->ip.c_str());
        t.ether.remotePort = ep->port;
        if (!o.local.empty()) {
            auto lp = ParseEndpoint(o.local, false, &reason);
            if (!lp) return fail("--local: " + reason);
            if (!IsHostAddress(lp->ip))
                return fail("--local " + o.local + ": " + lp->ip +
                            " is not an address of this host; 'devcmd addrs' lists them");
            std::snprintf(t.ether.localIp, sizeof t.ether.localIp, "%s", lp->ip.c_str());
            t.ether.localPort = lp->port;
        }
    } else {
        t.kind = Target::Kind::kSerial;
        std::string reason;
        if (const long com = ComNumber(o.serial); com == 0 || com > 255)
            return fail("serial port '" + o.serial +
                        "': COM ports are COM1 to COM255; 'devcmd ports' lists them");
        auto name = SerialPortName(o.serial, &reason);
        if (!name) return fail(reason);
        if (o.baud < 1 || o.baud > 4000000)
            return fail("--baud " + std::to_string(o.baud) +
                        ": the line speed is 1..4000000 bits per second");
        if (o.bits != 7 && o.bits != 8)
            return fail("--bits " + std::to_string(o.bits) + ": data bits are 7 or 8");
        if (!SerialPortExists(*name, &reason, o.serial)) return fail(reason);
        // Commands written to the console land in the kernel's log output and
        // in whatever reads it; the library's own list (ChkSerial) leaves
        // consoles out for the same reason.
        if (const std::string console = PortConsole(*name); !console.empty() && !o.consoleOk) {
            const std::string path = PortDevicePath(*name);
            return fail("serial port " + o.serial +
                        (path.empty() || path == o.serial ? "" : " (" + path + ")") +
                        " is the system console (" + console +
                        "): a command sent there goes to the console; give --console-ok to "
                        "use it anyway");
        }
        std::snprintf(t.serial.port, sizeof t.serial.port, "%s", name->c_str());
        if (name->rfind("COM", 0) == 0 && o.serial.rfind("COM", 0) != 0) t.serialPath = o.serial;
        t.serial.baudRate = o.baud;
        t.serial.byteSize = o.bits;
        std::snprintf(t.serial.parity, sizeof t.serial.parity, "%s", o.parity.c_str());
        std::snprintf(t.serial.stopBits, sizeof t.serial.stopBits, "%s", o.stop.c_str());
    }
    if (!o.remote.empty()) {
        std::string reason;
        auto addr = ParseRemoteAddr(o.remote, &reason);
        if (!addr) return fail("--remote: " + reason);
        t.relayed = true;
        std::memcpy(t.remote.addr, addr->data(), 8);
    }
    for (const std::string& m : o.macs) {
        std::string reason;
        auto mac = ParseMac(m, &reason);
        if (!mac) return fail("--mac: " + reason);
        t.macs.push_back(*mac);
    }
    if (!o.macFile.empty()) {
        std::string reason;
        bool namedWrong = false;
        auto bytes = ReadFileBytes(o.macFile, &reason, &namedWrong);
        if (!bytes) {
            if (localFailure) *localFailure = !namedWrong;
            return fail("--mac-file: " + reason);
        }
        auto list = ParseMacList(
            std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), &reason);
        if (!list) return fail("--mac-file " + o.macFile + ": " + reason);
        if (list->empty()) return fail("--mac-file " + o.macFile + ": no hardware address in it");
        t.macs.insert(t.macs.end(), list->begin(), list->end());
    }
    if (t.Parallel() && t.relayed)
        return fail("--remote and --mac do not go together: relays reach one device");
    if (t.Parallel() && t.kind != Target::Kind::kUdp) return fail("--mac needs --udp");
    if (t.macs.size() > 2048) return fail("at most 2048 devices at once");
    return t;
}

std::string FixedLocalPortWarning(const Target& t, bool upload) {
    if (t.kind != Target::Kind::kUdp || t.ether.localIp[0] == '\0' || t.ether.localPort == 0) return {};
    const std::string port = "--local names port " + std::to_string(t.ether.localPort);
    if (t.macs.size() > 1)
        return port + " for " + std::to_string(t.macs.size()) +
               " devices sharing one address: their answers could not be told apart on one port, so the "
               "library refuses it (90053); leave the port out";
    if (!upload && !t.Parallel()) return {};
    return port + ": a late answer to one " + (upload ? "chunk" : "exchange") +
           " can be taken for the next " + (upload ? "chunk's" : "one's") +
           " (nothing in an answer tells them apart); leave the port out to " +
           "give every exchange a port of its own";
}

bool IsHostAddress(const std::string& ip) {
    // 0.0.0.0 binds to every address; the others must belong to the host.
    if (ip == "0.0.0.0") return true;
    // Each entry has 16 bytes, enough for the longest dotted IPv4 address, 15 characters, and its
    // closing zero.
    char list[16][16] = {};
    const int n = ChkEther(list);
    if (n <= 0) return true;  // the tool cannot tell: the library decides
    // The loop stops at the size of the array even if the count is larger, and strnlen() keeps the
    // reading inside an entry that has no closing zero.
    for (int i = 0; i < n && i < 16; ++i) {
        if (ip == std::string(list[i], strnlen(list[i], 16))) return true;
    }
    return false;
}

namespace {

std::string NoRouteHint(const Target& t) {
    return "network unreachable: this host has no route to " + std::string(t.ether.remoteIp) + " ('" +
           platform::RouteListCommand() + "' shows the routes; --local picks the address to send from)";
}

}  // namespace

bool MayChangeArpTable() {
    return platform::MayChangeArpTable();
}

int RefuseSteeringWithoutRight(const Target& t, bool json, Json& doc, const std::string& what) {
    if (!t.Parallel() || MayChangeArpTable()) return kExitOk;
    const ErrorInfo e{
        EPERM, "steering needs CAP_NET_ADMIN",
        "steering many devices behind one address needs CAP_NET_ADMIN (run as root): without "
        "it every datagram would go to whichever device the host's ARP found; nothing was sent"};
    doc.Set("ok", false);
    doc.Set("error", ErrorJson(e));
    if (json) PrintJson(doc);
    PrintError(what + " " + t.Describe(), e);
    return kExitLocal;
}

std::string ArpFailureHint(int32_t code) {
    if (platform::IsPermissionDenied(code)) return "changing the ARP table needs CAP_NET_ADMIN (run as root)";
    return {};
}

int32_t MaxBodyLength(const Target& t) {
    // The relay's envelope and the inner frame's header take 48 of the 1440
    // bytes a command body may have.
    return t.relayed ? 1392 : 1440;
}

std::string ExplainFailure(const ErrorInfo& e, const Target& t) {
    const std::string where = t.kind == Target::Kind::kUdp
                                  ? std::string(t.ether.remoteIp) + ":" + std::to_string(t.ether.remotePort)
                                  : std::string(t.serial.port);
    const auto startsWith = [&](const char* prefix) { return e.message.rfind(prefix, 0) == 0; };
    if (t.kind == Target::Kind::kUdp && platform::IsConnectionRefused(e.code))
        return "connection refused: no device answers on " + where;
    if (t.kind == Target::Kind::kUdp && platform::IsNetworkUnreachable(e.code)) return NoRouteHint(t);
    if (t.kind == Target::Kind::kUdp && startsWith("Ether Send Error")) {
        if (t.ether.localIp[0] && !IsHostAddress(t.ether.localIp))
            return "the local address " + std::string(t.ether.localIp) +
                   " is not an address of this host ('devcmd addrs' lists them)";
        if (platform::LocalPortInUse(t.ether.localIp, t.ether.localPort))
            return "the local port " + std::to_string(t.ether.localPort) + " on " +
                   (t.ether.localIp[0] ? t.ether.localIp : "this host") + " is in use by another program";
        if (platform::NoRouteTo(t.ether.remoteIp, t.ether.remotePort)) return NoRouteHint(t);
        return "the host could not send to " + where;
    }
    if (t.kind == Target::Kind::kSerial && e.code == kErrComNotAvailable)
        return "cannot open the serial port " + where +
               " (not there, in use, or no permission); 'devcmd ports' lists the serial ports";
    if (t.relayed && e.code == kErrRemoteStatus) {
        char text[96];
        std::snprintf(text, sizeof text, "the relay refused to forward the command: relay status 0x%02x",
                      t.remote.status);
        return text;
    }
    if (e.code == kErrNoResponse) return "no answer from " + where;
    return {};
}

std::string ComDeviceOf(const std::string& name) {
    const int n = lib::ParseComName(name.c_str(), name.size());
    if (n == 0) return {};
    char path[lib::kMaxAliasTarget + 1] = {};
    // An alias is looked up before the platform's own device for the number, so it wins where both
    // exist.
    if (lib::FindAlias(n, path)) return path;
    if (!lib::ComDevicePath(n, path)) return {};
    return path;
}

std::string Target::Describe() const {
    std::string s;
    if (kind == Kind::kUdp) {
        s = "udp " + std::string(ether.remoteIp) + ":" + std::to_string(ether.remotePort);
        if (ether.localIp[0]) {
            s += " from " + std::string(ether.localIp);
            if (ether.localPort != 0) s += ":" + std::to_string(ether.localPort);
        }
    } else {
        s = "serial " + std::string(serial.port);
        if (!serialPath.empty()) s += " (" + serialPath + ")";
    }
    if (relayed) s += " via relay to " + HexString(remote.addr, 8);
    if (Parallel()) s += " (" + std::to_string(macs.size()) + " devices)";
    return s;
}

Json Target::ToJson() const {
    Json j = Json::MakeObject();
    if (kind == Kind::kUdp) {
        j.Set("carrier", "udp");
        // "port" is the port number here but the device name for a serial target, so a reader has
        // to look at "carrier" first.
        j.Set("ip", ether.remoteIp);
        j.Set("port", ether.remotePort);
        if (ether.localIp[0]) {
            j.Set("localIp", ether.localIp);
            j.Set("localPort", ether.localPort);
        }
    } else {
        j.Set("carrier", "serial");
        j.Set("port", serial.port);
        if (!serialPath.empty()) j.Set("path", serialPath);
        j.Set("baud", serial.baudRate);
        j.Set("bits", serial.byteSize);
        j.Set("parity", serial.parity);
        j.Set("stop", serial.stopBits);
    }
    if (relayed) j.Set("remote", HexString(remote.addr, 8));
    if (Parallel()) {
        Json macs = Json::MakeArray();
        // The local array hides the member of the same name, hence this->macs.
        for (const auto& m : this->macs) macs.Push(FormatMac(m));
        j.Set("macs", std::move(macs));
    }
    return j;
}

}  // namespace devcmd::tool
