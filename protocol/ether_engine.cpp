// The UDP command engine: one frame, one socket per target, send passes and
// zero-wait receive passes with retries, one result per target.
#include <cstring>
#include <memory>
#include <new>

#include "core/clock.h"
#include "core/state.h"
#include "ether/ether.h"
#include "ether/net.h"
#include "protocol/exchange.h"
#include "protocol/frame.h"
#include "protocol/socket_overlap.h"

namespace devcmd {

namespace {

constexpr int kFrameBufferSize = 1600;
// Targets served from the call's own stack tables; a larger request gets
// the same tables from one heap block for the length of the call.
constexpr int32_t kMaxTargets = 2048;
// The longest wait between two receive passes. The wait ends early as soon
// as a pending target's socket has something to read.
constexpr int kPassWaitMs = 1;

enum TargetState : int32_t { kPending = 0, kAnswered = 1, kFailed = 2, kExcluded = 3 };

// The per-target tables of one call: state, socket, and the sockets still
// pending in this pass (what the wait between passes watches).
class TargetTables {
  public:
    // False when a request larger than the stack tables cannot get memory.
    bool Reserve(int32_t count) {
        if (count <= kMaxTargets) {
            state_ = stackState_;
            sock_ = stackSock_;
            waiting_ = stackWaiting_;
            return true;
        }
        const size_t n = static_cast<size_t>(count);
        heap_.reset(new (std::nothrow) int32_t[3 * n]);
        if (!heap_) return false;
        state_ = heap_.get();
        sock_ = state_ + n;
        waiting_ = sock_ + n;
        return true;
    }
    int32_t* state() { return state_; }
    int32_t* sock() { return sock_; }
    int32_t* waiting() { return waiting_; }

  private:
    int32_t stackState_[kMaxTargets];
    int32_t stackSock_[kMaxTargets];
    int32_t stackWaiting_[kMaxTargets];
    std::unique_ptr<int32_t[]> heap_;
    int32_t* state_ = nullptr;
    int32_t* sock_ = nullptr;
    int32_t* waiting_ = nullptr;
};

void FillResults(ParaCmdReq* req, int32_t count, int32_t value) {
    for (int32_t i = 0; i < count; ++i) req->resultList[i] = value;
}

// Copies a 16-byte address field of the host's record into a terminated
// text: a field that fills all 16 bytes has no terminator of its own.
void CopyAddressText(char (&out)[17], const char (&field)[16]) {
    std::memcpy(out, field, sizeof field);
    out[16] = '\0';
}

// Milliseconds since `startNs`, truncated, as the unsigned 32-bit number the
// time-out is compared with.
uint32_t ElapsedMs(int64_t startNs) {
    return static_cast<uint32_t>(static_cast<uint64_t>(MonoElapsedMs(startNs)));
}

}  // namespace

int EtherCmdExec(ParaCmdReq* req, const EtherParam* param, int parallel) {
    uint8_t frame[kFrameBufferSize] = {};
    const int32_t count = req->count > 0 ? req->count : 0;

    const int32_t cmdLen = req->cmdLen;
    if (cmdLen < kMinBodyLen || cmdLen > kMaxBodyLen) {
        SetErr(kErrSendCmdLength, MSG_SEND_CMD_LENGTH, cmdLen);
        FillResults(req, count, kErrSendCmdLength);
        return kErrSendCmdLength;
    }
    std::memcpy(frame + kFrameHeaderLen, req->cmd, static_cast<size_t>(cmdLen));
    int32_t frameLen = cmdLen;
    if (!MakeCmdFrame(frame, &frameLen, req->vcid)) {
        const int32_t code = ErrCode;
        FillResults(req, count, code);
        return code;
    }

    TargetTables tables;
    if (!tables.Reserve(count)) {
        SetErr(kErrNoMemory, MSG_NO_MEMORY_TARGETS, count);
        FillResults(req, count, kErrNoMemory);
        return kErrNoMemory;
    }

    if (SockStarted == 0) {
        const int r = net::StartSockets();
        if (r != 0) {
            SetErr(r, MSG_WINSOCK_INIT, r);
            FillResults(req, count, r);
            return r;
        }
    }

    char localIp[17];
    char remoteIp[17];
    CopyAddressText(localIp, param->localIp);
    CopyAddressText(remoteIp, param->remoteIp);

    int32_t* state = tables.state();
    int32_t* sock = tables.sock();
    int32_t* waiting = tables.waiting();

    // Within an upload's chunk stream the sockets may have been set up while
    // the previous exchange waited (protocol/socket_overlap.h).
    SocketOverlap* const overlap = SocketOverlap::For(param, count);

    // Set-up: a target that cannot get a working socket stays pending; its
    // first send then fails and that failure becomes its result.
    for (int32_t i = 0; i < count; ++i) {
        sock[i] = net::kNoSocket;
        if (req->resultList[i] != 0) {
            state[i] = kExcluded;
            continue;
        }
        state[i] = kPending;
        if (overlap != nullptr && overlap->TakePrepared(i, &sock[i])) continue;
        sock[i] = EtherOpenSock(0);
        EtherInitDev(localIp, &param->localPort, remoteIp, &param->remotePort, sock[i]);
    }

    int32_t pending = 0;
    for (int32_t i = 0; i < count; ++i)
        if (state[i] == kPending) ++pending;

    const uint32_t timeout = static_cast<uint32_t>(req->timeout);
    const int64_t attempts = static_cast<int64_t>(req->retry) + 1;
    bool stoppedByCancel = false;
    // One session with the host's network configuration for all the
    // steering of this call: listing the adapters anew before every
    // device's datagram would cost more than the datagram itself.
    ArpSteering steering;
    for (int64_t k = 1; k <= attempts; ++k) {
        if (!Continuing()) {
            stoppedByCancel = true;
            break;
        }
        // Send pass. In parallel mode each datagram leaves right after the
        // shared address was pointed at its target's hardware address.
        for (int32_t i = 0; i < count; ++i) {
            if (state[i] != kPending) continue;
            if (parallel == 1)
                steering.Update(remoteIp, req->macList != nullptr ? req->macList[i] : nullptr, 1);
            if (!EtherTx(frame, frameLen, sock[i])) {
                state[i] = kFailed;
                req->resultList[i] = ErrCode;
                --pending;
            }
        }
        int64_t timerStart = MonoNowNs();
        if (overlap != nullptr && k == 1) overlap->RequestsSent(state, kPending, count);

        // Receive passes.
        for (;;) {
            int32_t nWaiting = 0;
            for (int32_t i = 0; i < count; ++i) {
                if (state[i] != kPending) continue;
                int32_t len = req->respLenList[i];
                if (EtherRx(req->respList[i], &len, sock[i])) {
                    if (ChkRespFrame(req->respList[i], &len)) {
                        state[i] = kAnswered;
                        req->respLenList[i] = len;
                        --pending;
                        timerStart = MonoNowNs();
                        continue;
                    }
                    // A datagram that is not a sound frame is dropped; the
                    // target keeps waiting for a good one.
                } else if (ErrCode != kErrSockNoData) {
                    state[i] = kFailed;
                    req->resultList[i] = ErrCode;
                    --pending;
                    continue;
                }
                waiting[nWaiting++] = sock[i];
            }
            if (pending == 0) break;
            const uint32_t elapsed = ElapsedMs(timerStart);
            // Instead of sleeping a fixed millisecond, wait at most that long
            // and go on as soon as a pending target's reply is readable.
            net::WaitAnyReadable(std::span<const net::Socket>(waiting, static_cast<size_t>(nWaiting)),
                                 kPassWaitMs);
            if (elapsed >= timeout || !Continuing()) break;
        }
        if (pending == 0) break;
    }
    const bool exhausted = !stoppedByCancel && pending > 0;

    for (int32_t i = 0; i < count; ++i) {
        if (state[i] == kExcluded) continue;
        if (overlap != nullptr) {
            overlap->Retire(i, sock[i]);
        } else {
            EtherCloseSock(sock[i]);
        }
    }
    if (SockStarted == 0) net::EndSockets();
    if (parallel == 1) {
        const MacAddr none{};
        steering.Update(remoteIp, &none, 0);
    }
    if (exhausted) {
        SetErr(kErrNoResponse, MSG_NO_RESPONSE);
        for (int32_t i = 0; i < count; ++i)
            if (state[i] == kPending) req->resultList[i] = kErrNoResponse;
    }
    if (!Continuing()) {
        FillResults(req, count, kErrCancelled);
        ErrCode = kErrCancelled;
        return kErrCancelled;
    }
    for (int32_t i = 0; i < count; ++i)
        if (req->resultList[i] != 0) return ErrCode;
    return 0;
}

int EtherCmdExecOne(CmdReq* req, const EtherParam* param) {
    int32_t result = 0;
    ParaCmdReq one{};
    one.vcid = req->vcid;
    one.cmd = req->cmd;
    one.cmdLen = req->cmdLen;
    one.respList = &req->resp;
    one.respLenList = &req->respLen;
    one.retry = req->retry;
    one.timeout = req->timeout;
    one.reserved = req->reserved;
    one.count = 1;
    one.macList = nullptr;
    one.resultList = &result;
    (void)EtherCmdExec(&one, param, 0);
    return result;
}

}  // namespace devcmd

extern "C" {

int CmdEther(CmdReq* req, const EtherParam* ether) {
    devcmd::ArmContinue();
    return devcmd::EtherCmdExecOne(req, ether);
}

int ParaCmdEther(ParaCmdReq* req, const EtherParam* ether) {
    devcmd::ArmContinue();
    return devcmd::EtherCmdExec(req, ether, 1);
}

}  // extern "C"
