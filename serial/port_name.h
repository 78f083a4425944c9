// Where a port name leads: COMn to the platform's fixed table, and a
// free-form name among the platform's devices. UART_Init takes, besides "COMn", a
// device name of the platform's own (a tty relative to /dev on Linux); this
// check keeps such a name from reaching anything that is not one of the
// platform's devices: the host's own descriptors, /proc, or a file that a
// link out of the device folder points at.
#pragma once

#include <span>

namespace devcmd::serial {

// Writes the platform's device path of port COMn, zero-terminated, into
// `path`. Returns false, writing nothing, when n is outside 1..255, has no
// entry in the platform's fixed table, or the path does not fit. Pure: does
// not look at the file system.
bool ComDevicePath(int n, std::span<char> path);

// False when `name` (zero-terminated, at most kMaxPortName characters)
// resolves outside the platform's device folder: through a link whose
// target lies outside it, through the folder of the process's own
// descriptors, or through /proc. True otherwise, also when nothing exists
// under the name (the open then fails on its own). Touches no device:
// looks at the names only. Does not block.
bool PortNameStaysAmongDevices(const char* name);

}  // namespace devcmd::serial
