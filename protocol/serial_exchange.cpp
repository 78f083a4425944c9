// The serial command exchange: one command frame in the serial packet framing
// (protocol/serial_packet.h), with retries and time-outs.
#include <algorithm>
#include <cstring>

#include "core/answer_spin.h"
#include "core/args.h"
#include "core/clock.h"
#include "core/resends.h"
#include "core/state.h"
#include "devcmd.h"
#include "protocol/exchange.h"
#include "protocol/frame.h"
#include "protocol/serial_packet.h"
#include "protocol/trace.h"
#include "serial/port.h"
#include "serial/uart.h"

namespace devcmd {

namespace {

constexpr int kTxBufSize = 3000;
constexpr uint8_t kTerminator = kSerialTerminator;
constexpr int64_t kPollStepMs = 10;
constexpr int64_t kNsPerMs = 1000000;
// A device that keeps sending after a bad packet would keep the input queue
// from ever running empty; the drain gives up after this long. It is ten
// poll steps: far longer than the tail of any packet at any usable rate
// (2945 bytes take 3 ms at 921600 bit/s), short against the attempt windows.
constexpr int64_t kDrainLimitMs = 100;

// Copies a fixed-size text field of SerialParam and terminates it, so that a
// field that fills its whole array is never read past its end.
template <size_t N>
void CopyField(char (&dst)[N + 1], const char (&src)[N]) {
    const size_t len = strnlen(src, N);
    std::memcpy(dst, src, len);
    dst[len] = '\0';
}

enum class Receipt { kComplete, kTimedOut, kCancelled, kFatal };

// One attempt's receiving: waits for a whole packet in resp for at most the
// attempt's window of timeout/10 polls times the attempt number, one poll
// every 10 ms on the monotonic clock from the write; the first poll of the
// whole call that finds part of an answer restarts the count once.
//
// The polls decide everything the caller sees: what they record in the error
// state (90027 when a poll finds nothing new, 90024 when it finds bytes but
// no terminator yet), the restart, and the capacity that a 90028 reports.
// Between two polls the port is watched and whatever arrives is taken at
// once, so that a packet is handed on as soon as its terminator is in; those
// looks record nothing, because a poll that came after them would have found
// the same bytes in the queue. A look that fails records what the poll
// would have.
class PacketReceiver {
  public:
    PacketReceiver(void* port, RxCarry& carry, uint8_t* resp, int32_t respLen)
        : port_(port), carry_(carry), resp_(resp), respLen_(respLen) {}

    Receipt Receive(int32_t timeout, int64_t attempt, bool* partialSeen, int32_t* packetLen) {
        const int64_t polls = static_cast<int64_t>(timeout / 10) * attempt;
        int64_t pollNs = MonoNowNs();  // when the latest poll was due (the write, at first)
        for (int64_t i = 0; i < polls;) {
            ++i;
            if (!Continuing()) return Receipt::kCancelled;
            pollNs += kPollStepMs * kNsPerMs;
            if (const Step watched = WatchUntil(pollNs); watched != Step::kNothingNew)
                return Finished(watched, packetLen);
            const Step polled = Poll();
            if (polled == Step::kNothingNew) continue;
            if (polled != Step::kSomethingNew) return Finished(polled, packetLen);
            if (!*partialSeen) {
                // The first piece of an answer during the call: the attempt
                // that got it waits a whole window from this poll.
                *partialSeen = true;
                i = 0;
            }
        }
        return Receipt::kTimedOut;
    }

  private:
    enum class Step { kNothingNew, kSomethingNew, kComplete, kFatal };

    Receipt Finished(Step step, int32_t* packetLen) const {
        if (step != Step::kComplete) return Receipt::kFatal;
        *packetLen = got_;
        return Receipt::kComplete;
    }

    // A receive that ends the exchange. A full buffer is reported as the
    // poll would have reported it: with what was left after the previous
    // poll. A look between polls recorded nothing yet; a poll recorded its
    // own.
    Step Fatal(const UartRxResult& r, bool recorded) const {
        if (r.kind == UartRxResult::Kind::kFull) {
            SetErr(kErrComReadShort, MSG_COM_READ_SHORT, respLen_ - polled_);
        } else if (!recorded && r.kind == UartRxResult::Kind::kNotSelected) {
            SetErr(kErrComNotSelected, MSG_COM_NOT_SELECTED);
        } else if (!recorded) {
            SetErr(r.code, MSG_UART_READ, r.code);
        }
        return Step::kFatal;
    }

    // The answer's first bytes are looked for before the thread sleeps
    // (core/answer_spin.h), once per attempt.
    bool ArrivedSoon() {
        if (spun_) return false;
        spun_ = true;
        void* const port = port_;
        return ThreadAnswerSpin().Await(
            [port] { return serial::PortWaitReadable(port, 0) == serial::WaitResult::kReadable; });
    }

    // Takes what arrives until the poll at pollNs is due, recording nothing.
    Step WatchUntil(int64_t pollNs) {
        for (int64_t leftNs = pollNs - MonoNowNs(); leftNs > 0; leftNs = pollNs - MonoNowNs()) {
            const int leftMs = static_cast<int>((leftNs + kNsPerMs - 1) / kNsPerMs);
            // Bytes read ahead are waiting input as much as the port's own.
            const serial::WaitResult w = carry_.len > 0 || ArrivedSoon()
                                             ? serial::WaitResult::kReadable
                                             : serial::PortWaitReadable(port_, leftMs);
            if (w == serial::WaitResult::kTimeout) continue;
            if (w == serial::WaitResult::kBroken) {
                // A port that cannot signal readiness is only polled.
                SleepMs(leftMs);
                return Step::kNothingNew;
            }
            uint32_t size = static_cast<uint32_t>(respLen_ - got_);
            const UartRxResult look =
                UartReceiveQueued(resp_ + got_, &size, kTerminator, 1, port_, carry_, false);
            if (look.kind == UartRxResult::Kind::kComplete || look.kind == UartRxResult::Kind::kPartial)
                got_ += static_cast<int32_t>(size);
            if (look.kind == UartRxResult::Kind::kComplete) return Step::kComplete;
            if (look.kind == UartRxResult::Kind::kPartial) continue;
            if (look.kind != UartRxResult::Kind::kNoData) return Fatal(look, false);
            // Readable, yet nothing came: leave it to the poll.
            SleepMs(leftMs);
            return Step::kNothingNew;
        }
        return Step::kNothingNew;
    }

    // The poll: what it finds is what the error state and the restart see.
    Step Poll() {
        uint32_t size = static_cast<uint32_t>(respLen_ - got_);
        const UartRxResult poll = UartReceiveQueued(resp_ + got_, &size, kTerminator, 1, port_, carry_, true);
        if (poll.kind == UartRxResult::Kind::kComplete) {
            got_ += static_cast<int32_t>(size);
            return Step::kComplete;
        }
        if (poll.kind == UartRxResult::Kind::kNoData) {
            if (got_ == polled_) return Step::kNothingNew;
            // What was taken since the previous poll is what this one finds.
            SetErr(kErrComPartial, MSG_COM_NO_TERMINATION, static_cast<int>(kTerminator));
        } else if (poll.kind == UartRxResult::Kind::kPartial) {
            got_ += static_cast<int32_t>(size);
        } else {
            return Fatal(poll, true);
        }
        polled_ = got_;
        return Step::kSomethingNew;
    }

    void* const port_;
    RxCarry& carry_;
    uint8_t* const resp_;
    const int32_t respLen_;
    int32_t polled_ = 0;  // bytes that the polls so far have found
    int32_t got_ = 0;     // bytes taken so far, looks between polls included
    bool spun_ = false;
};

Receipt ReceivePacket(void* port, RxCarry& carry, uint8_t* resp, int32_t respLen, int32_t timeout,
                      int64_t attempt, bool* partialSeen, int32_t* packetLen) {
    PacketReceiver receiver(port, carry, resp, respLen);
    return receiver.Receive(timeout, attempt, partialSeen, packetLen);
}

// Empties the input queue after a bad packet, so that its rest is not taken
// for the next answer. Ends when a read finds the queue empty, or after
// kDrainLimitMs.
void DrainInput(void* port, RxCarry& carry, uint8_t* resp, int32_t respLen) {
    const int64_t startNs = MonoNowNs();
    do {
        uint32_t size = static_cast<uint32_t>(respLen);
        if (UartReceiveQueued(resp, &size, 0, 0, port, carry, true).kind == UartRxResult::Kind::kNoData)
            return;
    } while (MonoElapsedMs(startNs) < kDrainLimitMs);
}

}  // namespace

SerialLineHold::SerialLineHold() {
    serial::PortHoldBegin();
}

SerialLineHold::~SerialLineHold() {
    serial::PortHoldEnd();
}

namespace {

// The request's frame as a serial packet in tx: 0 with its length in
// *packetLen, or the failure's code, recorded.
int BuildPacket(const CmdReq* req, uint8_t* tx, size_t* packetLen) {
    const int32_t cmdLen = req->cmdLen;
    if (cmdLen < kMinBodyLen || cmdLen > kMaxBodyLen) {
        SetErr(kErrSendCmdLength, MSG_SEND_CMD_LENGTH, cmdLen);
        return kErrSendCmdLength;
    }
    std::memcpy(tx + kFrameHeaderLen, req->cmd, static_cast<size_t>(cmdLen));
    int32_t frameLen = cmdLen;
    if (MakeCmdFrame(tx, &frameLen, req->vcid) == 0) return LastErrCode();
    if (frameLen < kMinFrameLen || frameLen > kMaxRecvFrameLen) {
        SetErr(kErrSendDataLength, MSG_SEND_DATA_LENGTH, frameLen);
        return kErrSendDataLength;
    }
    *packetLen = WrapSerialPacket(tx, static_cast<size_t>(frameLen));
    return 0;
}

// The port named by serial, open with its line settings; nullptr with the
// failure recorded.
void* OpenLine(const SerialParam* serial) {
    char port[sizeof serial->port + 1];
    char parity[sizeof serial->parity + 1];
    char stopBits[sizeof serial->stopBits + 1];
    CopyField(port, serial->port);
    CopyField(parity, serial->parity);
    CopyField(stopBits, serial->stopBits);
    void* handle = UartInit(port);
    if (handle == nullptr) return nullptr;
    if (UartInitDev(serial->baudRate, serial->byteSize, parity, stopBits, handle) == 0) {
        UartClose(handle);
        return nullptr;
    }
    return handle;
}

// How the attempts of one exchange went.
struct Attempts {
    enum class End { kRan, kWriteFailed, kReadFailed };
    End end = End::kRan;
    bool succeeded = false;
    bool partialSeen = false;
    bool lastComplete = false;
};

// The attempts on the open port: each writes the packet and waits for an
// answer, until one is sound, a write or a read fails, a cancel comes or
// the attempts are used up.
Attempts RunAttempts(CmdReq* req, void* handle, const uint8_t* tx, size_t packetLen) {
    Attempts a;
    // A missing buffer or a negative capacity holds nothing.
    uint8_t* resp = req->resp;
    const int32_t respLen = resp != nullptr ? std::max(req->respLen, 0) : 0;
    // Input read off the port ahead of its turn (see UartReceiveQueued); the
    // port was just opened with an empty queue.
    RxCarry carry;
    const int64_t attempts = static_cast<int64_t>(req->retry) + 1;
    for (int64_t k = 1; k <= attempts; ++k) {
        if (!Continuing()) break;
        a.lastComplete = false;
        if (k > 1) CountResend();
        // The write has the attempt's window too (and never less than the
        // line needs to send the packet), and a cancel ends it.
        if (UartTx(tx, static_cast<int32_t>(packetLen), handle, static_cast<int64_t>(req->timeout) * k,
                   TxStop::kOperation) == 0) {
            a.end = Attempts::End::kWriteFailed;
            return a;
        }
        TraceFrame({true, true, tx, packetLen - 1, req->vcid, k, 0});
        int32_t received = 0;
        const Receipt r =
            ReceivePacket(handle, carry, resp, respLen, req->timeout, k, &a.partialSeen, &received);
        if (r == Receipt::kFatal) {
            a.end = Attempts::End::kReadFailed;
            return a;
        }
        if (r != Receipt::kComplete) continue;
        TraceFrame({false, true, resp, static_cast<size_t>(received), req->vcid, k, 0});
        a.lastComplete = true;
        int32_t bodyLen = 0;
        if (UnwrapSerialPacket(resp, received, &bodyLen)) {
            req->respLen = bodyLen;
            a.succeeded = true;
            return a;
        }
        // Never before the last attempt: what is left then is discarded by
        // the closing of the port.
        if (k < req->retry) DrainInput(handle, carry, resp, respLen);
    }
    return a;
}

// The exchange's result once the port is closed.
int Outcome(const Attempts& a) {
    // A write cut short while a cancel came (the back-end bounds every
    // write) ends as cancelled; the write's message stays.
    if (a.end == Attempts::End::kWriteFailed && Continuing()) return LastErrCode();
    if (a.end == Attempts::End::kReadFailed) return LastErrCode();
    if (!Continuing()) {
        // The message of the last failure stays.
        SetErrCode(kErrCancelled);
        return kErrCancelled;
    }
    if (a.succeeded) return 0;
    if (a.lastComplete) return LastErrCode();
    if (a.partialSeen) {
        SetErr(kErrTimeoutNotEnough, MSG_TIMEOUT_NOT_ENOUGH);
        return kErrTimeoutNotEnough;
    }
    SetErr(kErrNoResponse, MSG_NO_RESPONSE);
    return kErrNoResponse;
}

}  // namespace

int SerialCmdExec(CmdReq* req, const SerialParam* serial) {
    const OperationScope operation;
    uint8_t tx[kTxBufSize] = {};
    size_t packetLen = 0;
    if (const int rc = BuildPacket(req, tx, &packetLen)) return rc;
    void* handle = OpenLine(serial);
    if (handle == nullptr) return LastErrCode();
    const Attempts a = RunAttempts(req, handle, tx, packetLen);
    UartClose(handle);
    return Outcome(a);
}

}  // namespace devcmd

extern "C" int CmdSerial(CmdReq* req, const SerialParam* serial) {
    const devcmd::OperationScope operation;
    if (const int rc = devcmd::RefuseMissing(req, serial, "serial")) return rc;
    devcmd::ArmContinue();
    return devcmd::SerialCmdExec(req, serial);
}
