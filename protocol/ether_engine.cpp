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
// the same tables from one heap block, for the length of the call or, within
// a chunk stream, of the stream. The stack part stays small: host threads
// may run the call on a small stack.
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
    // A larger request takes its tables from `reuse` where given (grown when
    // too small), otherwise from a block of the call's own.
    bool Reserve(int32_t count, TargetBlock* reuse) {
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
        TargetBlock& block = reuse != nullptr ? *reuse : own_;
        if (block.targets < n) {
            block.data.reset(new (std::nothrow) int32_t[3 * n]);
            block.targets = block.data ? n : 0;
            if (!block.data) return false;
        }
        state_ = block.data.get();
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
    TargetBlock own_;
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

namespace {

// One call of the engine, in the phases it runs: the frame built once, the
// checks and resources taken before any socket, the targets set up, the
// attempts (each a send pass and receive passes), and the finish that
// closes, clears and settles every result.
class EtherExchange {
  public:
    EtherExchange(ParaCmdReq* req, const EtherParam* param, EtherMode mode, SocketsHold hold,
                  SteeringSession* session)
        : req_(req),
          param_(param),
          parallel_(mode == EtherMode::kParallel),
          held_(hold == SocketsHold::kByCaller),
          count_(req->count > 0 ? req->count : 0),
          targetBlock_(session != nullptr ? &session->targets() : nullptr),
          steering_(session != nullptr ? session->steering() : ownSteering_) {}

    int Run() {
        if (const int rc = BuildFrame()) return rc;
        if (const int rc = TakeResources()) return rc;
        TakeSteeringIfParallel();
        SetUpTargets();
        const bool stoppedByCancel = RunAttempts();
        return Finish(!stoppedByCancel && pending_ > 0);
    }

  private:
    int Refuse(int32_t code) {
        FillResults(req_, count_, code);
        return code;
    }
    int BuildFrame();
    int TakeResources();
    void TakeSteeringIfParallel();
    void SetUpTargets();
    bool RunAttempts();
    void SendPass(int64_t k);
    bool ReceivePasses(int64_t k);
    int32_t PollTargets(int64_t k, int64_t* timerStart);
    void Settle(int32_t i, int32_t state, int32_t result) {
        state_[i] = state;
        if (state == kFailed) req_->resultList[i] = result;
        --pending_;
    }
    int Finish(bool exhausted);

    ParaCmdReq* const req_;
    const EtherParam* const param_;
    const bool parallel_;
    const bool held_;
    const int32_t count_;
    uint8_t frame_[kFrameBufferSize] = {};
    int32_t frameLen_ = 0;
    TargetTables tables_;
    TargetBlock* const targetBlock_;  // a chunk stream's, kept across its exchanges
    int32_t* state_ = nullptr;
    int32_t* sock_ = nullptr;
    int32_t* waiting_ = nullptr;
    char localIp_[17] = {};
    char remoteIp_[17] = {};
    ArpSteering ownSteering_;
    ArpSteering& steering_;
    SteeringLock steerLock_;
    bool mayRun_ = true;
    int steerLockFailure_ = 0;
    SocketOverlap* overlap_ = nullptr;
    int32_t pending_ = 0;
};

// The length check and the frame, built once: the same bytes go to every
// target at every attempt.
int EtherExchange::BuildFrame() {
    const int32_t cmdLen = req_->cmdLen;
    if (cmdLen < kMinBodyLen || cmdLen > kMaxBodyLen) {
        SetErr(kErrSendCmdLength, MSG_SEND_CMD_LENGTH, cmdLen);
        return Refuse(kErrSendCmdLength);
    }
    std::memcpy(frame_ + kFrameHeaderLen, req_->cmd, static_cast<size_t>(cmdLen));
    frameLen_ = cmdLen;
    if (!MakeCmdFrame(frame_, &frameLen_, req_->vcid)) return Refuse(LastErrCode());
    return 0;
}

// What the call needs before any target's socket: a refusal of what could
// not work, the tables, and the sockets library.
int EtherExchange::TakeResources() {
    // The devices behind a shared address all answer from that one address
    // and port. With a fixed local port every target's socket would hold the
    // same port and peer, and the platform would hand every answer to one of
    // them: the others would be reported as silent, and that one could take
    // a neighbour's answer. No answer could be told to its device, so the
    // call is refused before anything is steered or sent, as the bind of a
    // port that another socket holds is refused.
    if (parallel_ && SharesFixedPort(req_, param_, count_)) {
        SetErr(kErrBind, MSG_BIND, ether::AddressInUseError());
        return Refuse(kErrBind);
    }
    if (!tables_.Reserve(count_, targetBlock_)) {
        SetErr(kErrNoMemory, MSG_NO_MEMORY_TARGETS, count_);
        return Refuse(kErrNoMemory);
    }
    state_ = tables_.state();
    sock_ = tables_.sock();
    waiting_ = tables_.waiting();
    // Every exchange holds a use of the sockets library for its whole
    // length, unless its caller on this thread holds one for it: an upload
    // that holds one on another thread (SockStarted) and ends meanwhile
    // then cannot take this exchange's sockets down with it, nor this
    // exchange's end the upload's (ether/ether.h).
    if (!held_) {
        const int r = BeginSocketsUse();
        if (r != 0) {
            SetErr(r, MSG_WINSOCK_INIT, r);
            return Refuse(r);
        }
    }
    CopyAddressText(localIp_, param_->localIp);
    CopyAddressText(remoteIp_, param_->remoteIp);
    return 0;
}

// One session with the host's network configuration for all the steering
// of this call: listing the adapters anew before every device's datagram
// would cost more than the datagram itself. The shared address is this
// exchange's alone from before its first steering to its final clearing
// (found held at once where the caller holds it for a whole chunk stream).
// A cancel while waiting for it ends the call as cancelled, without
// steering anything.
void EtherExchange::TakeSteeringIfParallel() {
    const int taken = parallel_ ? TakeSteering(steerLock_, steering_, remoteIp_) : 0;
    mayRun_ = taken >= 0;
    steerLockFailure_ = taken > 0 ? taken : 0;
}

// Set-up: a target that cannot get a working socket stays pending; its
// first send then fails and that failure becomes its result. Within an
// upload's chunk stream the sockets may have been set up while the previous
// exchange waited (protocol/socket_overlap.h).
void EtherExchange::SetUpTargets() {
    overlap_ = SocketOverlap::For(param_, count_, held_);
    for (int32_t i = 0; i < count_; ++i) {
        sock_[i] = ether::kNoSocket;
        if (req_->resultList[i] != 0) {
            state_[i] = kExcluded;
            continue;
        }
        state_[i] = kPending;
        ++pending_;
        if (overlap_ != nullptr && overlap_->TakePrepared(i, &sock_[i])) continue;
        sock_[i] = EtherOpenSock(0);
        // What the socket holds is dropped just before its request goes.
        EtherInitDev(localIp_, &param_->localPort, remoteIp_, &param_->remotePort, sock_[i], false);
    }
}

// The attempts; true when a cancel stopped them.
bool EtherExchange::RunAttempts() {
    if (!mayRun_) return true;
    const int64_t attempts = static_cast<int64_t>(req_->retry) + 1;
    for (int64_t k = 1; k <= attempts; ++k) {
        if (!Continuing()) return true;
        SendPass(k);
        if (ReceivePasses(k)) break;
    }
    return false;
}

// In parallel mode each datagram leaves right after the shared address was
// pointed at its target's hardware address, and only then.
void EtherExchange::SendPass(int64_t k) {
    for (int32_t i = 0; i < count_; ++i) {
        if (state_[i] != kPending) continue;
        int32_t code = 0;
        if (parallel_)
            code = SteerTo(steering_, remoteIp_, req_->macList != nullptr ? req_->macList[i] : nullptr,
                           steerLockFailure_);
        if (k > 1 && code == 0) {
            CountResend();
        } else if (code == 0 && sock_[i] != ether::kNoSocket) {
            // Nothing that reached the socket before its first request
            // answers that request: a forged answer queued since the bind,
            // or a late answer to an earlier exchange on the same fixed
            // port, or on a port the platform handed out again (a prepared
            // socket waits a whole exchange for its turn). Later attempts
            // resend the same command, so what comes between them is an
            // answer to it and is kept.
            ether::DiscardQueued(sock_[i]);
        }
        if (code == 0) code = EtherSend(frame_, frameLen_, sock_[i]);
        if (code != 0) {
            Settle(i, kFailed, code);
            continue;
        }
        TraceFrame({true, false, frame_, static_cast<size_t>(frameLen_), req_->vcid, k, i});
    }
}

// One zero-wait look at every pending target: an answer settles it and
// restarts the wait, a failed receive fails it. Returns how many sockets are
// still waiting (in waiting_).
int32_t EtherExchange::PollTargets(int64_t k, int64_t* timerStart) {
    int32_t nWaiting = 0;
    for (int32_t i = 0; i < count_; ++i) {
        if (state_[i] != kPending) continue;
        int32_t len = req_->respLenList[i];
        const EtherRxResult got = EtherReceive(req_->respList[i], &len, sock_[i]);
        if (got.kind == EtherRxResult::Kind::kData) {
            TraceFrame({false, false, req_->respList[i], static_cast<size_t>(len), req_->vcid, k, i});
            if (ChkRespFrame(req_->respList[i], &len)) {
                req_->respLenList[i] = len;
                Settle(i, kAnswered, 0);
                *timerStart = MonoNowNs();
                continue;
            }
            // A datagram that is not a sound frame is dropped; the target
            // keeps waiting for a good one.
        } else if (got.kind != EtherRxResult::Kind::kNothingYet) {
            Settle(i, kFailed, got.code);
            continue;
        }
        waiting_[nWaiting++] = sock_[i];
    }
    return nWaiting;
}

// The receive passes of attempt k, until every target settled (true), or
// the attempt's time ran out or a cancel came (false).
bool EtherExchange::ReceivePasses(int64_t k) {
    const uint32_t timeout = static_cast<uint32_t>(req_->timeout);
    int64_t timerStart = MonoNowNs();
    if (overlap_ != nullptr && k == 1) overlap_->RequestsSent(state_, kPending, count_);
    bool spun = false;
    for (;;) {
        const int32_t nWaiting = PollTargets(k, &timerStart);
        if (pending_ == 0) return true;
        const uint32_t elapsed = ElapsedMs(timerStart);
        // One target's answer is looked for before the thread sleeps
        // (core/answer_spin.h), once per attempt. Only while the attempt
        // has time left: the pass after it then reads what came, just as
        // after a wait that ended early.
        if (count_ == 1 && nWaiting == 1 && !spun && elapsed < timeout) {
            spun = true;
            const ether::Socket one = waiting_[0];
            if (ThreadAnswerSpin().Await(
                    [one] { return ether::WaitReadable(one, 0) == ether::Wait::kReady; }))
                continue;
        }
        // Instead of sleeping a fixed millisecond, wait at most that long
        // and go on as soon as a pending target's reply is readable.
        ether::WaitAnyReadable(std::span<const ether::Socket>(waiting_, static_cast<size_t>(nWaiting)),
                               kPassWaitMs);
        if (elapsed >= timeout || !Continuing()) return false;
    }
}

// Closes (or hands back) every socket, ends the sockets library's use,
// clears the steering, and settles the results: 90017 for targets still
// pending after the last attempt, 91001 for all after a cancel.
int EtherExchange::Finish(bool exhausted) {
    for (int32_t i = 0; i < count_; ++i) {
        if (state_[i] == kExcluded) continue;
        if (overlap_ != nullptr) {
            overlap_->Retire(i, sock_[i]);
        } else {
            EtherCloseOwnSock(sock_[i]);
        }
    }
    if (!held_) EndSocketsUse();
    // Without the lock nothing was steered, and the entry may be another
    // holder's.
    if (parallel_ && mayRun_ && steerLockFailure_ == 0) {
        const MacAddr none{};
        steering_.Update(remoteIp_, &none, 0);
    }
    steerLock_.Release();
    if (exhausted) {
        SetErr(kErrNoResponse, MSG_NO_RESPONSE);
        for (int32_t i = 0; i < count_; ++i)
            if (state_[i] == kPending) req_->resultList[i] = kErrNoResponse;
    }
    if (!mayRun_ || !Continuing()) {
        FillResults(req_, count_, kErrCancelled);
        SetErrCode(kErrCancelled);
        return kErrCancelled;
    }
    for (int32_t i = 0; i < count_; ++i)
        if (req_->resultList[i] != 0) return LastErrCode();
    return 0;
}

}  // namespace

int EtherCmdExec(ParaCmdReq* req, const EtherParam* param, EtherMode mode, SocketsHold hold,
                 SteeringSession* session) {
    const OperationScope operation;
    EtherExchange exchange(req, param, mode, hold, session);
    return exchange.Run();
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
    (void)EtherCmdExec(&one, param, EtherMode::kPlain, hold);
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
    return devcmd::EtherCmdExec(req, ether, devcmd::EtherMode::kParallel);
}

}  // extern "C"
