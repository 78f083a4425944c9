// Linux back-end of the socket calls: BSD sockets and poll().
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/clock.h"
#include "ether/net.h"

namespace devcmd::ether {

namespace {

sockaddr_in MakeAddress(uint32_t addr, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = addr;
    return sa;
}

bool OptionLevelAndName(Option option, int* level, int* name) {
    switch (option) {
        case Option::kTcpNoDelay:
            *level = IPPROTO_TCP;
            *name = TCP_NODELAY;
            return true;
        case Option::kRecvBuffer:
            *level = SOL_SOCKET;
            *name = SO_RCVBUF;
            return true;
        case Option::kSendBuffer:
            *level = SOL_SOCKET;
            *name = SO_SNDBUF;
            return true;
        case Option::kReuseAddress:
            *level = SOL_SOCKET;
            *name = SO_REUSEADDR;
            return true;
    }
    errno = EINVAL;
    return false;
}

// poll() that sits out signals: an interrupted wait goes on with the time
// that is left, so a host's signal handler never turns into a failure.
int PollFor(pollfd* fds, nfds_t n, int timeoutMs) {
    const int64_t start = MonoNowNs();
    int left = timeoutMs;
    for (;;) {
        const int r = poll(fds, n, left);
        if (r >= 0 || errno != EINTR) return r;
        const int64_t spent = MonoElapsedMs(start);
        left = spent >= timeoutMs ? 0 : timeoutMs - static_cast<int>(spent);
    }
}

Wait WaitFor(Socket sock, short events, int timeoutMs) {
    pollfd fd{sock, events, 0};
    const int r = PollFor(&fd, 1, timeoutMs);
    if (r < 0) return Wait::kFailed;
    if (r == 0) return Wait::kTimedOut;
    if (fd.revents & POLLNVAL) {
        errno = EBADF;
        return Wait::kFailed;
    }
    // A stream socket that has never been connected reports a hang-up and
    // nothing else: it has nothing to be read, and a receive on it would
    // only fail for want of a connection.
    if (events == POLLIN && (fd.revents & (POLLIN | POLLERR)) == 0) return Wait::kTimedOut;
    // POLLERR and POLLHUP count as ready otherwise: the send or receive that
    // follows reports the socket's error (for example a refused datagram).
    return Wait::kReady;
}

// The errors a socket keeps pending until a send or a read collects and
// clears them (a refused datagram, an unreachable host).
bool PendingError(int e) {
    return e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH || e == EHOSTDOWN || e == ENETDOWN ||
           e == ECONNRESET;
}

}  // namespace

int StartSockets() {
    return 0;
}

void EndSockets() {}

int LastSocketError() {
    return errno;
}

Socket OpenSocket(bool stream) {
    const int fd = socket(AF_INET, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    return fd < 0 ? kNoSocket : fd;
}

bool SetOption(Socket sock, Option option, int value) {
    int level = 0;
    int name = 0;
    if (!OptionLevelAndName(option, &level, &name)) return false;
    return setsockopt(sock, level, name, &value, sizeof value) == 0;
}

bool GetOption(Socket sock, Option option, int* value) {
    int level = 0;
    int name = 0;
    if (!OptionLevelAndName(option, &level, &name)) return false;
    socklen_t len = sizeof *value;
    return getsockopt(sock, level, name, value, &len) == 0;
}

namespace {

bool Digit(char c) {
    return c >= '0' && c <= '9';
}

// The plain form "a.b.c.d", each part 0 to 255 in decimal without a leading
// zero and nothing after the last: true with the address (network order) in
// *addr. Any other text is left to inet_addr.
bool ParsePlainQuad(const char* p, uint32_t* addr) {
    uint8_t parts[4];
    for (int i = 0; i < 4; ++i) {
        if (!Digit(*p)) return false;
        unsigned v = static_cast<unsigned>(*p++ - '0');
        if (v == 0 && Digit(*p)) return false;  // a leading zero reads as octal
        for (int d = 0; d < 2 && Digit(*p); ++d) v = v * 10 + static_cast<unsigned>(*p++ - '0');
        if (Digit(*p) || v > 255) return false;
        parts[i] = static_cast<uint8_t>(v);
        if (i < 3 && *p++ != '.') return false;
    }
    if (*p != '\0') return false;
    std::memcpy(addr, parts, sizeof parts);
    return true;
}

}  // namespace

uint32_t ParseAddress(const char* text) {
    // Every exchange parses its two addresses; the plain form that nearly
    // every caller passes is read directly, and inet_addr keeps its other
    // forms (fewer parts, octal, hexadecimal, trailing blanks) as they are.
    uint32_t addr = 0;
    if (text != nullptr && ParsePlainQuad(text, &addr)) return addr;
    return inet_addr(text);
}

bool Bind(Socket sock, uint32_t addr, uint16_t port) {
    const sockaddr_in sa = MakeAddress(addr, port);
    return bind(sock, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

BindResult BindReusable(Socket sock, uint32_t addr, uint16_t port) {
    const int on = 1;
    // Linux hands one ephemeral port to several datagram sockets at once when
    // all of them have SO_REUSEADDR on. Two sockets of one parallel exchange,
    // bound to port 0 and connected to the same shared address, could then
    // get the same local port, and the replies of both devices would reach
    // only one of them (the other ends with "No Response"). Port 0 is
    // therefore bound before address reuse is switched on, which picks a
    // port of its own and leaves the socket as asked for. Should that bind
    // fail, the usual order (option, then bind) runs and tells which step
    // failed, exactly as it would have.
    if (port == 0 && Bind(sock, addr, port)) {
        return setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 ? BindResult::kBound
                                                                               : BindResult::kOptionFailed;
    }
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return BindResult::kOptionFailed;
    return Bind(sock, addr, port) ? BindResult::kBound : BindResult::kBindFailed;
}

bool Connect(Socket sock, uint32_t addr, uint16_t port) {
    const sockaddr_in sa = MakeAddress(addr, port);
    return connect(sock, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

bool Listen(Socket sock, int backlog) {
    return listen(sock, backlog) == 0;
}

Socket Accept(Socket listenSock) {
    for (;;) {
        const int fd = accept4(listenSock, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return fd;
        if (errno != EINTR) return kNoSocket;
    }
}

bool CloseSocket(Socket sock) {
    // Only a socket is closed here. A descriptor of another kind (a file, a
    // pipe, a terminal) that a host hands over by mistake belongs to someone
    // else; it is refused, as a socket close refuses a handle that is no
    // socket, and stays open.
    struct stat st {};
    if (fstat(sock, &st) == 0 && !S_ISSOCK(st.st_mode)) {
        errno = ENOTSOCK;
        return false;
    }
    return CloseOwnSocket(sock);
}

bool CloseOwnSocket(Socket sock) {
    // Linux releases the descriptor even when close() reports EINTR, so that
    // is a success and is never retried (a retry could close a descriptor
    // that another thread has just been given).
    return close(sock) == 0 || errno == EINTR;
}

Wait WaitWritable(Socket sock, int timeoutMs) {
    return WaitFor(sock, POLLOUT, timeoutMs);
}

Wait WaitReadable(Socket sock, int timeoutMs) {
    return WaitFor(sock, POLLIN, timeoutMs);
}

void WaitAnyReadable(std::span<const Socket> socks, int timeoutMs) {
    // Watched from the stack, kStackWaitSockets at a time: every group but
    // the last is looked at without waiting, the last one is waited on.
    // Nothing is allocated and nothing is kept for the thread: the wait runs
    // about once per millisecond of an exchange on the host's own thread.
    pollfd fds[kStackWaitSockets];
    size_t next = 0;
    for (;;) {
        nfds_t n = 0;
        while (next < socks.size() && n < kStackWaitSockets) {
            const Socket s = socks[next++];
            if (s != kNoSocket) fds[n++] = pollfd{s, POLLIN, 0};
        }
        if (next >= socks.size()) {
            PollFor(fds, n, timeoutMs);
            return;
        }
        if (PollFor(fds, n, 0) > 0) return;
    }
}

int64_t Send(Socket sock, std::span<const uint8_t> data) {
    for (;;) {
        // MSG_NOSIGNAL: a stream whose peer has gone answers EPIPE instead of
        // killing the host with SIGPIPE.
        const ssize_t n = send(sock, data.data(), data.size(), MSG_NOSIGNAL);
        if (n >= 0) return n;
        if (errno != EINTR) return -1;
    }
}

SentNow SendNow(Socket sock, std::span<const uint8_t> data) {
    for (;;) {
        const ssize_t n = send(sock, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return {SentNow::Kind::kSent, n};
        if (errno == EINTR) continue;
        // The errors a socket keeps pending until a call collects them: the
        // send just collected one, and a readiness check before it would
        // have found the socket ready and the send failing with it.
        if (PendingError(errno)) return {SentNow::Kind::kFailed, 0};
        return {SentNow::Kind::kUnsure, 0};
    }
}

namespace {

// Other senders' datagrams dropped by one read before it gives up for this
// call (the caller's next poll goes on); the connect lets none in after it,
// so only what was queued before it, or raced it, is ever dropped here.
constexpr int kMaxDroppedPerRead = 64;

bool SameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// One read with recvmsg(), which also reports when a datagram was cut to fit
// the buffer (MSG_TRUNC); a plain recv() would hand over the cut datagram as
// if it were whole. On a stream the flag never appears. A cut datagram is
// consumed, as the receive of a too-large datagram is elsewhere, so that the
// next read sees the next datagram.
//
// The read asks for each datagram's source. On a connected datagram socket
// a datagram from anyone but the peer is dropped and the read goes on
// without waiting: the kernel hands a connected socket only its peer's
// datagrams, but what reached the socket before the connect (between the
// bind and the connect of a set-up, from whoever knew the port) stays
// queued, and one that the kernel was delivering while the connect ran can
// land after it. A stream reports no source; an unconnected socket has no
// peer; both are read as they are.
Received ReadOnce(Socket sock, std::span<uint8_t> buffer, bool now) {
    int flags = now ? MSG_DONTWAIT : 0;
    sockaddr_in peer{};
    int peerKnown = -1;  // not looked up yet
    int dropped = 0;
    for (;;) {
        sockaddr_in from{};
        iovec iov{buffer.data(), buffer.size()};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        const ssize_t n = recvmsg(sock, &msg, flags);
        if (n < 0) {
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && (flags & MSG_DONTWAIT))
                return {Received::Kind::kWouldWait, 0};
            // A read that the socket refuses before looking for data leaves
            // the socket as it was; a pending socket error (a refused
            // datagram) is reported as a failure, as the readiness check
            // would have let the read report it.
            if (now && (errno == ENOTCONN || errno == EINVAL || errno == EBADF || errno == ENOTSOCK ||
                        errno == EOPNOTSUPP))
                return {Received::Kind::kRefused, 0};
            return {Received::Kind::kFailed, 0};
        }
        if (msg.msg_namelen >= sizeof from && from.sin_family == AF_INET) {
            if (peerKnown < 0) {
                socklen_t len = sizeof peer;
                peerKnown = getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
                                    peer.sin_family == AF_INET
                                ? 1
                                : 0;
            }
            if (peerKnown == 1 && !SameEndpoint(from, peer)) {
                if (++dropped >= kMaxDroppedPerRead) return {Received::Kind::kWouldWait, 0};
                flags |= MSG_DONTWAIT;
                continue;
            }
        }
        if (msg.msg_flags & MSG_TRUNC) return {Received::Kind::kTooLarge, 0};
        return {Received::Kind::kData, static_cast<int32_t>(n)};
    }
}

}  // namespace

Received Receive(Socket sock, std::span<uint8_t> buffer) {
    return ReadOnce(sock, buffer, false);
}

Received ReceiveNow(Socket sock, std::span<uint8_t> buffer) {
    return ReadOnce(sock, buffer, true);
}

bool IsDatagramSocket(Socket sock) {
    int type = 0;
    socklen_t len = sizeof type;
    return getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM;
}

void DiscardQueued(Socket sock) {
    // MSG_TRUNC: the whole datagram goes, whatever its size, into one byte.
    uint8_t scratch[1];
    for (int i = 0; i < kMaxDiscarded; ++i) {
        if (recv(sock, scratch, sizeof scratch, MSG_DONTWAIT | MSG_TRUNC) >= 0) continue;
        if (errno == EINTR || PendingError(errno)) continue;
        return;  // nothing more (EAGAIN), or no socket to read
    }
}

int AddressInUseError() {
    return EADDRINUSE;
}

}  // namespace devcmd::ether
