// The UDP command engine: one frame, one socket per target, send passes and
// zero-wait receive passes with retries, one result per target.
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "core/answer_spin.h"
#include "core/args.h"
#include "core/clock.h"
#include "core/resends.h"
#include "core/state.h"
#include "ether/ether.h"
#include "ether/net.h"
#include "ether/steer_lock.h"
#include "protocol/exchange.h"
#include "protocol/frame.h"
#include "protocol/socket_overlap.h"
#include "protocol/trace.h"

namespace devcmd {

namespace {

constexpr int kFrameBufferSize = 1600;
// Targets served from the call's own stack tables; a larger request gets
// the same tables from one heap block for the length of the call. The stack
// part stays small: host threads may run the call on a small stack.
constexpr int32_t kStackTargets = 32;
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
        if (count <= kStackTargets) {
            state_ = stackState_;
            sock_ = stackSock_;
            waiting_ = stackWaiting_;
            return true;
        }
        const size_t n = static_cast<size_t>(count);
        // Three tables of n: on a 32-bit host a count near its limit would
        // overflow the size, which the array allocation then refuses by throwing.
        if (n > SIZE_MAX / (3 * sizeof(int32_t))) return false;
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
    int32_t stackState_[kStackTargets];
    int32_t stackSock_[kStackTargets];
    int32_t stackWaiting_[kStackTargets];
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

void SteeringSession::Begin(const EtherParam& param) {
    char ip[17];
    CopyAddressText(ip, param.remoteIp);
    lock_.Acquire(ether::ParseAddress(ip), [] { return Continuing(); });
}

int EtherCmdExec(ParaCmdReq* req, const EtherParam* param, int parallel, SocketsHold hold,
                 SteeringSession* session) {
    const OperationScope operation;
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
        const int32_t code = LastErrCode();
        FillResults(req, count, code);
        return code;
    }

    TargetTables tables;
    if (!tables.Reserve(count)) {
        SetErr(kErrNoMemory, MSG_NO_MEMORY_TARGETS, count);
        FillResults(req, count, kErrNoMemory);
        return kErrNoMemory;
    }

    // Read once, so that the end below always matches the start.
    const bool held = hold == SocketsHold::kByCaller || SockStarted != 0;
    if (!held) {
        const int r = ether::StartSockets();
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
    SocketOverlap* const overlap = SocketOverlap::For(param, count, held);

    // Set-up: a target that cannot get a working socket stays pending; its
    // first send then fails and that failure becomes its result.
    for (int32_t i = 0; i < count; ++i) {
        sock[i] = ether::kNoSocket;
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
    ArpSteering ownSteering;
    ArpSteering& steering = session != nullptr ? session->steering() : ownSteering;
    // The shared address is this exchange's alone from its first steering
    // to its final clearing (found held at once where the caller holds it
    // for a whole chunk stream). A cancel while waiting for it ends the call
    // as cancelled, without steering anything.
    SteeringLock steerLock;
    const bool mayRun =
        parallel != 1 || steerLock.Acquire(ether::ParseAddress(remoteIp), [] { return Continuing(); });
    if (!mayRun) stoppedByCancel = true;
    for (int64_t k = 1; mayRun && k <= attempts; ++k) {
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
            if (k > 1) CountResend();
            if (const int32_t code = EtherSend(frame, frameLen, sock[i]); code != 0) {
                state[i] = kFailed;
                req->resultList[i] = code;
                --pending;
                continue;
            }
            TraceFrame({true, false, frame, static_cast<size_t>(frameLen), req->vcid, k, i});
        }
        int64_t timerStart = MonoNowNs();
        if (overlap != nullptr && k == 1) overlap->RequestsSent(state, kPending, count);

        // Receive passes.
        bool spun = false;
        for (;;) {
            int32_t nWaiting = 0;
            for (int32_t i = 0; i < count; ++i) {
                if (state[i] != kPending) continue;
                int32_t len = req->respLenList[i];
                const EtherRxResult got = EtherReceive(req->respList[i], &len, sock[i]);
                if (got.kind == EtherRxResult::Kind::kData) {
                    TraceFrame({false, false, req->respList[i], static_cast<size_t>(len), req->vcid, k, i});
                    if (ChkRespFrame(req->respList[i], &len)) {
                        state[i] = kAnswered;
                        req->respLenList[i] = len;
                        --pending;
                        timerStart = MonoNowNs();
                        continue;
                    }
                    // A datagram that is not a sound frame is dropped; the
                    // target keeps waiting for a good one.
                } else if (got.kind != EtherRxResult::Kind::kNothingYet) {
                    state[i] = kFailed;
                    req->resultList[i] = got.code;
                    --pending;
                    continue;
                }
                waiting[nWaiting++] = sock[i];
            }
            if (pending == 0) break;
            const uint32_t elapsed = ElapsedMs(timerStart);
            // One target's answer is looked for before the thread sleeps
            // (core/answer_spin.h), once per attempt. Only while the attempt
            // has time left: the pass after it then reads what came, just as
            // after a wait that ended early.
            if (count == 1 && nWaiting == 1 && !spun && elapsed < timeout) {
                spun = true;
                const ether::Socket one = waiting[0];
                if (ThreadAnswerSpin().Await(
                        [one] { return ether::WaitReadable(one, 0) == ether::Wait::kReady; }))
                    continue;
            }
            // Instead of sleeping a fixed millisecond, wait at most that long
            // and go on as soon as a pending target's reply is readable.
            ether::WaitAnyReadable(std::span<const ether::Socket>(waiting, static_cast<size_t>(nWaiting)),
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
            EtherCloseOwnSock(sock[i]);
        }
    }
    if (!held) ether::EndSockets();
    if (parallel == 1 && mayRun) {
        const MacAddr none{};
        steering.Update(remoteIp, &none, 0);
    }
    steerLock.Release();
    if (exhausted) {
        SetErr(kErrNoResponse, MSG_NO_RESPONSE);
        for (int32_t i = 0; i < count; ++i)
            if (state[i] == kPending) req->resultList[i] = kErrNoResponse;
    }
    if (!mayRun || !Continuing()) {
        FillResults(req, count, kErrCancelled);
        SetErrCode(kErrCancelled);
        return kErrCancelled;
    }
    for (int32_t i = 0; i < count; ++i)
        if (req->resultList[i] != 0) return LastErrCode();
    return 0;
}

int EtherCmdExecOne(CmdReq* req, const EtherParam* param, SocketsHold hold) {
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
    (void)EtherCmdExec(&one, param, 0, hold);
    return result;
}

namespace {

bool ReadsCmd(CmdUse use, int32_t cmdLen) {
    switch (use) {
        case CmdUse::kCommand:
            return cmdLen >= kMinBodyLen && cmdLen <= kMaxBodyLen;
        case CmdUse::kRelayed:
            // The relay's envelope and inner header take 48 of the 1440 bytes.
            return cmdLen >= kMinBodyLen && cmdLen <= kMaxBodyLen - 48;
        case CmdUse::kImage:
            return cmdLen > 0;
    }
    return true;
}

}  // namespace

int RefuseMissing(const CmdReq* req, const void* transport, const char* transportName,
                  const RemoteAddr* remote, bool needsRemote, CmdUse use) {
    if (RefuseNull(req, "req") || RefuseNull(transport, transportName) ||
        (needsRemote && RefuseNull(remote, "remote")) ||
        (ReadsCmd(use, req->cmdLen) && RefuseNull(req->cmd, "cmd")))
        return kErrNullArgument;
    return 0;
}

int RefuseParaMissing(ParaCmdReq* req, const EtherParam* ether, CmdUse use) {
    if (RefuseNull(req, "req") || RefuseNull(ether, "ether")) return kErrNullArgument;
    const int32_t count = req->count > 0 ? req->count : 0;
    if (count > 0 && RefuseNull(req->resultList, "resultList")) return kErrNullArgument;
    bool missing = ReadsCmd(use, req->cmdLen) && RefuseNull(req->cmd, "cmd");
    if (count > 0 && !missing)
        missing = RefuseNull(req->respList, "respList") || RefuseNull(req->respLenList, "respLenList") ||
                  RefuseNull(req->macList, "macList");
    for (int32_t i = 0; i < count && !missing; ++i) {
        // A device left out is never read from or written to.
        if (req->resultList[i] != 0) continue;
        missing = RefuseNullEntry(req->respList[i], "respList", i) ||
                  RefuseNullEntry(req->macList[i], "macList", i);
    }
    if (!missing) return 0;
    FillResults(req, count, kErrNullArgument);
    return kErrNullArgument;
}

}  // namespace devcmd

extern "C" {

int CmdEther(CmdReq* req, const EtherParam* ether) {
    const devcmd::OperationScope operation;
    if (const int rc = devcmd::RefuseMissing(req, ether, "ether")) return rc;
    devcmd::ArmContinue();
    return devcmd::EtherCmdExecOne(req, ether);
}

int ParaCmdEther(ParaCmdReq* req, const EtherParam* ether) {
    const devcmd::OperationScope operation;
    if (const int rc = devcmd::RefuseParaMissing(req, ether)) return rc;
    devcmd::ArmContinue();
    return devcmd::EtherCmdExec(req, ether, 1);
}

}  // extern "C"
