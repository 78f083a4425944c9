// Relayed commands: a command for a device that is not attached to the host
// travels inside a relay command (VCID 0x3001) to the attached device, which
// forwards the inner frame to the remote device named by an 8-byte address
// and answers with a status byte and the remote device's response frame.
//
// The envelope and the attached device's answer are described in
// docs/wire-format.md ("Relay envelope"); the simulated relay (sim/relay.cpp)
// unwraps and wraps them with code of its own.
#include <cstring>

#include "core/args.h"
#include "core/resends.h"
#include "core/state.h"
#include "devcmd.h"
#include "protocol/exchange.h"
#include "protocol/frame.h"
#include "protocol/relay_answer.h"

namespace devcmd {

namespace {

constexpr uint32_t kRelayVcid = 0x3001;
// The envelope adds 18 bytes to the inner frame's 30-byte header, and the
// outer body may not exceed 1440 bytes, so the inner body may not exceed 1392.
constexpr int32_t kMinRemoteCmdLen = 4;
constexpr int32_t kMaxRemoteCmdLen = 1392;
constexpr int kEnvelopeHeaderLen = 20;
constexpr int kEnvelopeOverhead = kEnvelopeHeaderLen - 2 + kFrameHeaderLen;  // 48
// Where the inner frame is built inside the work buffer: its lead-in lands on
// bytes 18 and 19, which the length N then overwrites, so the carried part
// begins exactly at offset 20 without a second copy.
constexpr int kInnerFrameOffset = kEnvelopeHeaderLen - 2;
constexpr int kWorkBufferLen = 1600;
// Status 0x12 asks for the command again; any other non-zero status on the
// fifth attempt ends the relay.
constexpr uint8_t kStatusAgain = 0x12;
constexpr int kMaxAttempts = 5;

// One exchange of the outer request with the attached device. The Ethernet
// transport runs it as a one-target plain exchange, the way CmdEther does: the
// result is the target's own result slot, not the engine's return value.
// Returns 0 on success, otherwise non-zero with the reason in the
// operation's record.
int ExchangeOuter(CmdReq* outer, const EtherParam* ether, const SerialParam* serial, Transport transport,
                  SocketsHold hold) {
    if (transport == Transport::kSerial) return SerialCmdExec(outer, serial);

    return EtherCmdExecOne(outer, ether, hold);
}

}  // namespace

int RemoteCmdExec(CmdReq* req, const EtherParam* ether, const SerialParam* serial, RemoteAddr* remote,
                  Transport transport, SocketsHold hold) {
    const OperationScope operation;
    uint8_t work[kWorkBufferLen] = {};
    ArmContinue();

    const int32_t n = req->cmdLen;
    if (n < kMinRemoteCmdLen || n > kMaxRemoteCmdLen) {
        SetErr(kErrRemoteLength, MSG_REMOTE_LENGTH, n);
        return kErrRemoteLength;
    }

    // The inner frame, built in place; bytes 0..17 are still zero.
    std::memcpy(work + kInnerFrameOffset + kFrameHeaderLen, req->cmd, static_cast<size_t>(n));
    int32_t innerLen = n;
    if (MakeCmdFrame(work + kInnerFrameOffset, &innerLen, req->vcid) == 0) return LastErrCode();

    std::memcpy(work + 4, remote->addr, sizeof remote->addr);
    const uint32_t carried = static_cast<uint32_t>(innerLen) - 2;
    for (int i = 0; i < 4; ++i) work[16 + i] = static_cast<uint8_t>(carried >> (8 * i));

    CmdReq outer{};
    outer.vcid = kRelayVcid;
    outer.cmd = work;
    outer.cmdLen = n + kEnvelopeOverhead;
    outer.resp = req->resp;
    outer.retry = req->retry;
    outer.timeout = req->timeout;
    outer.reserved = req->reserved;

    for (int attempt = 1;; ++attempt) {
        // A completed exchange writes the outer body length into respLen, so
        // every attempt starts again from the caller's capacity. The flag is
        // set to 1 again before every attempt; a cancel that came since the
        // call began still ends it (Continuing() also checks the generation).
        outer.respLen = req->respLen;
        if (attempt > 1) CountResend();
        ArmContinue();
        if (const int rc = ExchangeOuter(&outer, ether, serial, transport, hold); rc != 0) {
            // The record holds the exchange's own reason (91001 after a
            // cancel); the exchange's result stands in should it ever have
            // left none.
            const int32_t recorded = LastErrCode();
            return recorded != 0 ? recorded : rc;
        }
        const uint8_t status = outer.resp[0];
        remote->status = status;
        if (status != 0 && attempt >= kMaxAttempts) {
            SetErr(kErrRemoteStatus, MSG_REMOTE_STATUS, status);
            return kErrRemoteStatus;
        }
        if (status != kStatusAgain) break;
    }

    int32_t bodyLen = 0;
    if (const int rc = UnwrapRelayAnswer(outer.resp, outer.respLen, &bodyLen); rc != 0) return rc;
    req->respLen = bodyLen;
    return 0;
}

int UnwrapRelayAnswer(uint8_t* resp, int32_t bodyLen, int32_t* innerLen) {
    // Restore the carried frame's lead-in in front of it and check it as any
    // response frame. A body too short to hold even the 20-byte relay header
    // carries no frame at all; it is refused as a frame that is too short,
    // with the same length the unwrap would have produced (body length minus
    // 18), and nothing is moved, since the bytes behind such a body are not
    // part of the answer.
    int32_t frameLen = bodyLen - (kEnvelopeHeaderLen - 2);
    if (bodyLen < kEnvelopeHeaderLen) {
        SetErr(kErrRecvDataLength, MSG_RECV_DATA_LENGTH, frameLen);
        return kErrRecvDataLength;
    }
    std::memmove(resp + 2, resp + kEnvelopeHeaderLen, static_cast<size_t>(bodyLen - kEnvelopeHeaderLen));
    resp[0] = 0;
    resp[1] = 0;
    if (ChkRespFrame(resp, &frameLen) == 0) return LastErrCode();
    *innerLen = frameLen;
    return 0;
}

}  // namespace devcmd

extern "C" {

DEVCMD_API int RemoteEther(CmdReq* req, const EtherParam* ether, RemoteAddr* remote) {
    if (const int rc = devcmd::RefuseMissing(req, ether, "ether", remote, true, devcmd::CmdUse::kRelayed))
        return rc;
    return devcmd::RemoteCmdExec(req, ether, nullptr, remote, devcmd::Transport::kEther);
}

DEVCMD_API int RemoteSerial(CmdReq* req, const SerialParam* serial, RemoteAddr* remote) {
    if (const int rc = devcmd::RefuseMissing(req, serial, "serial", remote, true, devcmd::CmdUse::kRelayed))
        return rc;
    return devcmd::RemoteCmdExec(req, nullptr, serial, remote, devcmd::Transport::kSerial);
}

}  // extern "C"
