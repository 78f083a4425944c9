/*
 * Turns the command line's choice of device into a Target and describes that Target as text or
 * JSON. AddCarrierOptions ties the options to a CarrierOptions, the parser fills it, and
 * ResolveTarget then checks the values and converts them. Failures come back as an empty optional,
 * with the reason in *why when the caller passed one. Resolving a long serial path also registers
 * a COMn alias, so it can change state outside the Target it returns.
 */
#include "tools/carrier.h"

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <cstring>

#include "serial/aliases.h"
#include "serial/port.h"
#include "tools/parse.h"

namespace devcmd::tool {

// The parser keeps references to the fields of o and writes them while parsing, so o must outlive
// the parse and is to be read only afterwards. The defaults shown in the help are whatever o holds
// at this call.
void AddCarrierOptions(CLI::App& app, CarrierOptions& o) {
    const std::string carrier = "Device";
    auto* udp = app.add_option("--udp", o.udp, "The device over UDP, IP:PORT")->group(carrier);
    auto* serial =
        app.add_option("--serial", o.serial,
                       "The device on a serial port (COMn, pts/N, /dev/ttyUSB0, /dev/serial/by-id/...)")
            ->group(carrier);
    udp->excludes(serial);
    app.add_option("--local", o.local, "Local IPv4 address to send from, IP[:PORT] (UDP)")
        ->group(carrier)
        ->needs(udp);
    app.add_option("--remote", o.remote,
                   "Relay through the attached device to this remote device (16 hex digits)")
        ->group(carrier);
    // Without allow_extra_args(false) a vector option takes several values in a row and could
    // swallow arguments that follow. Here each --mac takes exactly one.
    auto* mac = app.add_option("--mac", o.macs,
                               "Hardware address of one of many devices sharing the --udp address; repeat it")
                    ->group(carrier)
                    ->allow_extra_args(false);
    auto* macFile =
        app.add_option("--mac-file", o.macFile, "File of hardware addresses, one a line")->group(carrier);
    mac->needs(udp);
    macFile->needs(udp);

    const std::string line = "Serial line";
    app.add_option("--baud", o.baud, "Line speed in bits per second")->group(line)->capture_default_str();
    app.add_option("--bits", o.bits, "Data bits, 7 or 8")->group(line)->capture_default_str();
    // The transform stores the spelling from the set, so "even" reaches o.parity as "EVEN" and
    // later code sees upper case only.
    app.add_option("--parity", o.parity, "NO, EVEN or ODD")
        ->group(line)
        ->capture_default_str()
        ->transform(CLI::IsMember({"NO", "EVEN", "ODD"}, CLI::ignore_case));
    app.add_option("--stop", o.stop, "Stop bits, ONE or TWO")
        ->group(line)
        ->capture_default_str()
        ->transform(CLI::IsMember({"ONE", "TWO"}, CLI::ignore_case));

    const std::string timing = "Timing";
    app.add_option("--retry", o.retry, "Further attempts after the first")
        ->group(timing)
        ->capture_default_str();
    app.add_option("--timeout", o.timeout, "Wait of one attempt, milliseconds")
        ->group(timing)
        ->capture_default_str();
}

// Returns the name to put in the port field: the text without a leading /dev/ if that fits,
// otherwise "COM" and the number of a newly requested alias. So "/dev/pts/3" gives "pts/3", with
// no alias.
std::optional<std::string> SerialPortName(const std::string& text, std::string* why) {
    std::string name = text;
    if (name.rfind("/dev/", 0) == 0) name = name.substr(5);
    const auto fail = [&](const std::string& reason) -> std::optional<std::string> {
        if (why) *why = "serial port '" + text + "' " + reason;
        return std::nullopt;
    };
    if (name.empty()) return fail("names no device");
    // Strictly less, because the terminating zero takes one byte of the field.
    if (name.size() < sizeof(SerialParam{}.port)) return name;
    // A /dev path too long for the port field (a /dev/serial/by-id/...
    // link, /dev/ttyUSB10) reaches the library as an alias of its own.
    if (text.rfind("/dev/", 0) != 0)
        return fail("does not fit the port field (at most " + std::to_string(sizeof(SerialParam{}.port) - 1) +
                    " characters after /dev/; a longer name is given as its whole /dev path)");
    // The alias needs the whole path, not the shortened name.
    const std::string& path = text;
    if (path.size() > serial::kMaxAliasTarget) return fail("is too long");
    const int n = serial::AddProcessAlias(path.c_str());
    if (n == 0) return fail("cannot be given a COMn alias (no free number, or not a /dev path)");
    return "COM" + std::to_string(n);
}

// Stops at the first problem, so *why names one fault even if there are several. An alias made on
// the way is not taken back when a later check fails.
std::optional<Target> ResolveTarget(const CarrierOptions& o, std::string* why) {
    auto fail = [&](std::string text) -> std::optional<Target> {
        if (why) *why = std::move(text);
        return std::nullopt;
    };
    Target t;
    if (o.udp.empty() && o.serial.empty())
        return fail("say where the device is: --udp IP:PORT or --serial PORT");
    // If both carriers are filled in, UDP wins; the parser's excludes() keeps that from arising on
    // the command line.
    if (!o.udp.empty()) {
        t.kind = Target::Kind::kUdp;
        std::string reason;
        auto ep = ParseEndpoint(o.udp, true, &reason);
        if (!ep) return fail("--udp: " + reason);
        std::snprintf(t.ether.remoteIp, sizeof t.ether.remoteIp, "%s", ep->ip.c_str());
        t.ether.remotePort = ep->port;
        if (!o.local.empty()) {
            auto lp = ParseEndpoint(o.local, false, &reason);
            if (!lp) return fail("--local: " + reason);
            std::snprintf(t.ether.localIp, sizeof t.ether.localIp, "%s", lp->ip.c_str());
            t.ether.localPort = lp->port;
        }
    } else {
        t.kind = Target::Kind::kSerial;
        std::string reason;
        auto name = SerialPortName(o.serial, &reason);
        if (!name) return fail(reason);
        std::snprintf(t.serial.port, sizeof t.serial.port, "%s", name->c_str());
        // A COMn name that the user did not type that way is kept with the original text, so that
        // Describe and ToJson can show which device it stands for.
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
        // Eight bytes, the 16 hex digits of --remote.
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
        auto bytes = ReadFileBytes(o.macFile, &reason);
        if (!bytes) return fail("--mac-file: " + reason);
        auto list = ParseMacList(
            std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), &reason);
        if (!list) return fail("--mac-file " + o.macFile + ": " + reason);
        // A file without addresses is an error, not the same as leaving --mac-file out.
        if (list->empty()) return fail("--mac-file " + o.macFile + ": no hardware address in it");
        // Addresses from the file follow those from --mac; duplicates are kept.
        t.macs.insert(t.macs.end(), list->begin(), list->end());
    }
    // These checks come last because macs must already hold both sources. The limit counts them
    // together: 48 from --mac and 2001 from the file make 2049, which is refused.
    if (t.Parallel() && t.relayed)
        return fail("--remote and --mac do not go together: relays reach one device");
    if (t.Parallel() && t.kind != Target::Kind::kUdp) return fail("--mac needs --udp");
    if (t.macs.size() > 2048) return fail("at most 2048 devices at once");
    return t;
}

// Asks the alias table first, so an alias takes precedence over the usual device path for that
// number. Returns an empty string if the name is no COM name or has no path.
std::string ComDeviceOf(const std::string& name) {
    const int n = serial::ParseComName(name.c_str(), name.size());
    if (n == 0) return {};
    // One byte more than the longest alias target, for the terminating zero.
    char path[serial::kMaxAliasTarget + 1] = {};
    if (serial::FindAlias(n, path)) return path;
    if (!serial::ComDevicePath(n, path)) return {};
    return path;
}

// One line for people, such as "serial COM5 (/dev/ttyUSB10)" for an aliased port. The local port
// is left out here; ToJson reports it.
std::string Target::Describe() const {
    std::string s;
    if (kind == Kind::kUdp) {
        s = "udp " + std::string(ether.remoteIp) + ":" + std::to_string(ether.remotePort);
        if (ether.localIp[0]) s += " from " + std::string(ether.localIp);
    } else {
        s = "serial " + std::string(serial.port);
        if (!serialPath.empty()) s += " (" + serialPath + ")";
    }
    if (relayed) s += " via relay to " + HexString(remote.addr, 8);
    if (Parallel()) s += " (" + std::to_string(macs.size()) + " devices)";
    return s;
}

// The key "port" depends on the carrier: the remote port number for UDP, the port name for serial.
// Optional keys are left out, not set to null.
Json Target::ToJson() const {
    Json j = Json::MakeObject();
    if (kind == Kind::kUdp) {
        j.Set("carrier", "udp");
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
        // this-> is needed because the local Json array hides the member of the same name.
        for (const auto& m : this->macs) macs.Push(FormatMac(m));
        j.Set("macs", std::move(macs));
    }
    return j;
}

}  // namespace devcmd::tool
