// The serial port primitives as the library's own code calls them. The
// exported UART_* and ChkSerial functions are thin wrappers around these;
// the serial command exchange calls them directly. Every failure is recorded
// with SetErr(); results are as the exported functions document them
// (include/devcmd.h).
#pragma once

#include <cstddef>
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

// How a write ends before the driver has taken the whole block. Every write
// has a time bound: the larger of a window (the exchange's attempt window;
// kUartTxWindowMs for UART_TX, which has no time-out of its own) and the time
// the line needs at its set rate to send the block, what waits in the
// driver's output queue before it and kTxUnseenBytes more (buffers that the
// queue's count does not show, a USB adapter's own), plus kTxSlackMs. So a
// sound line, however slow, always has time to take the block, and a device
// that stops reading ends the write by then.
inline constexpr int64_t kUartTxWindowMs = 1000;
inline constexpr size_t kTxUnseenBytes = 1024;
inline constexpr int64_t kTxSlackMs = 100;
// Longest single wait for room: a cancel is seen within this.
inline constexpr int kTxStepMs = 10;

// What, besides the time bound, stops a write: kOperation, the running
// operation's cancel (Continuing() turning false, as every waiting loop of an
// exchange checks it); kNewCancel, an OperationCancel() that comes while the
// write waits (UART_TX, which no operation's start arms).
enum class TxStop { kOperation, kNewCancel };

// Writes len bytes within the bound above; 1, or 0 with 90023, 90025, 90024
// or the platform's error number. A write whose bound ran out records 90024
// "Can't Send All Data, written/lenB"; one that a cancel stopped records the
// same message with the code 91001.
int UartTx(const void* data, int32_t len, void* handle, int64_t windowMs, TxStop stop);
// UART_TX's write: the window kUartTxWindowMs, stopped by a new cancel.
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
