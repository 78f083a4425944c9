#include "protocol/socket_overlap.h"

#include <cstring>

#include "core/state.h"
#include "ether/ether.h"
#include "ether/net.h"

namespace devcmd {

namespace {

// The stream of the link whose exchange runs on this thread, if any.
thread_local SocketOverlap* tCurrent = nullptr;

void CopyText(char (&out)[17], const char (&field)[16]) {
    std::memcpy(out, field, sizeof field);
    out[16] = '\0';
}

}  // namespace

SocketOverlap::Scope::Scope(SocketOverlap& stream, const EtherParam* param) : outer_(tCurrent) {
    stream.param_ = param;
    tCurrent = &stream;
}

SocketOverlap::Scope::~Scope() {
    tCurrent->param_ = nullptr;
    tCurrent = outer_;
}

SocketOverlap* SocketOverlap::For(const EtherParam* param, int32_t count, bool socketsHeld) {
    SocketOverlap* s = tCurrent;
    // Only the link's own exchanges, within an upload that holds the sockets
    // library, with platform-chosen local ports.
    if (s == nullptr || param == nullptr || s->param_ != param || !socketsHeld) return nullptr;
    if (param->localPort != 0 || count > kMaxTargets) return nullptr;
    return s;
}

bool SocketOverlap::Matches(const EtherParam* param) const {
    char localIp[17];
    char remoteIp[17];
    CopyText(localIp, param->localIp);
    CopyText(remoteIp, param->remoteIp);
    return std::strcmp(localIp, localIp_) == 0 && std::strcmp(remoteIp, remoteIp_) == 0 &&
           param->remotePort == remotePort_;
}

bool SocketOverlap::TakePrepared(int32_t i, int32_t* sock) {
    if (i < preparedCount_ && prepared_[i] != ether::kNoSocket && Matches(param_)) {
        *sock = prepared_[i];
        prepared_[i] = ether::kNoSocket;
        return true;
    }
    // Today's order from here: the previous exchange's sockets go before
    // this one's are set up.
    CloseRetired();
    return false;
}

void SocketOverlap::CloseRetired() {
    for (int32_t i = 0; i < retiredCount_; ++i) {
        if (retired_[i] != ether::kNoSocket) EtherCloseOwnSock(retired_[i]);
        retired_[i] = ether::kNoSocket;
    }
    retiredCount_ = 0;
}

void SocketOverlap::RequestsSent(const int32_t* state, int32_t pendingState, int32_t count) {
    CloseRetired();
    // Prepared sockets that no longer fit the exchange (another address) are
    // of no use.
    if (!Matches(param_)) {
        for (int32_t i = 0; i < preparedCount_; ++i) {
            if (prepared_[i] != ether::kNoSocket) ether::CloseOwnSocket(prepared_[i]);
            prepared_[i] = ether::kNoSocket;
        }
        preparedCount_ = 0;
        CopyText(localIp_, param_->localIp);
        CopyText(remoteIp_, param_->remoteIp);
        remotePort_ = param_->remotePort;
    }
    for (int32_t i = preparedCount_; i < count; ++i) prepared_[i] = ether::kNoSocket;
    if (count > preparedCount_) preparedCount_ = count;

    // A failed preparation leaves no trace: the exchange that needs the
    // socket sets it up again and records the failure there.
    const QuietScope quiet;
    for (int32_t i = 0; i < count; ++i) {
        if (state[i] != pendingState || prepared_[i] != ether::kNoSocket) continue;
        const int32_t s = EtherOpenSock(0);
        if (s < 0) continue;
        // The engine drops what the socket holds just before its request goes.
        if (!EtherInitDev(localIp_, &param_->localPort, remoteIp_, &remotePort_, s, false)) {
            ether::CloseOwnSocket(s);
            continue;
        }
        prepared_[i] = s;
    }
}

void SocketOverlap::Retire(int32_t i, int32_t sock) {
    // A target without a socket is closed as today (the close records its
    // failure at once).
    if (i >= kMaxTargets || sock == ether::kNoSocket) {
        EtherCloseOwnSock(sock);
        return;
    }
    for (int32_t k = retiredCount_; k <= i; ++k) retired_[k] = ether::kNoSocket;
    if (i >= retiredCount_) retiredCount_ = i + 1;
    // A socket still retired from an exchange whose requests never went (a
    // cancel before the first send) goes now.
    if (retired_[i] != ether::kNoSocket) EtherCloseOwnSock(retired_[i]);
    retired_[i] = sock;
}

void SocketOverlap::End() {
    CloseRetired();
    for (int32_t i = 0; i < preparedCount_; ++i) {
        if (prepared_[i] != ether::kNoSocket) ether::CloseOwnSocket(prepared_[i]);
        prepared_[i] = ether::kNoSocket;
    }
    preparedCount_ = 0;
}

}  // namespace devcmd
