// The serial back-end: the only place where the library touches the
// platform's serial devices. The portable UART_* functions (serial/uart.cpp)
// check their arguments, record failures and call these; a back-end per
// platform (serial/posix/port.cpp) implements them. None of these functions
// records anything in the library's error state: they report through their
// results, and the caller decides the code and the message. None of them
// waits without a bound: each wait is limited by its arguments or, for the
// output queue at a close, by the line's own time.
//
// A port handle is the opaque value that UART_Init hands to the host; what it
// holds is the back-end's business (a descriptor number on POSIX). nullptr is
// never a valid handle. The holder of a handle owns the open port and must
// give it back to PortClose exactly once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "serial/port_name.h"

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

// What ReadPlainFile found.
struct PlainFile {
    enum class Kind : uint8_t {
        kRead,      // the whole file is in the buffer
        kAbsent,    // nothing there, or it could not be opened or read
        kNotPlain,  // a FIFO, a device, a directory, a socket: never read
        kTooLarge,  // a plain file longer than the buffer: not read
    };
    Kind kind = Kind::kAbsent;
    size_t len = 0;  // bytes read, for kRead
};

// Reads the file at `path` (an alias file) into `buf`, only when it is a
// plain file of at most buf.size() bytes. Anything else is not read at all:
// it is looked at before it is opened, opened without waiting (a FIFO with
// no writer) and without becoming a controlling terminal, and looked at again
// once open, so that nothing whose reading could wait for ever, or never end
// (a FIFO, a terminal, /dev/zero), is read. Does not block.
PlainFile ReadPlainFile(const char* path, std::span<char> buf);

// An operation that opens the same port again and again (an upload opens it
// per chunk) holds its lines steady between the openings as far as the
// platform allows, and leaves the port as it found it when the hold ends.
// Per thread; nested holds count as one.
void PortHoldBegin();
void PortHoldEnd();

// Applies `line` from scratch: raw mode, no flow control, DTR off (within a
// hold the lines stay as the first opening left them), and the RTS line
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

// Hands the driver as much of `data` as it takes without waiting; when that
// is not all of it, waits at most waitMs milliseconds (0: not at all) for
// room and hands it what it takes then. Never waits longer: a device that
// stops reading (a stalled USB device, a line held by flow control, a
// pseudo-terminal whose other side is not read) only makes it take fewer
// bytes. count: bytes taken by the driver (0 when no room came in time);
// error: set when a write failed (count then tells how many had gone out
// before it). The caller loops for the rest of its block under its own time
// bound (serial/uart.h, UartTx).
IoResult PortWrite(PortHandle h, std::span<const uint8_t> data, int waitMs);

// Milliseconds, rounded up, that the line needs at its set rate and
// character format (start bit, data bits, parity, stop bits) to send what
// waits in the driver's output queue and `bytes` more; 0 when the port
// reports no rate. A sound line has taken a block by then. Does not block.
int64_t PortLineTimeMs(PortHandle h, size_t bytes);

enum class WaitResult {
    kReadable,  // at least one byte waits in the input queue
    kTimeout,   // nothing arrived within the time given
    kBroken,    // the port cannot become readable (hung up, or the wait failed)
};

// Blocks for at most timeoutMs milliseconds (0: just looks) until a byte
// waits in the input queue.
WaitResult PortWaitReadable(PortHandle h, int timeoutMs);

// Closes the port. What still waits in the output queue is sent first, but
// the close waits for it no longer than a sound line needs to send it (the
// line time of the queue and a margin); a line that does not drain by then
// has what is left discarded, so that a stalled device cannot hold the
// close. The handle is gone afterwards whatever the result; true when the
// platform reported success.
bool PortClose(PortHandle h);

}  // namespace devcmd::serial
