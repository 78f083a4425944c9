// The serial back-end: the only place where the library touches the
// platform's serial devices. The portable UART_* functions (serial/uart.cpp)
// check their arguments, record failures and call these; a back-end per
// platform (serial/posix/port.cpp) implements them. None of these functions
// records anything in the library's error state: they report through their
// results, and the caller decides the code and the message.
//
// A port handle is the opaque value that UART_Init hands to the host; what it
// holds is the back-end's business (a descriptor number on POSIX). nullptr is
// never a valid handle. The holder of a handle owns the open port and must
// give it back to PortClose exactly once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace devcmd::serial {

using PortHandle = void*;

// Port numbers of the "COMn" names.
inline constexpr int kComFirst = 1;
inline constexpr int kComLast = 255;

// Longest port name that PortOpen accepts, in characters.
inline constexpr size_t kMaxPortName = 27;

enum class Parity : uint8_t { kNone, kOdd, kEven };

// Line settings, already checked by the caller: dataBits 7 or 8, stopBits 1
// or 2, baudRate at most 4000000 (zero or negative rates are passed on and
// refused by the back-end).
struct LineSettings {
    int32_t baudRate = 0;
    int dataBits = 8;
    Parity parity = Parity::kNone;
    int stopBits = 1;
};

// Writes the platform's device path of port COMn, zero-terminated, into
// `path`. Returns false, writing nothing, when n is outside 1..255, has no
// entry in the platform's fixed table, or the path does not fit. Pure: does
// not look at the file system.
bool ComDevicePath(int n, std::span<char> path);

// Opens the port named `name`, which is either "COMn" (any case of "COM",
// n = 1..255 without leading zeros) or a platform-specific device name.
// Opens for reading and writing, exclusively (a second open of the same port
// fails until this one is closed, and a port that another program holds
// exclusively is refused whatever the caller's privileges), without waiting for a carrier and without
// making the port a controlling terminal; discards input that was queued
// before the open. Returns the new handle, or nullptr when the name is
// refused, names no port, or the port cannot be opened. Does not block.
PortHandle PortOpen(const char* name);

// Sets present[n] when port COMn exists and is free for UART_Init, for n in
// kComFirst..kComLast (present[0] stays false). Where the platform lets it,
// this is decided without opening the devices, since an open moves an idle
// UART's modem lines; changes no setting and discards nothing. A "COMn"
// alias (serial/aliases.h) stands for its target; the alias files are read
// once for the whole survey. Does not block.
void PortProbeAll(std::span<bool, kComLast + 1> present);

// Writes the path of the system's alias file (serial/aliases.h),
// zero-terminated, into `path`; an empty text when the platform has none.
void SystemAliasFile(std::span<char> path);

// An operation that opens the same port again and again (an upload opens it
// per chunk) holds its lines steady between the openings as far as the
// platform allows, and leaves the port as it found it when the hold ends.
// Per thread; nested holds count as one.
void PortHoldBegin();
void PortHoldEnd();

class LineHold {
  public:
    LineHold() { PortHoldBegin(); }
    ~LineHold() { PortHoldEnd(); }
    LineHold(const LineHold&) = delete;
    LineHold& operator=(const LineHold&) = delete;
};

// Applies `line` from scratch: raw mode, no flow control, DTR off (within a
// LineHold the lines stay as the first opening left them), and the RTS line
// raised only while sending where the driver offers that mode. Returns false
// when the port refuses the settings. Does not block beyond the driver's own
// work. PortClose gives the port back the settings, the RTS mode and the
// modem lines that it had when PortOpen opened it.
bool PortSetLine(PortHandle h, const LineSettings& line);

// Number of bytes waiting in the input queue; 0 when none, and also when the
// query fails. Does not block.
uint32_t PortQueued(PortHandle h);

// Outcome of one read or write: `count` bytes moved, and `error` the
// platform's error number of the call that failed (0 when none failed).
struct IoResult {
    int32_t count = 0;
    int32_t error = 0;
};

// Reads at most buf.size() bytes of those that PortQueued reported, in one
// call, so it does not block. count: bytes read (0: nothing there
// after all); error set: the read failed.
IoResult PortRead(PortHandle h, std::span<uint8_t> buf);

// Writes the whole block, blocking until the driver has taken every byte or
// a write fails. count: bytes taken by the driver; error: set when a write
// failed (count then tells how many had gone out before it).
IoResult PortWrite(PortHandle h, std::span<const uint8_t> data);

enum class WaitResult {
    kReadable,  // at least one byte waits in the input queue
    kTimeout,   // nothing arrived within the time given
    kBroken,    // the port cannot become readable (hung up, or the wait failed)
};

// Blocks for at most timeoutMs milliseconds (0: just looks) until a byte
// waits in the input queue.
WaitResult PortWaitReadable(PortHandle h, int timeoutMs);

// Closes the port. The handle is gone afterwards whatever the result; true
// when the platform reported success.
bool PortClose(PortHandle h);

}  // namespace devcmd::serial
