// The UDP command engine: one frame, one socket per target, send passes and
// zero-wait receive passes with retries, one result per target.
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

// Whether the sockets of a parallel exchange would share one fixed local
// port: a port is bound only with a local address, and only targets that
// take part get a socket.
bool SharesFixedPort(const ParaCmdReq* req, const EtherParam* param, int32_t count) {
    if (param->localIp[0] == '\0' || param->localPort == 0) return false;
    int32_t taking = 0;
    for (int32_t i = 0; i < count && taking < 2; ++i)
        if (req->resultList[i] == 0) ++taking;
    return taking > 1;
}

// Milliseconds since `startNs`, truncated, as the unsigned 32-bit number the
// time-out is compared with.
uint32_t ElapsedMs(int64_t startNs) {
    return static_cast<uint32_t>(static_cast<uint64_t>(MonoElapsedMs(startNs)));
}

// Takes what a parallel exchange steers with before any target's socket
// exists, so that a descriptor limit reached on the way fails sockets, each
// with its target's own code, rather than the steering: the shared
// address's lock (clearing, with it, what killed hosts left) and the session
// with the host's network configuration. -1 when a cancel came while
// waiting for the lock; otherwise 0, or the platform's error number when the
// lock could not be had for want of resources.
int TakeSteering(SteeringLock& lock, ArpSteering& steering, const char* remoteIp) {
    const int r = lock.Acquire(
        ether::ParseAddress(remoteIp), [] { return Continuing(); }, &steering);
    // A failure here is recorded by the first steering, which opens again.
    if (r == 0) (void)steering.Open();
    return r;
}

// Points the shared address at one target's device just before its send. 0,
// or 90058 with the cause recorded when that could not be done: a datagram
// sent anyway would follow the host's own address resolution to whichever
// device answers for the address, so the target is not sent to.
int32_t SteerTo(ArpSteering& steering, const char* remoteIp, const MacAddr* mac, int lockFailure) {
    int32_t cause = lockFailure;
    if (cause == 0) {
        if (steering.Update(remoteIp, mac, 1) == 1) return 0;
        cause = LastErrCode();
        // An address that is no address was refused by every target's
        // socket set-up too: nothing can reach a device, and the send fails
        // with the platform's own code as it always has.
        if (cause == kErrRemoteIp) return 0;
    }
    SetErr(kErrSteering, MSG_STEERING, cause);
    return kErrSteering;
}

}  // namespace

void SteeringSession::Begin(const EtherParam& param) {
    char ip[17];
    CopyAddressText(ip, param.remoteIp);
    // Where it fails, every exchange of the stream tries again itself.
    (void)TakeSteering(lock_, steering_, ip);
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

    // The devices behind a shared address all answer from that one address
    // and port. With a fixed local port every target's socket would hold the
    // same port and peer, and the platform would hand every answer to one of
    // them: the others would be reported as silent, and that one could take
    // a neighbour's answer. No answer could be told to its device, so the
    // call is refused before anything is steered or sent, as the bind of a
    // port that another socket holds is refused.
    if (parallel == 1 && SharesFixedPort(req, param, count)) {
        SetErr(kErrBind, MSG_BIND, ether::AddressInUseError());
        FillResults(req, count, kErrBind);
        return kErrBind;
    }

    TargetTables tables;
    if (!tables.Reserve(count)) {
        SetErr(kErrNoMemory, MSG_NO_MEMORY_TARGETS, count);
        FillResults(req, count, kErrNoMemory);
        return kErrNoMemory;
    }

    // Every exchange holds a use of the sockets library for its whole
    // length, unless its caller on this thread holds one for it: an upload
    // that holds one on another thread (SockStarted) and ends meanwhile
    // then cannot take this exchange's sockets down with it, nor this
    // exchange's end the upload's (ether/ether.h).
    const bool held = hold == SocketsHold::kByCaller;
    if (!held) {
        const int r = BeginSocketsUse();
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

    // One session with the host's network configuration for all the
    // steering of this call: listing the adapters anew before every
    // device's datagram would cost more than the datagram itself. The
    // shared address is this exchange's alone from before its first
    // steering to its final clearing (found held at once where the caller
    // holds it for a whole chunk stream). A cancel while waiting for it ends
    // the call as cancelled, without steering anything.
    ArpSteering ownSteering;
    ArpSteering& steering = session != nullptr ? session->steering() : ownSteering;
    SteeringLock steerLock;
    const int steerTaken = parallel == 1 ? TakeSteering(steerLock, steering, remoteIp) : 0;
    const bool mayRun = steerTaken >= 0;
    const int steerLockFailure = steerTaken > 0 ? steerTaken : 0;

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
        // What the socket holds is dropped just before its request goes.
        EtherInitDev(localIp, &param->localPort, remoteIp, &param->remotePort, sock[i], false);
    }

    int32_t pending = 0;
    for (int32_t i = 0; i < count; ++i)
        if (state[i] == kPending) ++pending;

    const uint32_t timeout = static_cast<uint32_t>(req->timeout);
    const int64_t attempts = static_cast<int64_t>(req->retry) + 1;
    bool stoppedByCancel = !mayRun;
    for (int64_t k = 1; mayRun && k <= attempts; ++k) {
        if (!Continuing()) {
            stoppedByCancel = true;
            break;
        }
        // Send pass. In parallel mode each datagram leaves right after the
        // shared address was pointed at its target's hardware address, and
        // only then.
        for (int32_t i = 0; i < count; ++i) {
            if (state[i] != kPending) continue;
            int32_t code = 0;
            if (parallel == 1)
                code = SteerTo(steering, remoteIp, req->macList != nullptr ? req->macList[i] : nullptr,
                               steerLockFailure);
            if (k > 1 && code == 0) {
                CountResend();
            } else if (code == 0 && sock[i] != ether::kNoSocket) {
                // Nothing that reached the socket before its first request
                // answers that request: a forged answer queued since the
                // bind, or a late answer to an earlier exchange on the same
                // fixed port, or on a port the platform handed out again
                // (a prepared socket waits a whole exchange for its turn).
                // Later attempts resend the same command, so what comes
                // between them is an answer to it and is kept.
                ether::DiscardQueued(sock[i]);
            }
            if (code == 0) code = EtherSend(frame, frameLen, sock[i]);
            if (code != 0) {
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
    if (!held) EndSocketsUse();
    // Without the lock nothing was steered, and the entry may be another
    // holder's.
    if (parallel == 1 && mayRun && steerLockFailure == 0) {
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
