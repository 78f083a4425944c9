// What the tool needs from its host system beyond the library: the console,
// files, the network checks behind its hints, and what a port name leads to.
// One back-end per platform implements it (tools/posix/, tools/win/, picked
// by CMake); the portable files of the tool hold no platform code. Nothing
// here records anything in the library's error state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace devcmd::tool::platform {

// Process set-up before anything else runs: a reader that goes away
// (`devcmd demo | head`) must not kill the tool half-way.
void Init();

// Whether the stream is a terminal (a console), where progress bars are
// drawn in place.
bool IsTerminal(std::FILE* stream);
// Columns of the terminal the stream writes to; 0 when it cannot be told.
int TerminalColumns(std::FILE* stream);
// Makes the terminal take the cursor-movement sequences of the progress
// redraw; false when it cannot (the caller then draws nothing).
bool PrepareRedraw(std::FILE* stream);

// Files, by descriptor. OpenForRead returns the descriptor or -errno; a
// directory is either opened (and then told by LookAt) or refused with
// -EISDIR, as the platform does it. noWait: a FIFO or a device named by
// mistake is not waited on.
int OpenForRead(const std::string& path, bool noWait);
void CloseFile(int fd);
// Bytes read, 0 at the end, -errno on a failure (EINTR is retried).
long ReadSome(int fd, void* buf, size_t size);
struct FileLook {
    bool regular = false;
    bool directory = false;
    int64_t size = 0;
    // The permission bits others than the owner have (mode & 077), and the
    // whole mode for messages; 0 where the platform keeps no such bits.
    unsigned othersBits = 0;
    unsigned mode = 0;
};
// 0 or errno.
int LookAt(int fd, FileLook* look);

// A calendar time in UTC; false when the time cannot be told.
bool UtcTime(std::time_t t, std::tm* out);
// Whether a process of this number runs (or exists and is not ours).
bool ProcessExists(long long pid);

// The device file a port name opens, for the checks the tool makes before
// the library (COMn through the library's table); "" when the tool cannot
// tell (the library then decides).
std::string PortDevicePath(const std::string& name);
// Why the port's device is the system console, or "".
std::string PortConsole(const std::string& name);
// Whether the port has a line rate of its own (a hardware UART), so that an
// estimate adds the line time of the chunks; a pseudo-terminal has none.
bool IsHardwareUart(const std::string& name);
// What an alias's target leads to: the device (*device) and why the
// library would refuse it (*problem, "" when usable).
void JudgeAliasTarget(const std::string& target, std::string* device, std::string* problem);

// Network checks behind the hints of a failure: whether another socket
// holds the UDP port, and whether the host has no route to the address.
bool LocalPortInUse(const char* ip, uint16_t port);
bool NoRouteTo(const char* ip, uint16_t port);
// What the library's code means, as the platform's socket layer gives it.
bool IsConnectionRefused(int32_t code);
bool IsNetworkUnreachable(int32_t code);
bool IsPermissionDenied(int32_t code);
// The command that lists the host's routes, for the hint.
const char* RouteListCommand();
// Whether this process may change the host's ARP table (true when the tool
// cannot tell: the library then says).
bool MayChangeArpTable();

}  // namespace devcmd::tool::platform
