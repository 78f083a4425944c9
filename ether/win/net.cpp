// Windows back-end of the socket calls: Windows Sockets 2, with WSAPoll()
// for every readiness check.
//
// A SOCKET is pointer-sized, but its value is a kernel handle, and Windows
// keeps handle values within 32 bits so that 32-bit and 64-bit programs can
// share them: the 32-bit Socket of the interface holds it unchanged, and
// sign extension gives it back (so -1 becomes INVALID_SOCKET).
// winsock2.h must come before windows.h.
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>

#include <cstdint>

#include "core/clock.h"
#include "ether/net.h"

namespace devcmd::ether {

namespace {

SOCKET ToSocket(Socket s) {
    return static_cast<SOCKET>(static_cast<intptr_t>(s));
}

Socket FromSocket(SOCKET s) {
    return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(static_cast<intptr_t>(s));
}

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
    WSASetLastError(WSAEINVAL);
    return false;
}

// Child programs of the host must not hold the library's sockets open.
void KeepFromChildren(SOCKET s) {
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

Wait WaitFor(Socket sock, SHORT events, int timeoutMs) {
    WSAPOLLFD fd{};
    fd.fd = ToSocket(sock);
    fd.events = events;
    const int r = WSAPoll(&fd, 1, timeoutMs < 0 ? 0 : timeoutMs);
    if (r == SOCKET_ERROR) return Wait::kFailed;
    if (r == 0) return Wait::kTimedOut;
    if (fd.revents & POLLNVAL) {
        WSASetLastError(WSAENOTSOCK);
        return Wait::kFailed;
    }
    // A hang-up alone means something to read (the end of the stream) only
    // on a socket that has been connected: Windows reports one as well for a
    // stream socket that never was, which has nothing to be read.
    if (events == POLLRDNORM && (fd.revents & (POLLRDNORM | POLLERR)) == 0) {
        sockaddr_in peer{};
        int len = sizeof peer;
        if (getpeername(fd.fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return Wait::kTimedOut;
    }
    // POLLERR and POLLHUP count as ready otherwise: the send or receive that
    // follows reports the socket's error (for example a refused datagram).
    return Wait::kReady;
}

}  // namespace

int StartSockets() {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 0), &data);
}

void EndSockets() {
    WSACleanup();
}

int LastSocketError() {
    return WSAGetLastError();
}

Socket OpenSocket(bool stream) {
    const int type = stream ? SOCK_STREAM : SOCK_DGRAM;
    // WSA_FLAG_OVERLAPPED gives the socket that socket() would give;
    // WSA_FLAG_NO_HANDLE_INHERIT keeps it from child programs from the start.
    SOCKET s = WSASocketW(AF_INET, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
        // Systems before Windows 7 SP1 do not know the flag.
        s = socket(AF_INET, type, 0);
        if (s != INVALID_SOCKET) KeepFromChildren(s);
    }
    return FromSocket(s);
}

bool SetOption(Socket sock, Option option, int value) {
    int level = 0;
    int name = 0;
    if (!OptionLevelAndName(option, &level, &name)) return false;
    return setsockopt(ToSocket(sock), level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

bool GetOption(Socket sock, Option option, int* value) {
    int level = 0;
    int name = 0;
    if (!OptionLevelAndName(option, &level, &name)) return false;
    int len = sizeof *value;
    return getsockopt(ToSocket(sock), level, name, reinterpret_cast<char*>(value), &len) == 0;
}

uint32_t ParseAddress(const char* text) {
    return inet_addr(text);
}

bool Bind(Socket sock, uint32_t addr, uint16_t port) {
    const sockaddr_in sa = MakeAddress(addr, port);
    return bind(ToSocket(sock), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

BindResult BindReusable(Socket sock, uint32_t addr, uint16_t port) {
    // Windows never hands a port chosen for port 0 to a second socket, so
    // the option goes first, as everywhere.
    if (!SetOption(sock, Option::kReuseAddress, 1)) return BindResult::kOptionFailed;
    return Bind(sock, addr, port) ? BindResult::kBound : BindResult::kBindFailed;
}

bool Connect(Socket sock, uint32_t addr, uint16_t port) {
    const sockaddr_in sa = MakeAddress(addr, port);
    return connect(ToSocket(sock), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

bool Listen(Socket sock, int backlog) {
    return listen(ToSocket(sock), backlog) == 0;
}

Socket Accept(Socket listenSock) {
    const SOCKET s = accept(ToSocket(listenSock), nullptr, nullptr);
    if (s == INVALID_SOCKET) return kNoSocket;
    KeepFromChildren(s);
    return FromSocket(s);
}

bool CloseSocket(Socket sock) {
    return closesocket(ToSocket(sock)) == 0;
}

bool CloseOwnSocket(Socket sock) {
    return CloseSocket(sock);
}

Wait WaitWritable(Socket sock, int timeoutMs) {
    return WaitFor(sock, POLLWRNORM, timeoutMs);
}

Wait WaitReadable(Socket sock, int timeoutMs) {
    return WaitFor(sock, POLLRDNORM, timeoutMs);
}

namespace {

// One group of WaitAnyReadable(): true once one of the sockets is readable.
// Unlike poll(), WSAPoll() refuses an empty set at once instead of waiting,
// and it returns at once for a handle that is no socket; a wait that found
// nothing readable is then slept, so that a caller's loop never spins.
bool WaitGroupReadable(WSAPOLLFD* fds, ULONG n, int timeoutMs) {
    if (n == 0) {
        SleepMs(timeoutMs);
        return false;
    }
    const int r = WSAPoll(fds, n, timeoutMs < 0 ? 0 : timeoutMs);
    if (r == SOCKET_ERROR) {
        SleepMs(timeoutMs);
        return false;
    }
    for (ULONG i = 0; i < n; ++i)
        if (fds[i].revents & (POLLRDNORM | POLLERR | POLLHUP)) return true;
    if (r > 0) SleepMs(timeoutMs);
    return false;
}

}  // namespace

void WaitAnyReadable(std::span<const Socket> socks, int timeoutMs) {
    // Watched from the stack, kStackWaitSockets at a time: every group but
    // the last is looked at without waiting, the last one is waited on.
    // Nothing is allocated and nothing is kept for the thread: the wait runs
    // about once per millisecond of an exchange on the host's own thread.
    WSAPOLLFD fds[kStackWaitSockets];
    size_t next = 0;
    for (;;) {
        ULONG n = 0;
        while (next < socks.size() && n < kStackWaitSockets) {
            const Socket s = socks[next++];
            if (s == kNoSocket) continue;
            fds[n] = WSAPOLLFD{};
            fds[n].fd = ToSocket(s);
            fds[n].events = POLLRDNORM;
            ++n;
        }
        if (next >= socks.size()) {
            WaitGroupReadable(fds, n, timeoutMs);
            return;
        }
        if (n > 0 && WaitGroupReadable(fds, n, 0)) return;
    }
}

int64_t Send(Socket sock, std::span<const uint8_t> data) {
    // A send on a stream whose peer is gone fails with WSAECONNRESET or
    // WSAECONNABORTED; Windows raises no signal for it.
    const int n =
        send(ToSocket(sock), reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()), 0);
    return n == SOCKET_ERROR ? -1 : n;
}

namespace {

// Other senders' datagrams dropped by one read before it gives up for this
// call (the caller's next poll goes on); the connect lets none in after it,
// so only what was queued before it, or raced it, is ever dropped here.
constexpr int kMaxDroppedPerRead = 64;

// True when the socket has a datagram (or stream data) to read at once.
bool DataWaiting(SOCKET s) {
    WSAPOLLFD fd{};
    fd.fd = s;
    fd.events = POLLRDNORM;
    return WSAPoll(&fd, 1, 0) == 1 && (fd.revents & POLLRDNORM) != 0;
}

}  // namespace

Received Receive(Socket sock, std::span<uint8_t> buffer) {
    const SOCKET s = ToSocket(sock);
    // A pending error of the socket is handed over here rather than left to
    // recv(): a refused datagram is such an error, and where it is kept in
    // SO_ERROR (Wine does that, and reports it to one readiness check only)
    // a blocking recv() would wait for data instead of failing. Windows fails
    // the recv() itself, and SO_ERROR stays 0.
    int pending = 0;
    int len = sizeof pending;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &len) == 0 && pending != 0) {
        WSASetLastError(pending);
        return {Received::Kind::kFailed, 0};
    }
    // Each datagram's source is asked for. On a connected datagram socket a
    // datagram from anyone but the peer is dropped and the read goes on
    // with the next one that is there: Windows hands a connected socket only
    // its peer's datagrams, but what reached it before the connect (from
    // whoever knew a fixed port) may still be queued. A stream reports no
    // source and an unconnected socket has no peer; both are read as ever.
    sockaddr_in peer{};
    int peerKnown = -1;  // not looked up yet
    for (int dropped = 0;;) {
        sockaddr_in from{};
        int fromLen = sizeof from;
        const int n = recvfrom(s, reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), 0,
                               reinterpret_cast<sockaddr*>(&from), &fromLen);
        // A datagram larger than the buffer fails the receive with
        // WSAEMSGSIZE; the buffer holds its first bytes, and the rest of it
        // is gone.
        const bool tooLarge = n == SOCKET_ERROR && WSAGetLastError() == WSAEMSGSIZE;
        if (n == SOCKET_ERROR && !tooLarge) return {Received::Kind::kFailed, 0};
        if (fromLen >= static_cast<int>(sizeof from) && from.sin_family == AF_INET) {
            if (peerKnown < 0) {
                int peerLen = sizeof peer;
                peerKnown = getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0 &&
                                    peer.sin_family == AF_INET
                                ? 1
                                : 0;
            }
            if (peerKnown == 1 &&
                (from.sin_addr.s_addr != peer.sin_addr.s_addr || from.sin_port != peer.sin_port)) {
                if (++dropped >= kMaxDroppedPerRead || !DataWaiting(s))
                    return {Received::Kind::kWouldWait, 0};
                continue;
            }
        }
        if (tooLarge) return {Received::Kind::kTooLarge, 0};
        return {Received::Kind::kData, n};
    }
}

bool IsDatagramSocket(Socket sock) {
    int type = 0;
    int len = sizeof type;
    return getsockopt(ToSocket(sock), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0 &&
           type == SOCK_DGRAM;
}

void DiscardQueued(Socket sock) {
    const SOCKET s = ToSocket(sock);
    char scratch[1];
    for (int i = 0; i < kMaxDiscarded; ++i) {
        WSAPOLLFD fd{};
        fd.fd = s;
        fd.events = POLLRDNORM;
        if (WSAPoll(&fd, 1, 0) != 1) return;
        if ((fd.revents & POLLRDNORM) == 0) {
            if ((fd.revents & POLLERR) == 0) return;
            // A pending error alone (Wine keeps it in SO_ERROR, where a
            // blocking recv() would not see it): reading the option clears it.
            int pending = 0;
            int len = sizeof pending;
            getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &len);
            continue;
        }
        // A datagram there: the recv() returns at once. One byte of it is
        // read and the rest of it goes with it (WSAEMSGSIZE); a refused
        // earlier datagram's error is collected the same way.
        if (recv(s, scratch, sizeof scratch, 0) != SOCKET_ERROR) continue;
        const int e = WSAGetLastError();
        if (e != WSAEMSGSIZE && e != WSAECONNRESET && e != WSAENETRESET) return;
    }
}

int AddressInUseError() {
    return WSAEADDRINUSE;
}

SentNow SendNow(Socket, std::span<const uint8_t>) {
    // As for ReceiveNow: the caller's readiness check and Send() do the work.
    return {SentNow::Kind::kUnsure, 0};
}

Received ReceiveNow(Socket, std::span<uint8_t>) {
    // Winsock has no receive that returns at once on a blocking socket; the
    // caller's readiness check and Receive() do the work instead.
    return {Received::Kind::kRefused, 0};
}

}  // namespace devcmd::ether
