// Moves the set-up and tear-down of the per-exchange sockets off the critical
// path of a stream of UDP exchanges whose next exchange is known (the chunk
// stream of an upload, the resends of a relayed chunk).
//
// Every exchange still opens its own socket, and its resends leave from it;
// only the moments change. The socket of exchange n+1 is created, bound and
// connected right after exchange n's request has gone, while its answer is
// awaited, and exchange n's socket is closed right after exchange n+1's
// request has gone. A preparation that fails is undone without a trace (the
// error state is put back as it was), and the exchange that would have used
// it sets its socket up in today's order, so that the failure is reported
// there, with the same code and message, under the same conditions (the
// previous exchange's sockets closed first).
//
// Only exchanges with a local port of 0 take part: a fixed local port is
// shared by the sockets of one exchange and must not be held by two
// exchanges at once. A stream is owned by one link of one call; the engine
// sees it only while that link's exchange runs on the link's thread (Scope),
// so no other call, nor a host's call from a callback between exchanges, ever
// meets a prepared socket.
#pragma once

#include <cstdint>

#include "devcmd.h"

namespace devcmd {

class SocketOverlap {
  public:
    // Sockets prepared per exchange, one per target; a parallel exchange with
    // more targets keeps today's order. The tables live in the link, on the
    // caller's stack, so they stay small.
    static constexpr int32_t kMaxTargets = 256;

    SocketOverlap() = default;
    ~SocketOverlap() { End(); }
    SocketOverlap(const SocketOverlap&) = delete;
    SocketOverlap& operator=(const SocketOverlap&) = delete;

    // Makes the stream visible to the engine for one exchange of `param` on
    // this thread.
    class Scope {
      public:
        Scope(SocketOverlap& stream, const EtherParam* param);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        SocketOverlap* outer_;
    };

    // For the engine: the stream for an exchange of `param` with `count`
    // targets on this thread, or nullptr when the exchange keeps today's
    // order. `socketsHeld`: the exchange neither starts nor ends the sockets
    // library (an exchange that ends it would end the prepared sockets too).
    static SocketOverlap* For(const EtherParam* param, int32_t count, bool socketsHeld);

    // The socket prepared for target i, in *sock; false when there is none
    // (the caller then sets one up itself, and the previous exchange's
    // sockets are closed before, as in today's order).
    bool TakePrepared(int32_t i, int32_t* sock);
    // After an exchange's first send pass: closes the sockets the previous
    // exchange left open, then prepares one socket for each target whose
    // state is `pendingState`, for the next exchange.
    void RequestsSent(const int32_t* state, int32_t pendingState, int32_t count);
    // At the end of an exchange: target i's socket stays open until the next
    // exchange's request has gone.
    void Retire(int32_t i, int32_t sock);
    // Closes every socket the stream holds. Called before the sockets library
    // is ended, and by the destructor.
    void End();

  private:
    void CloseRetired();
    bool Matches(const EtherParam* param) const;

    const EtherParam* param_ = nullptr;  // set by the Scope of the running exchange
    // What the prepared sockets were set up with.
    char localIp_[17] = {};
    char remoteIp_[17] = {};
    uint16_t remotePort_ = 0;
    int32_t prepared_[kMaxTargets];
    int32_t retired_[kMaxTargets];
    int32_t preparedCount_ = 0;  // table entries in use
    int32_t retiredCount_ = 0;
};

}  // namespace devcmd
