// The options that name where a command or an upload goes, shared by the
// `cmd` and `firmup` subcommands, and their translation into the library's
// records.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "devcmd.h"
#include "tools/json.h"
#include "tools/report.h"
#include "tools/route.h"

namespace CLI {
class App;
}

namespace devcmd::tool {

struct RouteOptions {
    std::string udp;     // IP:PORT of the device (or of the attached device)
    std::string local;   // IP[:PORT] to bind to
    std::string serial;  // port name
    int baud = 115200;
    int bits = 8;
    std::string parity = "NO";
    std::string stop = "ONE";
    int retry = 2;
    int timeout = 1000;
    std::string remote;             // 16 hex digits: relay to this remote device
    std::vector<std::string> macs;  // many devices sharing the UDP address
    std::string macFile;
};

// Adds --udp, --local, --serial, --baud, --bits, --parity, --stop, --retry,
// --timeout, --remote, --mac and --mac-file to app.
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
// device file does not exist.
bool SerialPortExists(const std::string& name, std::string* why);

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
// connection, a local address or port the host cannot use, a port that
// cannot be opened, the relay's status.
std::string ExplainFailure(const ErrorInfo& e, const Target& t);

// The device a "COMn" name opens on this platform, its alias's target where
// it has one ("" for other names).
std::string ComDeviceOf(const std::string& name);

}  // namespace devcmd::tool
