// Windows serial back-end: COM devices through the Win32 communications
// calls (CreateFileA, SetCommState, ClearCommError, ReadFile, WriteFile).
//
// Port names. A name is opened as the device path "\\.\" followed by the
// name, so "COM3" opens "\\.\COM3" (the form that also reaches COM10 and
// above) and a driver's own device name ("CNCA0") works the same way. A name
// that is empty, longer than 27 characters (the path has 32 bytes), or holds
// a path separator or a drive colon is refused before anything is opened,
// and so is a device that does not answer as a serial port: the path form
// reaches files and volumes too, and none of them is a port.
//
// A port handle is the Win32 file handle itself; CreateFileA never gives a
// null handle for a success.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/clock.h"
#include "serial/port.h"

namespace devcmd::serial {

namespace {

constexpr char kDevicePrefix[] = "\\\\.\\";
// "\\.\" + the longest accepted name + the terminating zero.
constexpr size_t kPathSize = sizeof kDevicePrefix - 1 + kMaxPortName + 1;
static_assert(kPathSize == 32);

HANDLE HandleOf(PortHandle h) {
    return static_cast<HANDLE>(h);
}

// Builds the device path for a port name; false when the name is refused.
bool ResolvePath(const char* name, char (&path)[kPathSize]) {
    const size_t len = strnlen(name, kMaxPortName + 1);
    if (len == 0 || len > kMaxPortName) return false;
    if (std::strpbrk(name, "\\/:") != nullptr) return false;
    std::snprintf(path, sizeof path, "%s%s", kDevicePrefix, name);
    return true;
}

// True when the open handle is a character device that answers as a serial
// port.
bool IsSerialPort(HANDLE h) {
    if (GetFileType(h) != FILE_TYPE_CHAR) return false;
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    return GetCommState(h, &dcb) != 0;
}

}  // namespace

bool ComDevicePath(int n, std::span<char> path) {
    if (n < kComFirst || n > kComLast) return false;
    char built[16];
    const int len = std::snprintf(built, sizeof built, "%sCOM%d", kDevicePrefix, n);
    if (len < 0 || static_cast<size_t>(len) >= path.size()) return false;
    std::memcpy(path.data(), built, static_cast<size_t>(len) + 1);
    return true;
}

namespace {

// Opens a device path the way UART_Init opens a port, and keeps the handle
// only when it is a serial port; INVALID_HANDLE_VALUE otherwise. UART_Init
// and ChkSerial both go through it, so that ChkSerial lists exactly the
// ports that UART_Init opens.
HANDLE OpenSerialPort(const char* path) {
    // No sharing: a second open of the port fails until this one is closed.
    const HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return h;
    if (!IsSerialPort(h)) {
        CloseHandle(h);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

bool PortProbe(int n) {
    char path[kPathSize];
    if (!ComDevicePath(n, path)) return false;
    // The open only shows that the port exists, is free and answers as a
    // serial port; it changes no setting and discards nothing.
    const HANDLE h = OpenSerialPort(path);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

}  // namespace

PortHandle PortOpen(const char* name) {
    char path[kPathSize];
    if (name == nullptr || !ResolvePath(name, path)) return nullptr;
    const HANDLE h = OpenSerialPort(path);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    // What a device sent while nobody held the port belongs to no exchange.
    PurgeComm(h, PURGE_RXCLEAR);
    return h;
}

// Windows names its ports COMn itself: no alias files to read.
void PortProbeAll(std::span<bool, kComLast + 1> present) {
    for (int n = kComFirst; n <= kComLast; ++n) present[n] = PortProbe(n);
}

void SystemAliasFile(std::span<char> path) {
    // Aliases are the Linux back-end's: Windows names its ports COMn itself.
    if (!path.empty()) path[0] = '\0';
}

// Windows keeps a port's lines under the DCB's control, and the settings are
// applied from scratch at every opening; there is nothing to hold.
void PortHoldBegin() {}
void PortHoldEnd() {}

bool PortSetLine(PortHandle h, const LineSettings& line) {
    // A rate of zero would hang the line up rather than set a speed, and a
    // negative one is no rate at all.
    if (line.baudRate <= 0) return false;
    // Built from scratch: every field and flag not named here stays zero (no
    // flow control, CTS and DSR not watched, DTR off, no XON/XOFF, no special
    // characters, no parity checking on receipt).
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = static_cast<DWORD>(line.baudRate);
    // Windows has no other than binary transfers and documents this flag as
    // always set.
    dcb.fBinary = TRUE;
    dcb.ByteSize = static_cast<BYTE>(line.dataBits);
    switch (line.parity) {
        case Parity::kNone:
            dcb.Parity = NOPARITY;
            break;
        case Parity::kOdd:
            dcb.Parity = ODDPARITY;
            break;
        case Parity::kEven:
            dcb.Parity = EVENPARITY;
            break;
    }
    dcb.StopBits = line.stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    // RTS raised while bytes wait to be sent and lowered after the last one.
    dcb.fRtsControl = RTS_CONTROL_TOGGLE;
    if (SetCommState(HandleOf(h), &dcb)) return true;
    // A driver without the toggle mode (virtual ports, and ports without
    // modem lines) refuses the whole record with ERROR_NOT_SUPPORTED; the
    // line then gets the same settings with RTS left low.
    if (GetLastError() != ERROR_NOT_SUPPORTED) return false;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    return SetCommState(HandleOf(h), &dcb) != 0;
}

uint32_t PortQueued(PortHandle h) {
    // Also clears a pending line error, which would otherwise stop reading.
    DWORD errors = 0;
    COMSTAT stat;
    std::memset(&stat, 0, sizeof stat);
    if (!ClearCommError(HandleOf(h), &errors, &stat)) return 0;
    return stat.cbInQue;
}

IoResult PortRead(PortHandle h, std::span<uint8_t> buf) {
    // The caller asks for no more than the input queue holds, so the
    // synchronous read returns at once.
    DWORD n = 0;
    if (!ReadFile(HandleOf(h), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr))
        return {0, static_cast<int32_t>(GetLastError())};
    return {static_cast<int32_t>(n), 0};
}

IoResult PortWrite(PortHandle h, std::span<const uint8_t> data, int waitMs) {
    // One synchronous write, bounded by a write time-out of waitMs (at least
    // 1 ms: a time-out of 0 would mean none), so that a line that does not
    // drain makes it take fewer bytes instead of holding the caller; the
    // caller's loop bounds the whole block and sees a cancel between its
    // steps (serial/uart.h, UartTx). The read time-outs stay as they are.
    // Where the time-outs cannot be set the write goes unbounded, as the
    // driver's defaults have it.
    const HANDLE port = HandleOf(h);
    COMMTIMEOUTS timeouts;
    std::memset(&timeouts, 0, sizeof timeouts);
    if (GetCommTimeouts(port, &timeouts)) {
        timeouts.WriteTotalTimeoutMultiplier = 0;
        timeouts.WriteTotalTimeoutConstant = static_cast<DWORD>(waitMs > 0 ? waitMs : 1);
        SetCommTimeouts(port, &timeouts);
    }
    // A write that timed out succeeds with fewer bytes written, which the
    // count tells.
    DWORD written = 0;
    IoResult r;
    if (!WriteFile(port, data.data(), static_cast<DWORD>(data.size()), &written, nullptr))
        r.error = static_cast<int32_t>(GetLastError());
    r.count = static_cast<int32_t>(written);
    return r;
}

int64_t PortLineTimeMs(PortHandle h, size_t bytes) {
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(HandleOf(h), &dcb) || dcb.BaudRate == 0) return 0;
    DWORD errors = 0;
    COMSTAT stat;
    std::memset(&stat, 0, sizeof stat);
    const DWORD queued = ClearCommError(HandleOf(h), &errors, &stat) ? stat.cbOutQue : 0;
    // Start bit, data bits, parity bit, stop bits (one and a half counts as two).
    const int64_t bits =
        1 + dcb.ByteSize + (dcb.Parity != NOPARITY ? 1 : 0) + (dcb.StopBits == ONESTOPBIT ? 1 : 2);
    const int64_t total = (static_cast<int64_t>(queued) + static_cast<int64_t>(bytes)) * bits * 1000;
    return (total + dcb.BaudRate - 1) / dcb.BaudRate;
}

WaitResult PortWaitReadable(PortHandle h, int timeoutMs) {
    // A port opened without overlapped I/O has no wait with a time-out, so
    // the input queue is looked at once per millisecond (or once per tick of
    // the system timer, where that is coarser).
    const int64_t start = MonoNowNs();
    for (;;) {
        DWORD errors = 0;
        COMSTAT stat;
        std::memset(&stat, 0, sizeof stat);
        if (!ClearCommError(HandleOf(h), &errors, &stat)) return WaitResult::kBroken;
        if (stat.cbInQue > 0) return WaitResult::kReadable;
        if (MonoElapsedMs(start) >= timeoutMs) return WaitResult::kTimeout;
        SleepMs(1);
    }
}

bool PortClose(PortHandle h) {
    return CloseHandle(HandleOf(h)) != 0;
}

}  // namespace devcmd::serial
