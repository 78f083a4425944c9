// The serial port primitives as the library's own code calls them. The
// exported UART_* and ChkSerial functions are thin wrappers around these;
// the serial command exchange calls them directly. Every failure is recorded
// with SetErr(); results are as the exported functions document them
// (include/devcmd.h).
#pragma once

#include <cstdint>

namespace devcmd {

inline constexpr int kComSlotSize = 7;       // "COM255" and its zero
inline constexpr int32_t kUartMaxTx = 3000;  // longest block one write takes
inline constexpr int32_t kUartMaxBaud = 4000000;

// Fills 7-byte "COMn" slots at `list` for every port found, ascending, and
// returns how many. Records nothing. Opens and closes each port it finds.
int ChkSerialList(void* list);

// Opens a port; nullptr with 90021 on failure. The caller owns the handle.
void* UartInit(const char* port);

// Checks and applies the line settings; 1, or 0 with 90023, 90031..90035.
int UartInitDev(int32_t baudRate, int32_t byteSize, const char* parity, const char* stopBits, void* handle);

// Closes a port; 1, or 0 with 90022.
int UartClose(void* handle);

// Writes len bytes; 1, or 0 with 90023, 90025, 90024 or the platform's error
// number. Blocks until the driver has taken every byte.
int UartTx(const void* data, int32_t len, void* handle);

// Takes what is already waiting, never waiting itself. Results and codes as
// UART_RX documents them.
int UartRx(void* buf, uint32_t* size, uint32_t termCode, uint32_t termMode, void* handle);

// Bytes taken off a port's input queue by a block read but not handed out
// yet: what followed the termination byte. They are the head of the input
// queue for the next UartReceiveQueued() on the same port within one exchange,
// and are gone with the object, as the queue is gone when the port closes.
struct RxCarry {
    uint8_t bytes[4096];
    uint32_t start = 0;
    uint32_t len = 0;
};

// What one receive found; `code` is the code that goes with every kind but
// kComplete (90023, 90024, 90027, 90028, or the platform's error number for
// kIoError). kComplete: the termination byte arrived (termMode 1) or bytes
// came (termMode 0); kPartial: bytes but no termination byte yet.
struct UartRxResult {
    enum class Kind { kComplete, kPartial, kNoData, kFull, kIoError, kNotSelected };
    Kind kind = Kind::kIoError;
    int32_t code = 0;
};
// UartRx for the command exchange, as a value: the same codes, messages and
// bytes handed out, but the input queue is read in blocks instead of one
// byte per read (a read costs about as much for one byte as for a
// thousand). Bytes read past the point where UartRx stops stay in `carry`
// for the next call instead of in the port. Never waits. With `record`
// false nothing is recorded (a look at the port that must leave the error
// state as it is); the bytes and sizes handed out are the same either way.
UartRxResult UartReceiveQueued(void* buf, uint32_t* size, uint32_t termCode, uint32_t termMode, void* handle,
                               RxCarry& carry, bool record);

}  // namespace devcmd
