// The options that name where a command or an upload goes, shared by the
// `cmd` and `firmup` subcommands, and their translation into the library's
// records.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devcmd.h"
#include "host/route.h"
#include "tools/json.h"
#include "tools/report.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace devcmd::tool {

// Where a command goes (host/route.h), as the tool names it.
using host::Dispatch;
using host::Exchange;
using host::ManyRequest;
using host::Route;

struct RouteOptions {
    std::string udp;     // IP:PORT of the device (or of the attached device)
    std::string local;   // IP[:PORT] to bind to
    std::string serial;  // port name
    int baud = 115200;
    int bits = 8;
    std::string parity = "NO";
    std::string stop = "ONE";
    // Wider than the records' 32-bit fields, so that a value past them is
    // told as out of range rather than as no number.
    int64_t retry = 2;
    int64_t timeout = 1000;
    std::string remote;             // 16 hex digits: relay to this remote device
    std::vector<std::string> macs;  // many devices sharing the UDP address
    std::string macFile;
    bool consoleOk = false;  // use a serial port even when it is the system console
    // --baud, --bits, --parity, --stop as added: whether they were given.
    std::vector<const CLI::Option*> lineOptions;
};

// Adds --udp, --local, --serial, --baud, --bits, --parity, --stop,
// --console-ok, --retry, --timeout, --remote, --mac and --mac-file to app.
void AddRouteOptions(CLI::App& app, RouteOptions& o);

// Where the tool sends: the route the library takes, and how the command
// line named it.
struct Target : Route {
    std::string serialPath;  // the path given, where serial.port is its alias

    // "udp 127.0.0.1:50100", "serial pts/3", plus " via relay to 0102...".
    std::string Describe() const;
    Json ToJson() const;
};

// Checks the combination and every value the command line can judge (ranges,
// a port that does not exist, a local address the host does not have);
// nullopt with a reason in *why. *localFailure (when given) is set when the
// reason is a file that is there but cannot be read, not the command line.
std::optional<Target> ResolveTarget(const RouteOptions& o, std::string* why, bool* localFailure = nullptr);

// What a fixed local port (--local IP:PORT) costs where the library cannot
// keep answers apart on it: an upload, whose late answer to one chunk can be
// taken for the next chunk's, and devices sharing an address, which the
// library refuses on one port when there are more than one. "" where none of
// that applies. The tool prints it as a warning; it changes no exit status.
std::string FixedLocalPortWarning(const Target& t, bool upload);

// False (with the reason) when a port name plainly names no device: its
// device file does not exist, or is a directory or a plain file. `given` is
// the name as the user gave it, for the message ("" when it is `name`).
bool SerialPortExists(const std::string& name, std::string* why, const std::string& given = "");

// True when `ip` is one of the host's IPv4 addresses (or the tool cannot
// list them).
bool IsHostAddress(const std::string& ip);

// The name SerialParam.port takes for a path or a name: "/dev/pts/3" becomes
// "pts/3"; a /dev path too long for the record's 7 characters becomes a
// "COMn" alias of this process (serial/aliases.h). nullopt when the path is
// not under /dev/ or no alias can be given.
std::optional<std::string> SerialPortName(const std::string& text, std::string* why);

// What a failure of an operation with this target means, in words that
// name the target ("" when the library's message says it all): a refused
// connection, an address the host has no route to, a local address or port
// the host cannot use, a port that cannot be opened, the relay's status.
std::string ExplainFailure(const ErrorInfo& e, const Target& t);

// Whether this process may change the host's ARP table (CAP_NET_ADMIN in
// its effective set), which steering many devices behind one address needs.
bool MayChangeArpTable();

// Without that right a steered exchange cannot reach its devices: every
// datagram would go to whichever device the host's own ARP found, and its
// answers would pass for the others'. Refused before anything is sent:
// prints the reason (and with --json the document `doc` with it) and
// returns kExitLocal; returns kExitOk when the route needs no steering or
// may steer.
int RefuseSteeringWithoutRight(const Target& t, bool json, Json& doc, const std::string& what);

// The hint for a failure to change the ARP table with this code ("" when the
// code says nothing more than the message).
std::string ArpFailureHint(int32_t code);

// The longest command body for this target: relayed bodies carry the relay's
// envelope inside the same frame.
int32_t MaxBodyLength(const Target& t);

// The device a "COMn" name opens on this platform, its alias's target where
// it has one ("" for other names).
std::string ComDeviceOf(const std::string& name);

// The console that the device numbered major:minor is, from the text of
// /proc/consoles (lines such as "ttyS0  -W- (EC p a)    4:64"): its name,
// or "" when the device is none of them.
std::string ConsoleNamed(std::string_view consoles, unsigned major, unsigned minor);

}  // namespace devcmd::tool
