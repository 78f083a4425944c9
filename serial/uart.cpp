// The serial port primitives: argument checks, failure records and the
// receive rules, over the platform back-end of serial/port.h.
#include "serial/uart.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/args.h"
#include "core/clock.h"
#include "core/state.h"
#include "devcmd.h"
#include "serial/port.h"
#include "serial/port_name.h"

namespace devcmd {

namespace {

// Printed in place of a missing text, so that a message never formats a
// null pointer.
constexpr const char* kNoText = "(null)";

const char* Text(const char* s) {
    return s != nullptr ? s : kNoText;
}

bool ParseParity(const char* text, serial::Parity* out) {
    if (text == nullptr) return false;
    if (std::strcmp(text, "NO") == 0) {
        *out = serial::Parity::kNone;
    } else if (std::strcmp(text, "EVEN") == 0) {
        *out = serial::Parity::kEven;
    } else if (std::strcmp(text, "ODD") == 0) {
        *out = serial::Parity::kOdd;
    } else {
        return false;
    }
    return true;
}

bool ParseStopBits(const char* text, int* out) {
    if (text == nullptr) return false;
    if (std::strcmp(text, "ONE") == 0) {
        *out = 1;
    } else if (std::strcmp(text, "TWO") == 0) {
        *out = 2;
    } else {
        return false;
    }
    return true;
}

}  // namespace

int ChkSerialList(void* list) {
    // Without a buffer there is nowhere to report a port; probing anyway
    // would only open devices for nothing.
    if (list == nullptr) return 0;
    auto* slots = static_cast<char*>(list);
    bool present[serial::kComLast + 1] = {};
    serial::PortProbeAll(present);
    int found = 0;
    for (int n = serial::kComFirst; n <= serial::kComLast; ++n) {
        if (!present[n]) continue;
        // "COM255" and its zero fill the slot exactly; nothing after the
        // zero is written.
        (void)std::snprintf(slots + static_cast<ptrdiff_t>(found) * kComSlotSize, kComSlotSize, "COM%d", n);
        ++found;
    }
    return found;
}

void* UartInit(const char* port) {
    if (port == nullptr) {
        SetErr(kErrComNotAvailable, MSG_COM_NOT_AVAILABLE, kNoText);
        return nullptr;
    }
    // The name is read no further than the longest one accepted and one
    // character more, so that a text without its zero is never read past;
    // a name that fills all of that is too long for any port.
    const BoundedText<serial::kMaxPortName + 1> name(port);
    serial::PortHandle h = nullptr;
    if (!name.Full() && serial::PortNameStaysAmongDevices(name.c_str())) h = serial::PortOpen(name.c_str());
    if (h == nullptr) {
        SetErr(kErrComNotAvailable, MSG_COM_NOT_AVAILABLE, name.c_str());
        return nullptr;
    }
    return h;
}

int UartInitDev(int32_t baudRate, int32_t byteSize, const char* parity, const char* stopBits, void* handle) {
    if (handle == nullptr) {
        SetErr(kErrComNotSelected, MSG_COM_NOT_SELECTED);
        return 0;
    }
    if (baudRate > kUartMaxBaud) {
        SetErr(kErrBaudRate, MSG_BAUD_RATE, baudRate);
        return 0;
    }
    if (byteSize != 7 && byteSize != 8) {
        SetErr(kErrByteSize, MSG_BYTE_SIZE, byteSize);
        return 0;
    }
    serial::LineSettings line;
    line.baudRate = baudRate;
    line.dataBits = byteSize;
    if (!ParseParity(parity, &line.parity)) {
        SetErr(kErrParity, MSG_PARITY, Text(parity));
        return 0;
    }
    if (!ParseStopBits(stopBits, &line.stopBits)) {
        SetErr(kErrStopBits, MSG_STOP_BITS, Text(stopBits));
        return 0;
    }
    if (!serial::PortSetLine(handle, line)) {
        SetErr(kErrSetCommState, MSG_SET_COMM_STATE);
        return 0;
    }
    return 1;
}

int UartClose(void* handle) {
    if (handle == nullptr || !serial::PortClose(handle)) {
        SetErr(kErrComClose, MSG_COM_CLOSE);
        return 0;
    }
    return 1;
}

int UartTx(const void* data, int32_t len, void* handle, int64_t windowMs, TxStop stop) {
    if (handle == nullptr) {
        SetErr(kErrComNotSelected, MSG_COM_NOT_SELECTED);
        return 0;
    }
    if (len < 1 || len > kUartMaxTx) {
        SetErr(kErrComDataLen, MSG_COM_DATA_LEN, len);
        return 0;
    }
    const int64_t startNs = MonoNowNs();
    const uint32_t generation = CancelGeneration.load();
    const auto stopped = [&] {
        return stop == TxStop::kOperation ? !Continuing() : CancelGeneration.load() != generation;
    };
    const int64_t lineMs = serial::PortLineTimeMs(handle, static_cast<size_t>(len) + kTxUnseenBytes);
    const int64_t limitMs = std::max(windowMs, lineMs) + kTxSlackMs;
    const auto* bytes = static_cast<const uint8_t*>(data);
    int32_t written = 0;
    for (;;) {
        const int64_t leftMs = limitMs - MonoElapsedMs(startNs);
        const int waitMs = static_cast<int>(std::clamp<int64_t>(leftMs, 0, kTxStepMs));
        const serial::IoResult r =
            serial::PortWrite(handle, {bytes + written, static_cast<size_t>(len - written)}, waitMs);
        written += r.count;
        // A write that failed is reported as such, also when part of the
        // block had gone out before the failure.
        if (r.error != 0) {
            SetErr(r.error, MSG_UART_WRITE, r.error);
            return 0;
        }
        if (written >= len) return 1;
        if (stopped()) {
            // What went out is said in the message; the code says why.
            SetErr(kErrComPartial, MSG_COM_SHORT_WRITE, written, len);
            SetErrCode(kErrCancelled);
            return 0;
        }
        if (leftMs <= 0) {
            SetErr(kErrComPartial, MSG_COM_SHORT_WRITE, written, len);
            return 0;
        }
    }
}

int UartTx(const void* data, int32_t len, void* handle) {
    return UartTx(data, len, handle, kUartTxWindowMs, TxStop::kNewCancel);
}

namespace {

// The receive loop of UartRx and UartReceiveQueued. Reads at most `block` bytes
// per platform read, and only bytes the port reports waiting, so it never
// blocks; hands them out one by one and keeps what follows the termination
// byte in `carry`. With a block of one byte nothing is ever carried, and
// later bytes stay in the port's own queue. Records its failure only when
// `record` is set; the result says what happened either way.
UartRxResult ReceiveWaiting(void* buf, uint32_t* size, uint32_t termCode, uint32_t termMode, void* handle,
                            RxCarry& carry, size_t block, bool record) {
    using Kind = UartRxResult::Kind;
    auto* out = static_cast<uint8_t*>(buf);
    // Without a buffer or a size there is no room at all.
    const uint32_t capacity = (out != nullptr && size != nullptr) ? *size : 0;
    // The leading clear never passes the end of a buffer shorter than four
    // bytes.
    if (capacity > 0) std::memset(out, 0, std::min<uint32_t>(capacity, 4));
    if (handle == nullptr) {
        if (record) SetErr(kErrComNotSelected, MSG_COM_NOT_SELECTED);
        if (size != nullptr) *size = 0;
        return {Kind::kNotSelected, kErrComNotSelected};
    }
    if (capacity == 0) {
        if (record) SetErr(kErrComReadShort, MSG_COM_READ_SHORT, 0);
        if (size != nullptr) *size = 0;
        return {Kind::kFull, kErrComReadShort};
    }
    const uint8_t term = static_cast<uint8_t>(termCode);
    uint32_t stored = 0;
    for (;;) {
        if (carry.len == 0) {
            const uint32_t waiting = serial::PortQueued(handle);
            if (waiting == 0) break;
            const size_t want = std::min<size_t>({waiting, block, sizeof carry.bytes});
            const serial::IoResult r = serial::PortRead(handle, {carry.bytes, want});
            if (r.error != 0) {
                if (record) SetErr(r.error, MSG_UART_READ, r.error);
                return {Kind::kIoError, r.error};
            }
            // Nothing there after all: the queue is empty.
            if (r.count == 0) break;
            carry.start = 0;
            carry.len = static_cast<uint32_t>(r.count);
        }
        while (carry.len > 0) {
            const uint8_t b = carry.bytes[carry.start++];
            --carry.len;
            out[stored] = b;
            if (termMode == 1 && b == term) {
                *size = stored + 1;
                return {Kind::kComplete, 0};
            }
            ++stored;
            if (stored == capacity) {
                if (record) SetErr(kErrComReadShort, MSG_COM_READ_SHORT, static_cast<int>(capacity));
                return {Kind::kFull, kErrComReadShort};
            }
        }
    }
    if (stored == 0) {
        if (record) SetErr(kErrComNoData, MSG_COM_NO_DATA);
        *size = 0;
        return {Kind::kNoData, kErrComNoData};
    }
    *size = stored;
    if (termMode == 0) return {Kind::kComplete, 0};
    if (record) SetErr(kErrComPartial, MSG_COM_NO_TERMINATION, static_cast<int>(term));
    return {Kind::kPartial, kErrComPartial};
}

}  // namespace

int UartRx(void* buf, uint32_t* size, uint32_t termCode, uint32_t termMode, void* handle) {
    // One byte per read, so that the call stops exactly after the
    // termination byte and leaves later bytes queued in the port.
    RxCarry none;
    const UartRxResult r = ReceiveWaiting(buf, size, termCode, termMode, handle, none, 1, true);
    return r.kind == UartRxResult::Kind::kComplete ? 1 : 0;
}

UartRxResult UartReceiveQueued(void* buf, uint32_t* size, uint32_t termCode, uint32_t termMode, void* handle,
                               RxCarry& carry, bool record) {
    return ReceiveWaiting(buf, size, termCode, termMode, handle, carry, sizeof carry.bytes, record);
}

namespace {

// The ports that the host opened with UART_Init. The handle that the host
// gets names an entry of this table, never a descriptor: its slot and the
// slot's generation, which changes whenever the slot is given back, so that
// a handle of a closed port, one from another process or a made-up number
// is refused instead of reaching whatever the host opened in the meantime.
//
// Each call holds a use of the entry while it works on the port. A close
// that comes while another thread's call is on the port makes the handle
// invalid at once and leaves the closing itself to the last user, so that
// no call ever works on a descriptor number that the host has been given
// again.
class PortTable {
  public:
    // Registers an open port; nullptr when every slot is taken.
    void* Add(serial::PortHandle port) {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (uint32_t i = 0; i < kSlots; ++i) {
            Entry& e = entries_[i];
            if (e.state != State::kFree) continue;
            // The one generation whose handle would come out as null is
            // passed over.
            if (Encode(i, e.generation) == nullptr) ++e.generation;
            e.state = State::kOpen;
            e.port = port;
            e.users = 0;
            return Encode(i, e.generation);
        }
        return nullptr;
    }

    // The port behind an open handle, with a use held; nullptr for a handle
    // that names no open port.
    serial::PortHandle Acquire(void* handle, uint32_t* slot) {
        const std::lock_guard<std::mutex> lock(mutex_);
        Entry* e = Find(handle, slot);
        if (e == nullptr) return nullptr;
        ++e->users;
        return e->port;
    }

    void Release(uint32_t slot) {
        serial::PortHandle closeNow = nullptr;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            Entry& e = entries_[slot];
            if (--e.users == 0 && e.state == State::kClosing) closeNow = Free(e);
        }
        if (closeNow != nullptr) serial::PortClose(closeNow);
    }

    enum class Closing { kUnknown, kNow, kLater };
    // Takes the handle out of use. kNow hands the port over in *port for the
    // caller to close; kLater: a call is still on the port, and the last one
    // to leave closes it.
    Closing Close(void* handle, serial::PortHandle* port) {
        const std::lock_guard<std::mutex> lock(mutex_);
        uint32_t slot = 0;
        Entry* e = Find(handle, &slot);
        if (e == nullptr) return Closing::kUnknown;
        if (e->users > 0) {
            e->state = State::kClosing;
            return Closing::kLater;
        }
        *port = Free(*e);
        return Closing::kNow;
    }

  private:
    // Ports that may be open at once through UART_Init.
    static constexpr uint32_t kSlotBits = 10;
    static constexpr uint32_t kSlots = 1u << kSlotBits;
    // Mixed into every handle, so that small numbers (descriptors, a handle
    // of the descriptor-plus-one kind) and a zero never name an entry.
    static constexpr uintptr_t kTag = 0x0dc00000u;

    enum class State : uint8_t { kFree, kOpen, kClosing };
    struct Entry {
        serial::PortHandle port = nullptr;
        uintptr_t generation = 1;
        int users = 0;
        State state = State::kFree;
    };

    static void* Encode(uint32_t slot, uintptr_t generation) {
        // A handle is a tagged number that is only ever decoded, never
        // dereferenced: no pointer provenance is lost.
        // NOLINTNEXTLINE(performance-no-int-to-ptr)
        return reinterpret_cast<void*>(((generation << kSlotBits) | slot) ^ kTag);
    }

    Entry* Find(void* handle, uint32_t* slot) {
        const uintptr_t v = reinterpret_cast<uintptr_t>(handle) ^ kTag;
        const uint32_t i = static_cast<uint32_t>(v & (kSlots - 1));
        const uintptr_t generation = v >> kSlotBits;
        Entry& e = entries_[i];
        if (handle == nullptr || e.state != State::kOpen || e.generation != generation) return nullptr;
        *slot = i;
        return &e;
    }

    // Gives the slot back under a new generation; returns its port.
    static serial::PortHandle Free(Entry& e) {
        serial::PortHandle port = e.port;
        e.port = nullptr;
        e.state = State::kFree;
        // Generation 0 is never handed out; where the generation would no
        // longer fit a handle, it starts again at 1.
        ++e.generation;
        if (e.generation == 0 || e.generation > (~uintptr_t{0} >> kSlotBits)) e.generation = 1;
        return port;
    }

    std::mutex mutex_;
    Entry entries_[kSlots];
};

PortTable& Ports() {
    static PortTable table;
    return table;
}

// A use of a host's handle for the length of one call.
class PortUse {
  public:
    explicit PortUse(void* handle) : port_(Ports().Acquire(handle, &slot_)) {}
    ~PortUse() {
        if (port_ != nullptr) Ports().Release(slot_);
    }
    PortUse(const PortUse&) = delete;
    PortUse& operator=(const PortUse&) = delete;
    explicit operator bool() const { return port_ != nullptr; }
    serial::PortHandle get() const { return port_; }

  private:
    uint32_t slot_ = 0;
    serial::PortHandle port_;
};

}  // namespace

}  // namespace devcmd

extern "C" {

int ChkSerial(void* list) {
    return devcmd::ChkSerialList(list);
}

void* UART_Init(const char* port) {
    using namespace devcmd;
    serial::PortHandle opened = UartInit(port);
    if (opened == nullptr) return nullptr;
    void* handle = Ports().Add(opened);
    if (handle == nullptr) {
        serial::PortClose(opened);
        const BoundedText<serial::kMaxPortName + 1> name(port);
        SetErr(kErrComNotAvailable, MSG_COM_NOT_AVAILABLE, name.c_str());
    }
    return handle;
}

int UART_InitDev(int32_t baudRate, int32_t byteSize, const char* parity, const char* stopBits, void* handle) {
    using namespace devcmd;
    const PortUse use(handle);
    return UartInitDev(baudRate, byteSize, parity, stopBits, use.get());
}

int UART_Close(void* handle) {
    using namespace devcmd;
    serial::PortHandle port = nullptr;
    switch (Ports().Close(handle, &port)) {
        case PortTable::Closing::kUnknown:
            return UartClose(nullptr);
        case PortTable::Closing::kNow:
            return UartClose(port);
        case PortTable::Closing::kLater:
            break;
    }
    return 1;
}

int UART_TX(const void* data, int32_t len, void* handle) {
    using namespace devcmd;
    const PortUse use(handle);
    // The data are read only once the handle and the length have passed.
    if (use && len >= 1 && len <= kUartMaxTx && RefuseNull(data, "data")) return 0;
    return UartTx(data, len, use.get());
}

int UART_RX(void* buf, uint32_t* size, uint32_t termCode, uint32_t termMode, void* handle) {
    using namespace devcmd;
    const PortUse use(handle);
    // A handle that names no open port reads as no port at all.
    if (use && (RefuseNull(buf, "buf") || RefuseNull(size, "size"))) return 0;
    return UartRx(buf, size, termCode, termMode, use.get());
}

}  // extern "C"
